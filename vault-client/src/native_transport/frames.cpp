/*
 * Deadline-bounded socket I/O, and the length-prefixed frames built on it. A Deadline gives the
 * time left before a fixed uptime point, clamped at zero. poll_until waits on one descriptor
 * within that time, and write_all_until and Timed::read each set non-blocking mode and poll before
 * every send or receive. read_frame reads a 4-byte length, then exactly that many bytes into
 * core::SecretBytes, while write_frame hands write_all_until to write_frame_with. OS errors become
 * IoKind values, and io_stage turns a stage label and an IoError into the string errors the frame
 * functions return.
 */
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "vault_client/link_frames.hpp"
#include "vault_client/platform_socket.hpp"

namespace native_transport {
namespace unix_transport {
namespace {

// kind_name indexes this table by the numeric value of an IoKind, so the names must stay in the
// enum's declaration order. The size comes from the last value, Uncategorized.
constexpr std::array<std::string_view, static_cast<std::size_t>(IoKind::Uncategorized) + 1>
    kind_names{
        "NotFound",
        "PermissionDenied",
        "ConnectionRefused",
        "ConnectionReset",
        "HostUnreachable",
        "NetworkUnreachable",
        "ConnectionAborted",
        "NotConnected",
        "AddrInUse",
        "AddrNotAvailable",
        "NetworkDown",
        "BrokenPipe",
        "AlreadyExists",
        "WouldBlock",
        "NotADirectory",
        "IsADirectory",
        "DirectoryNotEmpty",
        "ReadOnlyFilesystem",
        "FilesystemLoop",
        "StaleNetworkFileHandle",
        "InvalidInput",
        "InvalidData",
        "TimedOut",
        "WriteZero",
        "StorageFull",
        "NotSeekable",
        "QuotaExceeded",
        "FileTooLarge",
        "ResourceBusy",
        "ExecutableFileBusy",
        "Deadlock",
        "CrossesDevices",
        "TooManyLinks",
        "InvalidFilename",
        "ArgumentListTooLong",
        "Interrupted",
        "Unsupported",
        "UnexpectedEof",
        "OutOfMemory",
        "InProgress",
        "Other",
        "Uncategorized",
    };

IoError timed_out() noexcept {
  return IoError::made(IoKind::TimedOut);
}

// Non-blocking mode through FIONBIO, as every timed operation leaves it.
int set_nonblocking(int fd) noexcept {
  int on = 1;
  return ::ioctl(fd, FIONBIO, &on);
}

}  // namespace

// Clamped to zero once the point is reached, so callers test for exactly zero to mean expired.
platform::Uptime Deadline::remaining() const noexcept {
  const platform::Uptime now = clock_->uptime_now();
  return now < at_ ? at_ - now : platform::Uptime::zero();
}

std::string_view kind_name(IoKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kind_names.size() ? kind_names[i] : "Uncategorized";
}

// Maps an errno value to its IoKind, e.g. ETIMEDOUT to TimedOut, and both EPERM and EACCES to
// PermissionDenied. Any code not listed becomes Uncategorized.
IoKind kind_of_os_error(int error_number) noexcept {
  switch (error_number) {
    case ENOENT:
      return IoKind::NotFound;
    case EPERM:
    case EACCES:
      return IoKind::PermissionDenied;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoKind::HostUnreachable;
    case ENETUNREACH:
      return IoKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case ENETDOWN:
      return IoKind::NetworkDown;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EAGAIN:
      return IoKind::WouldBlock;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case EISDIR:
      return IoKind::IsADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case ELOOP:
      return IoKind::FilesystemLoop;
    case ESTALE:
      return IoKind::StaleNetworkFileHandle;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ENOSPC:
      return IoKind::StorageFull;
    case ESPIPE:
      return IoKind::NotSeekable;
    case EDQUOT:
      return IoKind::QuotaExceeded;
    case EFBIG:
      return IoKind::FileTooLarge;
    case EBUSY:
      return IoKind::ResourceBusy;
    case ETXTBSY:
      return IoKind::ExecutableFileBusy;
    case EDEADLK:
      return IoKind::Deadlock;
    case EXDEV:
      return IoKind::CrossesDevices;
    case EMLINK:
      return IoKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoKind::InvalidFilename;
    case E2BIG:
      return IoKind::ArgumentListTooLong;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    case ENOMEM:
      return IoKind::OutOfMemory;
    case EINPROGRESS:
      return IoKind::InProgress;
    default:
      return IoKind::Uncategorized;
  }
}

// Nothing left gives 0. A remainder under one millisecond, say 400 µs, truncates to 0 and so gives
// 1, letting poll still wait instead of returning at once. Anything beyond INT_MAX milliseconds is
// capped there.
int poll_timeout_ms(platform::Uptime remaining) noexcept {
  if (remaining <= platform::Uptime::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  if (ms <= 0) return 1;
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

std::expected<void, IoError> poll_until(int fd, short events, const Deadline& deadline) {
  const platform::Uptime left = deadline.remaining();
  if (left == platform::Uptime::zero()) return std::unexpected(timed_out());
  pollfd p{fd, events, 0};
  const int rc = ::poll(&p, 1, poll_timeout_ms(left));
  // A signal surfaces as EINTR, which kind_of_os_error maps to Interrupted. write_all_until and
  // Timed::read_exact retry on that kind, while Timed::read passes it up.
  if (rc < 0) return std::unexpected(IoError::from_os(errno));
  if (rc == 0) return std::unexpected(timed_out());
  // Ready exactly at the deadline is late.
  if (deadline.remaining() == platform::Uptime::zero()) return std::unexpected(timed_out());
  // POLLNVAL means the descriptor is not open, and it is reported as EBADF. Readiness for the
  // requested events wins over any hang-up or error bits set alongside it.
  if ((p.revents & POLLNVAL) != 0) return std::unexpected(IoError::from_os(EBADF));
  if ((p.revents & events) != 0) return {};
  // The end of the stream: the read that follows sees it.
  if (events == POLLIN && (p.revents & POLLHUP) != 0) return {};
  // Reached when poll reports only hang-up or error bits, e.g. a hang-up while waiting to write.
  return std::unexpected(IoError::made(IoKind::BrokenPipe));
}

std::expected<void, IoError> write_all_until(const Connection& connection,
                                             std::span<const unsigned char> bytes) {
  // Each pass sets non-blocking mode, waits for POLLOUT and sends what it can. If 4 of 10 bytes
  // go, the other 6 are sent on a later pass, all within the one connection deadline. EINTR at any
  // step retries.
  while (!bytes.empty()) {
    if (set_nonblocking(connection.fd) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    if (auto ready = poll_until(connection.fd, POLLOUT, connection.deadline); !ready) {
      if (ready.error().kind == IoKind::Interrupted) continue;
      return std::unexpected(ready.error());
    }
    const ssize_t sent = platform::send_nosignal(connection.fd, bytes.data(), bytes.size());
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    // A send that accepts nothing would let the loop spin, so it ends the write as WriteZero.
    if (sent == 0) return std::unexpected(IoError::made(IoKind::WriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

// One poll and one recv, returning however many bytes arrived; 0 means the peer ended the stream.
std::expected<std::size_t, IoError> Timed::read(std::span<unsigned char> buffer) {
  if (set_nonblocking(connection_.fd) != 0) return std::unexpected(IoError::from_os(errno));
  if (auto ready = poll_until(connection_.fd, POLLIN, connection_.deadline); !ready)
    return std::unexpected(ready.error());
  const ssize_t got = ::recv(connection_.fd, buffer.data(), buffer.size(), 0);
  if (got < 0) return std::unexpected(IoError::from_os(errno));
  return static_cast<std::size_t>(got);
}

// Fills the whole buffer over as many reads as needed, retrying on Interrupted. An end of stream
// before the buffer is full becomes UnexpectedEof.
std::expected<void, IoError> Timed::read_exact(std::span<unsigned char> buffer) {
  while (!buffer.empty()) {
    auto got = read(buffer);
    if (!got) {
      if (got.error().kind == IoKind::Interrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) return std::unexpected(IoError::made(IoKind::UnexpectedEof));
    buffer = buffer.subspan(*got);
  }
  return {};
}

}  // namespace unix_transport

std::expected<core::SecretBytes, std::string> read_frame(unix_transport::Timed& reader,
                                                         std::uint64_t limit) {
  std::array<unsigned char, 4> header{};
  if (auto ok = reader.read_exact(header); !ok)
    return std::unexpected(io_stage(header_stage, ok.error()));
  // The 4 header bytes are copied into the length in this machine's byte order. A length of 0, or
  // one above limit, refuses with the format text before any body memory is allocated.
  std::uint32_t length = 0;
  std::memcpy(&length, header.data(), sizeof length);
  if (length == 0 || length > limit) return std::unexpected(std::string(format_text));
  core::SecretBytes body(length);
  if (auto ok = reader.read_exact(body.span()); !ok) {
    // The zeroing buffer wipes what arrived when it is dropped here.
    return std::unexpected(io_stage(body_stage, ok.error()));
  }
  return body;
}

std::expected<void, std::string> write_frame(const unix_transport::Connection& connection,
                                             std::span<const unsigned char> body,
                                             std::uint64_t limit) {
  return write_frame_with(
      [&](std::span<const unsigned char> bytes) {
        return unix_transport::write_all_until(connection, bytes);
      },
      connection.deadline, body, limit);
}

// Builds the stage, a full-width colon, the kind name and '/', then Some(n) with the OS error
// number or None, then a fixed closing phrase. For example, a ConnectionReset error with OS number
// 104 puts ConnectionReset/Some(104) after the stage.
std::string io_stage(std::string_view stage, unix_transport::IoError error) {
  std::string out(stage);
  out += "：";
  out += unix_transport::kind_name(error.kind);
  out += '/';
  if (error.os_error)
    out += "Some(" + std::to_string(*error.os_error) + ")";
  else
    out += "None";
  out += "；没有自动重试。";
  return out;
}

}  // namespace native_transport
