/*
 * Puts fsync and rename in front of the next definitions found through dlsym(RTLD_NEXT). While a
 * SyncRecorder lives, each call is logged in one process-wide State guarded by a mutex. The
 * recorder methods arm failures in that same State, and the interposed functions check them before
 * forwarding. A path is compared in resolved form: fsync reads it from /proc/self/fd, and rename
 * and the arming methods use weakly_canonical.
 */
#include "sync_recorder.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace quillet_testing {
namespace {

// active gates recording. failing and before_failure arm one failed fsync, and failing_rename arms
// a rename failure that lasts.
struct State {
  std::mutex mutex;
  bool active = false;
  std::vector<SyncCall> calls;
  std::optional<std::filesystem::path> failing;
  std::function<void()> before_failure;
  std::optional<std::filesystem::path> failing_rename;
};

State& state() {
  // A function-local static is built on first use, so the interposed functions work even if they
  // are called before any recorder exists.
  static State s;
  return s;
}

std::filesystem::path path_of(int fd) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // When the descriptor cannot be resolved the result is an empty path, which never equals an
  // armed path.
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path absolute_of(const char* path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  // If resolution fails, the path is kept as given.
  return ec ? std::filesystem::path(path) : p;
}

template <class F>
F next(const char* name) {
  // RTLD_NEXT skips this library's definition and finds the C library's, which prevents the
  // wrapper from calling itself.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

SyncRecorder::SyncRecorder() {
  std::lock_guard lock(state().mutex);
  state().active = true;
  state().calls.clear();
  state().failing.reset();
}

SyncRecorder::~SyncRecorder() {
  std::lock_guard lock(state().mutex);
  state().active = false;
  state().failing.reset();
  state().before_failure = nullptr;
  state().failing_rename.reset();
}

std::vector<SyncCall> SyncRecorder::calls() const {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

std::vector<std::filesystem::path> SyncRecorder::flushed() const {
  std::vector<std::filesystem::path> out;
  // calls() returns a copy taken under the lock, so this filtering runs without holding the mutex.
  for (const SyncCall& c : calls())
    if (c.kind == SyncCall::Kind::fsync) out.push_back(c.path);
  return out;
}

void SyncRecorder::fail_fsync_of(const std::filesystem::path& path, std::function<void()> before) {
  std::lock_guard lock(state().mutex);
  state().failing = absolute_of(path.c_str());
  state().before_failure = std::move(before);
}

void SyncRecorder::fail_rename_to(const std::filesystem::path& path) {
  std::lock_guard lock(state().mutex);
  state().failing_rename = absolute_of(path.c_str());
}

}  // namespace quillet_testing

using quillet_testing::SyncCall;

extern "C" int fsync(int fd) {
  using quillet_testing::state;
  std::function<void()> before;
  bool fail = false;
  {
    std::lock_guard lock(state().mutex);
    if (state().active) {
      const std::filesystem::path path = quillet_testing::path_of(fd);
      state().calls.push_back(SyncCall{SyncCall::Kind::fsync, path, {}});
      // The failure fires once: failing is cleared, and the callback is moved out and run after
      // the lock is released. Because std::mutex is not recursive, the callback may call fsync or
      // the recorder without deadlocking.
      if (state().failing && *state().failing == path) {
        fail = true;
        state().failing.reset();
        before = std::move(state().before_failure);
        state().before_failure = nullptr;
      }
    }
  }
  if (fail) {
    if (before) before();
    errno = EIO;
    return -1;
  }
  // The real function is resolved once per process and cached in a static.
  static const auto real = quillet_testing::next<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using quillet_testing::state;
  {
    std::lock_guard lock(state().mutex);
    if (state().active) {
      const std::filesystem::path target = quillet_testing::absolute_of(to);
      state().calls.push_back(
          SyncCall{SyncCall::Kind::rename, target, quillet_testing::absolute_of(from)});
      // Unlike the fsync failure this one is not cleared, so every rename onto the target fails
      // until the recorder is destroyed.
      if (state().failing_rename == target) {
        errno = EIO;
        return -1;
      }
    }
  }
  static const auto real = quillet_testing::next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}
