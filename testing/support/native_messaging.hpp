// The browser's side of native messaging for tests: frames (a 4-byte length
// in native order, then the body) written to and read from pipes, with a
// generous bound on every wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace testing_support {

// Both ends of a pipe, closed when dropped.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }

 private:
  int fds_[2] = {-1, -1};
};

inline std::string frame_of(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  return out.append(body);
}

// Writes every byte (blocking); false when the reader has gone.
inline bool write_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Up to `count` bytes, fewer when the writer closes or nothing comes for 30 s.
inline std::string read_bytes(int fd, std::size_t count) {
  std::string out;
  char buffer[65536];
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The next frame's body, or nothing when no whole frame comes.
inline std::optional<std::string> read_frame_body(int fd) {
  const std::string header = read_bytes(fd, 4);
  if (header.size() != 4) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, header.data(), sizeof length);
  std::string body = read_bytes(fd, length);
  if (body.size() != length) return std::nullopt;
  return body;
}

// Everything until the writer closes (or 30 s pass without a byte).
inline std::string read_to_end(int fd) {
  return read_bytes(fd, static_cast<std::size_t>(-1));
}

}  // namespace testing_support
