// The host's relay between the browser's pipes and the desktop program's
// browser channel.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_reply.hpp"
#include "vault_client/link_stdio.hpp"
#include "vault_client/platform_socket.hpp"

#ifndef QUILLET_EXTENSION_ORIGIN
#error "QUILLET_EXTENSION_ORIGIN must name the extension the host serves"
#endif

namespace native_transport::stdio {
namespace {

namespace fs = std::filesystem;
using unix_transport::Deadline;
using unix_transport::IoError;
using unix_transport::IoKind;
using Refusal = std::unexpected<std::string>;

Refusal format_refusal() {
  return Refusal(std::string(format_text));
}
Refusal timeout_refusal() {
  return Refusal(std::string(timeout_text));
}

// A deadline `delay` from now, never past the session's end.
Deadline capped(const platform::Clock& clock, platform::Uptime delay, const Deadline& session) {
  // The earlier of the two wins: with 3 s left in the session, a 10 s delay still ends when the
  // session does.
  return Deadline::after(clock, delay).earliest(session.at());
}

// Moves every byte of `bytes` with `transfer` (read or write) as the pipe
// becomes ready, before the record's deadline; a transfer of nothing is
// `on_nothing`.
template <class Bytes, class Transfer>
std::expected<void, IoError> transfer_until(const PipeRecord& pipe, short events, Bytes bytes,
                                            IoKind on_nothing, Transfer transfer) {
  // Bytes move in as many pieces as the pipe allows. Each pass waits for readiness until
  // pipe.deadline, so the caller must set that deadline first.
  while (!bytes.empty()) {
    if (auto ready = unix_transport::poll_until(pipe.fd, events, pipe.deadline); !ready) {
      // An interrupted wait is retried against the same deadline, not a fresh one.
      if (ready.error().kind == IoKind::Interrupted) continue;
      return std::unexpected(ready.error());
    }
    const ssize_t moved = transfer(bytes);
    if (moved > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(moved));
    } else if (moved == 0) {
      // A transfer of nothing means the other end is gone: reads report UnexpectedEof and writes
      // report WriteZero.
      return std::unexpected(IoError::made(on_nothing));
    } else if (errno != EINTR && errno != EAGAIN) {
      // EINTR and EAGAIN fall through to another poll; any other error ends the transfer with the
      // OS error.
      return std::unexpected(IoError::from_os(errno));
    }
  }
  return {};
}

// Puts both descriptors' flags back however the relay ends: output first.
class RestoreFlags {
 public:
  // Holds references, so both records must outlive this object; relay_stdio builds it only after
  // both pipes are prepared.
  RestoreFlags(const PipeRecord& input, const PipeRecord& output) noexcept
      : input_(input), output_(output) {}
  RestoreFlags(const RestoreFlags&) = delete;
  RestoreFlags& operator=(const RestoreFlags&) = delete;
  ~RestoreFlags() {
    restore_stdio_pipe(output_);
    restore_stdio_pipe(input_);
  }

 private:
  const PipeRecord& input_;
  const PipeRecord& output_;
};

// frame means a first byte arrived; end means input closed between frames.
enum class Wait { frame, end };

// Waits for the first byte of the next frame until the session ends; the end
// of input between frames is the relay's normal end.
std::expected<Wait, std::string> first_byte(int fd, const Deadline& session, unsigned char& byte) {
  for (;;) {
    // Any poll failure, including the session running out, is reported as a timeout.
    if (auto ready = unix_transport::poll_until(fd, POLLIN, session); !ready)
      return timeout_refusal();
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) return Wait::frame;
    // End of input before any byte of a frame is how the browser ends the relay normally.
    if (got == 0) return Wait::end;
    if (errno != EINTR && errno != EAGAIN) return timeout_refusal();
  }
}

// The rest of the frame within 3 s of its first byte; the zero-filled body.
std::expected<core::SecretBytes, std::string> rest_of_frame(PipeRecord& input, unsigned char first,
                                                            const platform::Clock& clock,
                                                            const Deadline& session) {
  // Sets the input record's deadline, which read_exact_until then obeys for both the header and
  // the body.
  input.deadline = capped(clock, frame_time, session);
  std::array<unsigned char, 4> header{first, 0, 0, 0};
  if (!read_exact_until(input, std::span(header).subspan(1))) return timeout_refusal();
  std::uint32_t length = 0;
  // The length is the four header bytes in the machine's own byte order, copied as they are.
  std::memcpy(&length, header.data(), sizeof length);
  // Checked before the body is allocated, so a length alone cannot make the relay allocate more
  // than request_limit.
  if (length == 0 || length > request_limit) return format_refusal();
  core::SecretBytes body(length);
  // The buffer wipes what arrived when it is dropped on failure.
  if (!read_exact_until(input, body.span())) return timeout_refusal();
  return body;
}

