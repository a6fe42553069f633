#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "vault_client/platform_file.hpp"

namespace platform {
namespace {

std::expected<struct stat, FileFault> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(FileFault::io);
  return st;
}

// The checks shared by the path (lstat) and the descriptor (fstat).
std::expected<void, FileFault> check_file(const struct stat& st, bool private_file) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileFault::not_regular);
  if (private_file) {
    if ((st.st_mode & 077) != 0) return std::unexpected(FileFault::not_private);
    if (st.st_uid != ::geteuid()) return std::unexpected(FileFault::foreign_owner);
  }
  return {};
}

}  // namespace

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, FileFault> full_sync(int fd) {
  for (;;) {
#ifdef __APPLE__
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return std::unexpected(FileFault::io);
  }
}

std::expected<void, FileFault> check_private_directory(const std::filesystem::path& path) {
  auto st = lstat_path(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return std::unexpected(FileFault::not_directory);
  if ((st->st_mode & 077) != 0) return std::unexpected(FileFault::open_folder);
  return {};
}

std::expected<Fd, FileFault> open_existing(const std::filesystem::path& path, bool private_file) {
  auto st = lstat_path(path);
  if (!st) return std::unexpected(st.error());
  if (auto ok = check_file(*st, private_file); !ok) return std::unexpected(ok.error());
  // O_NONBLOCK: a FIFO swapped in after the lstat must not hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(FileFault::io);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(FileFault::io);
  if (auto ok = check_file(opened, private_file); !ok) return std::unexpected(ok.error());
  // Back to blocking reads for the regular file it turned out to be.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(FileFault::io);
  return fd;
}

std::expected<Fd, FileFault> create_private(const std::filesystem::path& path, bool read_write) {
  const int access = read_write ? O_RDWR : O_WRONLY;
  Fd fd(::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(FileFault::io);
  return fd;
}

std::expected<core::SecretBytes, FileFault> read_bounded(int fd, std::size_t limit) {
  const std::size_t cap = limit + 1;  // one byte more tells a file over the limit
  // The size is only a hint for the first allocation (the file may change
  // while it is read); the loop decides. A file read in one go is neither
  // zero-filled first nor copied on the way.
  std::size_t hint = 4096;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size) + 1;
  core::SecretBytes out;
  out.resize_for_overwrite(std::min(hint, cap));
  std::size_t used = 0;
  while (used < cap) {
    if (used == out.size()) out.resize_for_overwrite(std::min(cap, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFault::io);  // `out` wipes itself
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(FileFault::too_large);
  out.resize(used);  // cuts off (and wipes) what was not read into
  return out;
}

std::expected<void, FileFault> write_all(int fd, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, INT_MAX);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFault::io);
    }
    if (n == 0) return std::unexpected(FileFault::io);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Fd, FileFault> open_directory(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(FileFault::io);
  return fd;
}

std::expected<void, FileFault> sync_dir(Fd dir) {
  auto synced = full_sync(dir.get());
  dir.reset();
  return synced;
}

std::expected<void, FileFault> try_lock(int fd, bool shared) {
  if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
    return std::unexpected(FileFault::busy);
  return {};
}

}  // namespace platform
