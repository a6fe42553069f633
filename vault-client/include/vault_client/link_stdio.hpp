// The browser host program's working life: native-messaging frames from the
// browser on standard input, answered on standard output. The host answers
// its own unlock request by starting the desktop program; every other
// request goes unchanged to the desktop program's browser channel, and only
// a reply that reads strictly and fits the request comes back. When the
// desktop program cannot be reached or answers badly, the host answers
// itself: "locked" for a channel status, "unavailable" for anything else.
//
// Every wait is a poll against a deadline on the injectable uptime clock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/clock.hpp"
#include "vault_client/link_frames.hpp"
#include "vault_client/link_query.hpp"
#include "vault_client/link_reply_records.hpp"

namespace native_transport::stdio {

// The one extension the host serves (a build setting).
std::string_view allowed_origin() noexcept;

inline constexpr std::string_view request_not_sent_text = "本机浏览器请求发送失败，没有自动重试。";

// The line a failed start leaves on a piped standard error.
inline constexpr std::string_view failure_line =
    "Password manager browser host rejected the request.\n";

inline constexpr platform::Uptime session_length = std::chrono::seconds(3600);
inline constexpr platform::Uptime frame_time = std::chrono::seconds(3);
inline constexpr platform::Uptime request_time = std::chrono::seconds(65);
inline constexpr platform::Uptime reply_out_time = std::chrono::seconds(3);

// A standard descriptor made non-blocking: its file-status flags as they
// were, and the deadline its next read or write must meet.
struct PipeRecord {
  int fd = -1;
  int old_flags = 0;
  unix_transport::Deadline deadline;
};

// A FIFO (else the format sentence), switched to O_NONBLOCK (a failure is
// the time-out sentence).
std::expected<PipeRecord, std::string> prepare_stdio_pipe(int fd,
                                                          const unix_transport::Deadline& deadline);
// Puts the descriptor's old file-status flags back.
void restore_stdio_pipe(const PipeRecord& pipe) noexcept;

// Reads exactly `buffer.size()` bytes before the record's deadline;
// UnexpectedEof when the input ends first.
std::expected<void, unix_transport::IoError> read_exact_until(const PipeRecord& pipe,
                                                              std::span<unsigned char> buffer);
// Writes every byte before the record's deadline; WriteZero when a write
// takes nothing.
std::expected<void, unix_transport::IoError> write_all_until(const PipeRecord& pipe,
                                                             std::span<const unsigned char> bytes);

// Time left before the deadline; the time-out sentence when it has passed or
// is exactly now.
std::expected<platform::Uptime, std::string> remaining_until(
    const unix_transport::Deadline& deadline);

// The peer of a connected socket runs as our effective user; else the format
// sentence.
std::expected<void, std::string> check_peer_uid(int socket);

// Reads the desktop program's reply body strictly and holds it against the
// forwarded query; every reading failure is the format sentence, a misfit
// the check's sentence.
std::expected<Reply, std::string> decode_reply(std::span<const unsigned char> body,
                                               const Query& query);

// ---------------------------------------------------------------- unlock

// The host-only request to start the desktop program's unlock.
struct UnlockRequest {
  std::uint32_t format = 0;
  std::string operation;
  std::string request_id;
};

// The body as an unlock request: exactly its three members (object or array
// form), format 6, operation "unlock", a canonical request id. Anything else
// is no unlock request.
std::optional<UnlockRequest> read_unlock_request(std::span<const unsigned char> body);

// The answer to an unlock request, keys in sorted order.
core::SecretBytes unlock_reply(const UnlockRequest& request, bool launched);

// The unlock link the browser host opens; the AutoFill extension opens
// "quillet://unlock".
inline constexpr std::string_view browser_unlock_url = "quillet://unlock?from=browser";

// The arguments that follow the program in the unlock launch.
void unlock_open_args(std::vector<std::string>& args, std::string_view url = browser_unlock_url);

// Starts the desktop program for the unlock and reaps it once it has ended.
// The program runs by absolute path with /dev/null as standard input and
// output, a session of its own and SIGPIPE at its default.
class UnlockLauncher {
 public:
  // `program` empty: quillet-desktop beside the running program.
  explicit UnlockLauncher(std::filesystem::path program = {},
                          std::string_view url = browser_unlock_url)
      : program_(std::move(program)), url_(url) {}
  UnlockLauncher(const UnlockLauncher&) = delete;
  UnlockLauncher& operator=(const UnlockLauncher&) = delete;

  // Whether the program was started.
  bool launch();
  // Collects every started program that has ended, without waiting.
  void reap() noexcept;

 private:
  std::filesystem::path program_;
  std::string url_;
  std::vector<pid_t> children_;
};

// The desktop program beside the running program (the folder of the resolved
// /proc/self/exe).
std::expected<std::filesystem::path, std::string> desktop_program_beside_host();

// ---------------------------------------------------------------- relay

// What the relay works on besides the origin and the link directory.
struct RelayIo {
  int input = 0;
  int output = 1;
  const platform::Clock* clock = &platform::system_clock();
  std::filesystem::path desktop_program;  // empty: beside the running program
  // The one caller served; a test build of the host serves a test extension.
  std::string_view served_origin = allowed_origin();
};

// Serves frames until standard input ends between two frames (success) or
// the first failure (its sentence). The descriptors' file-status flags are
// restored on every way out.
std::expected<void, std::string> relay_stdio(std::string_view origin,
                                             const std::filesystem::path& socket_directory);
std::expected<void, std::string> relay_stdio(std::string_view origin,
                                             const std::filesystem::path& socket_directory,
                                             const RelayIo& io);

// Best-effort notice on standard error, written only when it is a pipe.
void report_stdio_failure() noexcept;

}  // namespace native_transport::stdio