// One exchange with the desktop program over a connection of its own: the
// reply it sends, read strictly, fitted to the query and encoded again.
std::expected<core::SecretBytes, std::string> exchange(std::span<const unsigned char> body,
                                                       const fs::path& directory,
                                                       const Deadline& deadline) {
  // The body is parsed again here, so any caller gets a query-level refusal before anything is
  // opened.
  if (auto left = remaining_until(deadline); !left) return std::unexpected(left.error());
  const auto query = Query::parse(body);
  if (!query) return std::unexpected(query.error());

  // The directory and the socket file are identified before connecting and again after the reply,
  // and the two identities must match.
  const auto directory_id = unix_transport::check_link_directory(directory);
  if (!directory_id) return std::unexpected(directory_id.error());
  const fs::path socket_path = directory / "link.sock";
  const auto socket_id = unix_transport::check_socket_file(socket_path);
  if (!socket_id) return std::unexpected(socket_id.error());

  const auto socket = unix_transport::connect_channel(socket_path, deadline);
  if (!socket) return std::unexpected(socket.error());
  // Only a peer running as the host's own effective user is talked to.
  if (auto ours = check_peer_uid(socket->get()); !ours) return std::unexpected(ours.error());

  // The request goes on byte for byte as the browser sent it.
  const unix_transport::Connection connection{socket->get(), deadline};
  if (!write_frame(connection, body, request_limit))
    return std::unexpected(std::string(request_not_sent_text));
  unix_transport::Timed reader(connection);
  const auto raw = read_frame(reader, reply_limit);
  if (!raw) return std::unexpected(raw.error());
  // The desktop program's reply must fit the query before it is used.
  const auto reply = decode_reply(raw->span(), *query);
  if (!reply) return std::unexpected(reply.error());

  // Nothing was swapped in while we talked.
  const auto directory_again = unix_transport::check_link_directory(directory);
  if (!directory_again) return std::unexpected(directory_again.error());
  // A directory or socket replaced during the exchange yields the format refusal, even though a
  // valid reply arrived.
  if (*directory_again != *directory_id) return format_refusal();
  const auto socket_again = unix_transport::check_socket_file(socket_path);
  if (!socket_again) return std::unexpected(socket_again.error());
  if (*socket_again != *socket_id) return format_refusal();

  if (auto left = remaining_until(deadline); !left) return std::unexpected(left.error());
  // What is sent on is the checked reply encoded again, not the raw bytes read from the socket.
  return reply->encode(*query);
}

// "locked" for a channel status, "unavailable" for anything else.
std::expected<core::SecretBytes, std::string> own_reply(const Query& query) {
  if (query.operation == Operation::channel_status) {
    // Locked with no policy meets the channel-status rule that only an unlocked state carries a
    // policy.
    auto reply = Reply::channel_status(query, ChannelState::locked, std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    return reply->encode(query);
  }
  return Reply::denied(query, DenyReason::unavailable).encode(query);
}

// The output bytes for one request body, or the sentence that ends the relay.
std::expected<core::SecretBytes, std::string> answer(std::span<const unsigned char> body,
                                                     const fs::path& directory,
                                                     const platform::Clock& clock,
                                                     const Deadline& session,
                                                     UnlockLauncher& launcher) {
  // An unlock request is recognised and answered before query parsing, so it never reaches the
  // desktop program's socket.
  if (const auto unlock = read_unlock_request(body))
    return unlock_reply(*unlock, launcher.launch());

  const auto query = Query::parse(body);
  // A body that is neither an unlock request nor a valid query ends the relay with the refusal.
  if (!query) return std::unexpected(query.error());
  // With no time left in the session, the relay ends with a timeout instead of sending a
  // host-built reply.
  if (session.remaining() == platform::Uptime::zero()) return timeout_refusal();
  const Deadline deadline = capped(clock, request_time, session);
  // Why the desktop program could not answer is not the browser's business.
  if (auto forwarded = exchange(body, directory, deadline)) return std::move(*forwarded);
  // Any failure in the exchange becomes this host-built reply, and its reason is discarded.
  return own_reply(*query);
}

}  // namespace

