// File-system calls that differ between macOS and Linux, and the careful
// opening and bounded reading of files that a vault keeps. Nothing above this
// layer needs an #ifdef. Failures are kinds, not sentences: the vault engine
// turns them into the messages the user sees.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "vault_core/secret.hpp"

namespace platform {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

enum class FileFault {
  io,             // any system-call failure without a kind of its own
  not_directory,  // not a real directory (also a symbolic link to one)
  open_folder,    // a directory with group or other permission bits
  not_regular,    // not a regular file (symbolic link, directory, FIFO, ...)
  not_private,    // a private file with group or other permission bits
  foreign_owner,  // a private file that belongs to another user
  too_large,      // more bytes than the caller's limit
  busy,           // an advisory lock held by someone else
};

// Flushes a file or directory to stable storage: F_FULLFSYNC on macOS, fsync
// elsewhere; retried while interrupted.
std::expected<void, FileFault> full_sync(int fd);

// lstat: a real directory (a final symbolic link is not followed) whose mode
// has no group or other bit.
std::expected<void, FileFault> check_private_directory(const std::filesystem::path& path);

// Opens an existing regular file for reading without following a symbolic
// link and without blocking on a FIFO. The type is checked before and after
// opening (on the descriptor, so a file swapped in between is caught too).
// private_file: also no group or other permission bit, and owned by this user.
std::expected<Fd, FileFault> open_existing(const std::filesystem::path& path, bool private_file);

// Creates a new file with mode 0600 for writing; fails when anything exists
// at the path, a symbolic link included.
std::expected<Fd, FileFault> create_private(const std::filesystem::path& path,
                                            bool read_write = false);

// Reads to end of file, never more than limit + 1 bytes; more than limit →
// too_large. The buffer zeroes itself (spare capacity included) when dropped.
std::expected<core::SecretBytes, FileFault> read_bounded(int fd, std::size_t limit);

// Writes every byte: chunks of at most INT_MAX, EINTR retried, a write of 0
// bytes is a failure.
std::expected<void, FileFault> write_all(int fd, std::span<const unsigned char> bytes);

// Opens a directory read-only (for flushing it).
std::expected<Fd, FileFault> open_directory(const std::filesystem::path& path);

// Flushes an open directory with full_sync, closing it in every case.
std::expected<void, FileFault> sync_dir(Fd dir);

// Non-blocking advisory lock (flock) on an open descriptor: exclusive or
// shared. Held until the descriptor is closed. Any failure → busy.
std::expected<void, FileFault> try_lock(int fd, bool shared);

// Where an atomic replacement failed. Before `directory_flush` the old file
// is untouched and the temporary file removed; at `directory_flush` the new
// file is in place but the rename may not yet be on stable storage.
enum class ReplaceStep { create, write, rename, directory_flush };

// dir/name replaced whole: a private (0600) temporary file in dir is written
// and flushed, renamed over the target, then dir is flushed. The temporary
// file is `temporary_name` when given (created or truncated; a left-over of
// an interrupted save is simply reused), else a new ".tmp" + 6 random
// letters or digits.
std::expected<void, ReplaceStep> replace_private_file(const std::filesystem::path& dir,
                                                      std::string_view name,
                                                      std::span<const unsigned char> bytes,
                                                      std::string_view temporary_name = {});

}  // namespace platform
