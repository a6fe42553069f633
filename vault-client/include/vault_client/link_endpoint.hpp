// The server side of a link channel: a private directory holding "link.sock"
// (the Unix stream socket clients connect to) and "link.lock" (whose
// exclusive lock marks the one process serving the channel).
//
// Nothing is followed through a symbolic link; every directory, socket and
// lock file must belong to the effective user and have no group or other
// permission bit; the device and inode seen at bind are compared again before
// every accept and before anything is removed. A peer must run as the
// effective user before anything is read from it. Errors are sentences.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vault_client/clock.hpp"
#include "vault_client/link_frames.hpp"
#include "vault_client/link_query.hpp"
#include "vault_client/link_reply_records.hpp"
#include "vault_client/platform_file.hpp"

namespace native_transport::unix_transport {

inline constexpr std::string_view location_taken_text =
    "浏览器连接位置已存在；没有覆盖或删除旧连接。";
inline constexpr std::string_view connection_ended_text =
    "浏览器请求连接已结束或出现额外数据；未提供账号信息。";
inline constexpr std::string_view end_unconfirmed_text =
    "本机连接结束未确认；结果可能已提供，没有自动重试。";

// A request must be answered within this time after it was accepted.
inline constexpr platform::Uptime request_lifetime = std::chrono::seconds(65);

// The effective user's home from the password database (never HOME).
std::expected<std::filesystem::path, std::string> home_directory();

// The browser channel: ~/.local/share/com.orvane.passwordmanager/browser.
// Nothing is made or checked here; binding does that.
std::expected<std::filesystem::path, std::string> installed_directory();
std::filesystem::path installed_directory(const std::filesystem::path& home);

// The AutoFill channel:
// ~/.local/share/K8WQ2ZV6RM.com.orvane.passwordmanager/autofill. The
// container is made (0700, with its parents) when missing and must be a real
// directory; the last folder is made by binding.
std::expected<std::filesystem::path, std::string> autofill_directory();
std::expected<std::filesystem::path, std::string> autofill_directory(
    const std::filesystem::path& home);

// Device and inode of a checked file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// An absolute path without "..", a real directory of the effective user,
// mode & 077 == 0.
std::expected<FileId, std::string> check_link_directory(const std::filesystem::path& path);
// A socket of the effective user, mode & 077 == 0.
std::expected<FileId, std::string> check_socket_file(const std::filesystem::path& path);
// Removes a left-behind socket only when it is ours and nobody answers on it;
// anything else is location-taken and stays.
std::expected<void, std::string> remove_stale_socket(const std::filesystem::path& path);

// The stage text of a failed connection to a channel's socket.
inline constexpr std::string_view connect_stage = "本机浏览器连接建立失败";

// The client's side: a connection to the channel socket at `socket_path`
// (close-on-exec, writes never raise SIGPIPE), waiting for the server at most
// 2 s and never past `deadline`. A path too long for a socket address is the
// format sentence, no time left the time-out sentence, a failed or late
// connect the connect stage's sentence. The caller checks the socket file and
// the peer.
std::expected<platform::Fd, std::string> connect_channel(const std::filesystem::path& socket_path,
                                                         const Deadline& deadline);

// Consumed after a reply was written, to learn that the client read it and
// closed its end.
class ReceiverClose {
 public:
  ReceiverClose(Deadline deadline, platform::Fd fd) noexcept
      : deadline_(deadline), fd_(std::move(fd)) {}

  // Success when the client closes within 2 s (never past the request's
  // deadline); end-unconfirmed when it sends more or stays. The descriptor is
  // closed in every case.
  std::expected<void, std::string> wait() &&;

 private:
  Deadline deadline_;
  platform::Fd fd_;
};

// One accepted connection with its parsed query. Dropping it closes the
// connection without a reply.
class LocalRequest {
 public:
  LocalRequest(Query query, Deadline deadline, platform::Fd socket) noexcept
      : query_(std::move(query)), deadline_(deadline), socket_(std::move(socket)) {}
  LocalRequest(LocalRequest&&) noexcept = default;
  LocalRequest& operator=(LocalRequest&&) noexcept = default;

  const Query& query() const noexcept { return query_; }
  const Deadline& deadline() const noexcept { return deadline_; }
  // Moves the deadline to `at` when that comes first.
  void limit_deadline(platform::Uptime at) noexcept { deadline_ = deadline_.earliest(at); }
  int socket() const noexcept { return socket_.get(); }

  // The peer is still our user, time is left, and the connection is open
  // with nothing more to read.
  std::expected<void, std::string> check_live() const;

  // check_live, then a second descriptor of the socket (lowest free number
  // from 3, close-on-exec) with the current deadline.
  std::expected<ReceiverClose, std::string> receiver_close() const;

  // Writes the one reply (checked and encoded against the query) and closes
  // the connection in every case.
  std::expected<void, std::string> reply(Reply reply) &&;

 private:
  Query query_;
  Deadline deadline_;
  platform::Fd socket_;
};

class LocalEndpoint {
 public:
  // Binds the channel in `directory`: made (this folder only, 0700) when
  // missing, locked, a stale socket of ours removed. `clock` gives each
  // request its deadline.
  static std::expected<LocalEndpoint, std::string> bind(
      const std::filesystem::path& directory,
      const platform::Clock& clock = platform::system_clock());

  LocalEndpoint(LocalEndpoint&& other) noexcept;
  LocalEndpoint& operator=(LocalEndpoint&&) = delete;
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;
  // Removes the socket, the lock file and a directory bind made, unless
  // any of them was replaced meanwhile; then releases the lock.
  ~LocalEndpoint();

  // The directory and the socket are still the ones bound.
  std::expected<void, std::string> check() const;

  // Accepts one connection (call when the listener is readable), refuses a
  // peer of another user before reading, and reads and parses its request
  // before `read_deadline`.
  std::expected<LocalRequest, std::string> accept_ready(const Deadline& read_deadline);

  // The non-blocking listening socket, to poll for readability.
  int listener() const noexcept { return listener_.get(); }
  const std::filesystem::path& directory() const noexcept { return directory_; }
  const std::filesystem::path& socket_path() const noexcept { return socket_path_; }

 private:
  LocalEndpoint() = default;

  std::filesystem::path directory_;
  std::filesystem::path socket_path_;
  FileId directory_id_;
  FileId socket_id_;
  platform::Fd listener_;
  platform::Fd lock_;
  bool created_directory_ = false;
  bool moved_from_ = false;
  const platform::Clock* clock_ = &platform::system_clock();
};

}  // namespace native_transport::unix_transport
