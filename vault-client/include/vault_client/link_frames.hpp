// Frames of the local link and the deadline-bounded socket I/O beneath them.
//
// One connection carries one request frame and one reply frame. A frame is a
// 4-byte body length in native byte order followed by the body (one JSON
// object). Every wait is a poll bounded by a deadline on the uptime clock,
// never a sleep; the clock is injectable so that tests can place a deadline
// exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vault_client/clock.hpp"
#include "vault_core/secret.hpp"

namespace native_transport {

// The two sentences of the link: one for any malformed frame, query or reply
// or a failed permission check, one for a failed or late connection.
inline constexpr std::string_view format_text = "本机浏览器消息格式或权限不符合要求。";
inline constexpr std::string_view timeout_text = "本机浏览器连接失败或超时，没有自动重试。";

inline constexpr std::string_view header_stage = "帧头读取失败";
inline constexpr std::string_view body_stage = "帧正文读取失败";

// Largest bodies: a request (query) and a reply.
inline constexpr std::uint64_t request_limit = 16384;
inline constexpr std::uint64_t reply_limit = 262144;

namespace unix_transport {

// A point on the uptime clock, read from the clock it was made with.
class Deadline {
 public:
  Deadline(const platform::Clock& clock, platform::Uptime at) noexcept : clock_(&clock), at_(at) {}
  // The clock's current reading plus `delay`.
  static Deadline after(const platform::Clock& clock, platform::Uptime delay) noexcept {
    return Deadline(clock, clock.uptime_now() + delay);
  }

  platform::Uptime at() const noexcept { return at_; }
  const platform::Clock& clock() const noexcept { return *clock_; }
  // Time left; zero when the deadline has passed or is exactly now.
  platform::Uptime remaining() const noexcept;
  // This deadline moved to `other` when that comes first.
  Deadline earliest(platform::Uptime other) const noexcept {
    return Deadline(*clock_, other < at_ ? other : at_);
  }

 private:
  const platform::Clock* clock_;
  platform::Uptime at_;
};

// Kinds of I/O failure, in their fixed order; their names are part of the
// stage texts the user sees.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view kind_name(IoKind kind) noexcept;
// The kind an OS error number maps to (Uncategorized for numbers of no kind).
IoKind kind_of_os_error(int error_number) noexcept;

// A low-level failure: an OS error number, or a kind the primitives made
// themselves (those carry the timeout text and no number).
struct IoError {
  IoKind kind = IoKind::Other;
  std::optional<int> os_error;

  static IoError from_os(int error_number) noexcept {
    return {kind_of_os_error(error_number), error_number};
  }
  static IoError made(IoKind kind) noexcept { return {kind, std::nullopt}; }
  bool operator==(const IoError&) const = default;
};

// A connected socket's descriptor (not owned) and one deadline.
struct Connection {
  int fd = -1;
  Deadline deadline;
};

// The poll timeout for the time left: whole milliseconds, rounded down,
// capped at 2147483647, and never 0 while time is left (under 1 ms → 1).
int poll_timeout_ms(platform::Uptime remaining) noexcept;

// Waits until the descriptor is ready for `events` (POLLIN or POLLOUT). A
// descriptor that becomes ready exactly at the deadline counts as late.
std::expected<void, IoError> poll_until(int fd, short events, const Deadline& deadline);

// Sends every byte (MSG_NOSIGNAL: a gone peer is an error, never a signal),
// switching the descriptor to non-blocking mode.
std::expected<void, IoError> write_all_until(const Connection& connection,
                                             std::span<const unsigned char> bytes);

// The connection as a byte reader bounded by its deadline.
class Timed {
 public:
  explicit Timed(Connection connection) noexcept : connection_(connection) {}
  Timed(int fd, Deadline deadline) noexcept : connection_{fd, deadline} {}

  // One read: the count of bytes read, 0 at the end of the stream.
  std::expected<std::size_t, IoError> read(std::span<unsigned char> buffer);
  // Reads until the buffer is full; retries Interrupted; UnexpectedEof when
  // the stream ends first.
  std::expected<void, IoError> read_exact(std::span<unsigned char> buffer);

  const Connection& connection() const noexcept { return connection_; }

 private:
  Connection connection_;
};

}  // namespace unix_transport

// Reads one frame: a body of exactly the announced length (1..=limit bytes),
// in a buffer that zeroes itself. Nothing past the body is read. A length out
// of bounds is refused before any buffer is made.
std::expected<core::SecretBytes, std::string> read_frame(unix_transport::Timed& reader,
                                                         std::uint64_t limit);

// Writes one frame. A body of 0 or more than `limit` bytes is refused before
// anything is written; a frame whose last byte leaves at or after the
// deadline counts as failed.
std::expected<void, std::string> write_frame(const unix_transport::Connection& connection,
                                             std::span<const unsigned char> body,
                                             std::uint64_t limit);

// The same frame through `write_all` (bytes -> std::expected<void, IoError>),
// which must keep to `deadline`: for descriptors that are no sockets.
template <class WriteAll>
std::expected<void, std::string> write_frame_with(WriteAll&& write_all,
                                                  const unix_transport::Deadline& deadline,
                                                  std::span<const unsigned char> body,
                                                  std::uint64_t limit) {
  if (body.empty() || body.size() > limit || body.size() > UINT32_MAX)
    return std::unexpected(std::string(format_text));
  const auto length = static_cast<std::uint32_t>(body.size());
  std::array<unsigned char, 4> header{};
  std::memcpy(header.data(), &length, sizeof length);
  if (!write_all(std::span<const unsigned char>(header)) || !write_all(body))
    return std::unexpected(std::string(timeout_text));
  if (deadline.remaining() == platform::Uptime::zero())
    return std::unexpected(std::string(timeout_text));
  return {};
}

// The sentence for a failed read stage: the stage, "：", the kind's name, "/",
// "None" or "Some(<errno>)", "；没有自动重试。".
std::string io_stage(std::string_view stage, unix_transport::IoError error);

}  // namespace native_transport