std::string_view allowed_origin() noexcept {
  return QUILLET_EXTENSION_ORIGIN;
}

std::expected<PipeRecord, std::string> prepare_stdio_pipe(int fd, const Deadline& deadline) {
  struct stat st {};
  // Anything other than a FIFO is refused before its flags are touched.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return format_refusal();
  const int flags = ::fcntl(fd, F_GETFL);
  // The original flags are kept in the record so that restore_stdio_pipe can put them back.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return timeout_refusal();
  return PipeRecord{fd, flags, deadline};
}

void restore_stdio_pipe(const PipeRecord& pipe) noexcept {
  ::fcntl(pipe.fd, F_SETFL, pipe.old_flags);
}

std::expected<void, IoError> read_exact_until(const PipeRecord& pipe,
                                              std::span<unsigned char> buffer) {
  return transfer_until(
      pipe, POLLIN, buffer, IoKind::UnexpectedEof,
      [&](std::span<unsigned char> rest) { return ::read(pipe.fd, rest.data(), rest.size()); });
}

std::expected<void, IoError> write_all_until(const PipeRecord& pipe,
                                             std::span<const unsigned char> bytes) {
  return transfer_until(pipe, POLLOUT, bytes, IoKind::WriteZero,
                        [&](std::span<const unsigned char> rest) {
                          return ::write(pipe.fd, rest.data(), rest.size());
                        });
}

std::expected<platform::Uptime, std::string> remaining_until(const Deadline& deadline) {
  const platform::Uptime left = deadline.remaining();
  // A deadline with nothing left is a timeout even before any attempt is made.
  if (left == platform::Uptime::zero()) return timeout_refusal();
  return left;
}

std::expected<void, std::string> check_peer_uid(int socket) {
  const auto uid = platform::peer_uid(socket);
  // A peer uid that cannot be read fails the same way as one that differs.
  if (!uid || *uid != ::geteuid()) return format_refusal();
  return {};
}

std::expected<void, std::string> relay_stdio(std::string_view origin, const fs::path& directory) {
  return relay_stdio(origin, directory, RelayIo{});
}

std::expected<void, std::string> relay_stdio(std::string_view origin, const fs::path& directory,
                                             const RelayIo& io) {
  // The origin the browser passed must equal the one this host serves.
  if (origin != io.served_origin) return format_refusal();
  const platform::Clock& clock = *io.clock;
  const Deadline session = Deadline::after(clock, session_length);

  auto input = prepare_stdio_pipe(io.input, session);
  if (!input) return timeout_refusal();
  auto output = prepare_stdio_pipe(io.output, session);
  if (!output) {
    // RestoreFlags does not exist yet, so the input's flags are put back by hand before returning.
    restore_stdio_pipe(*input);
    return timeout_refusal();
  }
  // From here on, every return, whether normal or not, restores the output and then the input
  // through the destructor.
  const RestoreFlags restore(*input, *output);
  UnlockLauncher launcher(io.desktop_program);

  for (;;) {
    // Finished launched programs are reaped before each wait and again after each answer.
    launcher.reap();
    unsigned char first = 0;
    const auto wait = first_byte(input->fd, session, first);
    if (!wait) return std::unexpected(wait.error());
    if (*wait == Wait::end) return {};

    const auto body = rest_of_frame(*input, first, clock, session);
    if (!body) return std::unexpected(body.error());
    const auto out = answer(body->span(), directory, clock, session, launcher);
    if (!out) return std::unexpected(out.error());

    launcher.reap();
    // Each reply gets its own write deadline, capped by the session.
    output->deadline = capped(clock, reply_out_time, session);
    if (auto written = write_frame_with(
            [&](std::span<const unsigned char> bytes) { return write_all_until(*output, bytes); },
            output->deadline, out->span(), reply_limit);
        !written)
      return std::unexpected(written.error());
  }
}

void report_stdio_failure() noexcept {
  // The deadline is the current moment. It is only stored in the record, because the single write
  // below does not poll.
  const auto error = prepare_stdio_pipe(
      STDERR_FILENO, Deadline(platform::system_clock(), platform::system_clock().uptime_now()));
  // If standard error is not a pipe or its flags cannot be set, nothing is written.
  if (!error) return;
  // One attempt; nothing more can be done about a failure here.
  [[maybe_unused]] const ssize_t ignored =
      ::write(error->fd, failure_line.data(), failure_line.size());
  restore_stdio_pipe(*error);
}

}  // namespace native_transport::stdio
