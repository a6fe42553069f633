// How commands run their work: a pool of blocking threads, the job preamble
// that takes the state lock and applies the vault idle rule, and the fixed
// messages for a lost job or a poisoned state.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "desktop/native.hpp"

namespace desktop {

inline constexpr std::string_view poisoned_text = "客户端状态不可用，请退出后重启。";
inline constexpr std::string_view job_lost_text = "本机操作中断，没有自动重试。";
inline constexpr std::string_view dialog_lost_text = "文件选择中断。";

// A message for the page, or a value.
template <class T>
using Outcome = std::expected<T, std::string>;

// Fixed pool of threads for commands and blocking jobs.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  void spawn(std::function<void()> work);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The vault idle rule of every job and of the idle ticker: an idle session
// (300 s on the wall clock, or a clock that went back) is dropped, then the
// lock sweep, the forced clipboard clear and one "vault-locked". True when it
// locked.
bool expire_idle_vault(Native& native);

// Whether a writable local vault is unlocked, after the idle rule above, so an
// idle vault is never dropped without the sweep and the event.
bool writable_vault_unlocked(Native& native);

// The job preamble: the state lock (waiting), the poisoned check, the idle
// rule. The caller's step then runs with the returned guard.
Outcome<SharedNative::Guard> lock_native(SharedNative& shared);

// Runs one job that works on `Native`: `step(Native&)` returns Outcome<T>. A
// fault inside the step poisons the state and answers the lost-job message.
template <class T, class Step>
Outcome<T> run_native_job(SharedNative& shared, Step&& step) {
  try {
    auto guard = lock_native(shared);
    if (!guard) return std::unexpected(guard.error());
    return std::forward<Step>(step)(**guard);
  } catch (...) {
    return std::unexpected(std::string(job_lost_text));
  }
}

// Runs one job that takes no lock; a fault inside answers `lost_text`.
template <class T, class Step>
Outcome<T> run_lockless_job(std::string_view lost_text, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (...) {
    return std::unexpected(std::string(lost_text));
  }
}

// Runs one dialog job (no lock); a fault answers the dialog message.
template <class T, class Step>
Outcome<T> run_dialog_job(Step&& step) {
  return run_lockless_job<T>(dialog_lost_text, std::forward<Step>(step));
}

}  // namespace desktop
