// The Unix socket endpoint of a link channel and the requests it accepts.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "text.hpp"
#include "vault_client/link_endpoint.hpp"
#include "vault_client/platform_socket.hpp"
#include "vault_core/secret.hpp"

namespace native_transport::unix_transport {
namespace {

namespace fs = std::filesystem;
using Refusal = std::unexpected<std::string>;

Refusal refuse(std::string_view text) {
  return Refusal(std::string(text));
}
Refusal format_refusal() {
  return refuse(format_text);
}
Refusal timeout_refusal() {
  return refuse(timeout_text);
}

// The channel folders below the home directory (the Linux places of the
// application-support folder and the app-group container).
constexpr std::string_view data_folder = ".local/share";
constexpr std::string_view app_folder = "com.orvane.passwordmanager";
constexpr std::string_view group_container = "K8WQ2ZV6RM.com.orvane.passwordmanager";

constexpr std::string_view socket_name = "link.sock";
constexpr std::string_view lock_name = "link.lock";
// close_wait caps ReceiverClose::wait, which also never runs past the request deadline, and
// close_poll_step is its longest single poll. connect_time caps the send time-out that
// connect_channel sets.
constexpr platform::Uptime close_wait = std::chrono::seconds(2);
constexpr platform::Uptime close_poll_step = std::chrono::milliseconds(100);
constexpr platform::Uptime connect_time = std::chrono::seconds(2);

// Accepts only a path that starts with '/' and has no '..' component, so "/tmp/../etc" and
// "run/link" are both refused. Symbolic links are not looked at here, which is why callers follow
// this with lstat.
bool safe_absolute(const fs::path& path) {
  if (path.empty() || !path.native().starts_with('/')) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// True when the effective user owns the file and every group and other permission bit (mask 077)
// is clear, so mode 0700 or 0600 passes and 0750 does not.
bool private_to_us(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Device and inode identify the file itself rather than its name. The endpoint records them at
// bind and compares them later to notice a different file now sitting at the same path.
FileId id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// A Unix socket address for the path; none for a path with a NUL byte or too
// long for the address field.
std::optional<sockaddr_un> address_of(const fs::path& path) {
  // The address is zero-initialised, so the byte after the copied path is the terminating NUL.
  // That is why a path as long as sun_path (108 bytes on Linux) is refused, and at most 107 bytes
  // fit.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos || text.size() >= sizeof address.sun_path)
    return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

platform::Fd stream_socket() {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid()) platform::suppress_sigpipe(fd.get());
  return fd;
}

bool set_nonblocking(int fd) {
  int on = 1;
  return ::ioctl(fd, FIONBIO, &on) == 0;
}

bool peer_is_us(int socket) {
  const auto uid = platform::peer_uid(socket);
  return uid && *uid == ::geteuid();
}

// Creates the missing folders of `path`, each with mode 0700.
bool make_folders(const fs::path& path) {
  // Walks the components from the root, as "/", "/home", "/home/a" and so on, calling mkdir on
  // each. EEXIST is tolerated, so folders that already exist keep whatever mode they had.
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir's EEXIST does not tell a folder from a link or a file, so this final lstat fails the
  // call when the last component is a symbolic link or a non-directory.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<fs::path, std::string> home_directory() {
  // One lookup at a time: the desktop program's two channel services start
  // together, and not every password-database module loads its data safely
  // from two threads at once (nss_wrapper, which gives tests their homes,
  // fails one of them).
  static std::mutex lookups;
  // getpwuid_r writes the entry's strings into this buffer. An entry larger than 16384 bytes makes
  // the lookup fail, which ends in a refusal rather than a retry.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  std::optional<fs::path> home;
  {
    std::lock_guard lock(lookups);
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr) {
      const std::string_view dir(found->pw_dir);
      // The view points into the buffer, so the path is copied out here, before the buffer is
      // wiped. An empty, relative or non-UTF-8 home leaves home unset, and the call refuses.
      if (!dir.empty() && dir.starts_with('/') && text::valid_utf8(dir)) home.emplace(dir);
    }
  }
  core::wipe(buffer.data(), buffer.size());
  if (!home) return format_refusal();
  return *home;
}

fs::path installed_directory(const fs::path& home) {
  return home / data_folder / app_folder / "browser";
}

std::expected<fs::path, std::string> installed_directory() {
  auto home = home_directory();
  if (!home) return std::unexpected(home.error());
  return installed_directory(*home);
}

// Only the container is created when absent, each missing folder with mode 0700. The autofill
// folder returned inside it is not created here. An existing container that is not a directory, or
// an lstat failure other than ENOENT, refuses.
std::expected<fs::path, std::string> autofill_directory(const fs::path& home) {
  const fs::path container = home / data_folder / group_container;
  struct stat st {};
  if (::lstat(container.c_str(), &st) != 0) {
    if (errno != ENOENT) return format_refusal();
    if (!make_folders(container)) return timeout_refusal();
  } else if (!S_ISDIR(st.st_mode)) {
    return format_refusal();
  }
  return container / "autofill";
}

std::expected<fs::path, std::string> autofill_directory() {
  auto home = home_directory();
  if (!home) return std::unexpected(home.error());
  return autofill_directory(*home);
}

// Uses lstat rather than stat, so a symbolic link to a directory is refused. The returned id is
// what bind stores and check compares against.
std::expected<FileId, std::string> check_link_directory(const fs::path& path) {
  if (!safe_absolute(path)) return format_refusal();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_us(st))
    return format_refusal();
  return id_of(st);
}

std::expected<FileId, std::string> check_socket_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !private_to_us(st))
    return format_refusal();
  return id_of(st);
}

// Removes a socket file left by an endpoint that is gone, judged by a probe connect: only
// ECONNREFUSED means nothing listens. A successful connect, or any other result such as EAGAIN
// from a full backlog or EINPROGRESS, leaves the file in place and reports the location as taken.
std::expected<void, std::string> remove_stale_socket(const fs::path& path) {
  const auto before = check_socket_file(path);
  if (!before) return refuse(location_taken_text);
  const auto address = address_of(path);
  platform::Fd probe = stream_socket();
  if (!address || !probe.valid()) return refuse(location_taken_text);
  // Non-blocking, so a live server with a full backlog cannot hold us up.
  set_nonblocking(probe.get());
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 ||
      errno != ECONNREFUSED)
    return refuse(location_taken_text);
  // The probe is closed before the second check, and the device and inode must be unchanged since
  // the first check. This way the unlink only removes the very file that refused the connection.
  probe.reset();
  const auto again = check_socket_file(path);
  if (!again || *again != *before) return refuse(location_taken_text);
  if (::unlink(path.c_str()) != 0) return timeout_refusal();
  return {};
}

std::expected<platform::Fd, std::string> connect_channel(const fs::path& socket_path,
                                                         const Deadline& deadline) {
  platform::Fd socket = stream_socket();
  if (!socket.valid()) return timeout_refusal();
  const auto address = address_of(socket_path);
  if (!address) return format_refusal();
  const platform::Uptime left = deadline.remaining();
  if (left == platform::Uptime::zero()) return timeout_refusal();
  // A Unix socket's connect waits for room in the server's backlog as long
  // as the socket's send time-out allows (at least 1 µs: zero means forever).
  const auto limit =
      std::max(std::chrono::duration_cast<std::chrono::microseconds>(std::min(left, connect_time)),
               std::chrono::microseconds(1));
  // With 3.5 s left, the limit is min(3.5 s, 2 s) = 2 000 000 µs, which splits into tv_sec 2 and
  // tv_usec 0. With 1.25 s left, it becomes tv_sec 1 and tv_usec 250 000.
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  wait.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0)
    return refuse(io_stage(connect_stage, IoError::from_os(errno)));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    const int error = errno;
    // These three codes are taken as the send time-out running out and reported as TimedOut. Any
    // other errno keeps its own kind.
    const bool late = error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
    return refuse(
        io_stage(connect_stage, late ? IoError::made(IoKind::TimedOut) : IoError::from_os(error)));
  }
  // A connect that finishes just as the deadline passes still counts as late, so the caller never
  // gets a socket with no time left.
  if (deadline.remaining() == platform::Uptime::zero()) return timeout_refusal();
  return socket;
}

// ---------------------------------------------------------------- endpoint

std::expected<LocalEndpoint, std::string> LocalEndpoint::bind(const fs::path& directory,
                                                              const platform::Clock& clock) {
  // The order matters. The directory is made or checked first, then the lock file is taken
  // exclusively, and only while that lock is held is an old socket file probed and removed. So two
  // endpoints on one directory never remove each other's socket.
  if (!safe_absolute(directory)) return format_refusal();
  LocalEndpoint endpoint;
  endpoint.clock_ = &clock;
  endpoint.directory_ = directory;
  endpoint.socket_path_ = directory / socket_name;
  // Until the endpoint is whole, dropping it must remove nothing.
  endpoint.moved_from_ = true;

  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return format_refusal();
    if (::mkdir(directory.c_str(), 0700) != 0) return timeout_refusal();
    endpoint.created_directory_ = true;
  }
  const auto directory_id = check_link_directory(directory);
  if (!directory_id) return std::unexpected(directory_id.error());
  endpoint.directory_id_ = *directory_id;

  const fs::path lock_path = directory / lock_name;
  // O_NOFOLLOW refuses a symbolic link at the lock path. The fstat then checks the opened file
  // itself: it must be a regular file, owned by us, with no group or other bits.
  platform::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return format_refusal();
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_us(st))
    return format_refusal();
  if (!platform::try_lock(lock.get(), /*shared=*/false)) return refuse(location_taken_text);

  if (::lstat(endpoint.socket_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return format_refusal();
  } else if (auto removed = remove_stale_socket(endpoint.socket_path_); !removed) {
    return std::unexpected(removed.error());
  }

  const auto address = address_of(endpoint.socket_path_);
  platform::Fd listener = stream_socket();
  if (!address || !listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return timeout_refusal();
  // bind creates the socket file under the process umask, so its mode is set to 0600 explicitly
  // before its identity is recorded.
  if (::chmod(endpoint.socket_path_.c_str(), 0600) != 0) return timeout_refusal();
  const auto socket_id = check_socket_file(endpoint.socket_path_);
  if (!socket_id) return std::unexpected(socket_id.error());
  endpoint.socket_id_ = *socket_id;
  if (!set_nonblocking(listener.get())) return timeout_refusal();

  // Only now, with listener and lock owned, is moved_from_ cleared. So the returned endpoint's
  // destructor cleans up, while every earlier return dropped the endpoint without touching the
  // file system.
  endpoint.listener_ = std::move(listener);
  endpoint.lock_ = std::move(lock);
  endpoint.moved_from_ = false;
  return endpoint;
}

// std::exchange marks the source as moved-from, so of the two objects only this one removes files
// when destroyed.
LocalEndpoint::LocalEndpoint(LocalEndpoint&& other) noexcept
    : directory_(std::move(other.directory_)),
      socket_path_(std::move(other.socket_path_)),
      directory_id_(other.directory_id_),
      socket_id_(other.socket_id_),
      listener_(std::move(other.listener_)),
      lock_(std::move(other.lock_)),
      created_directory_(other.created_directory_),
      moved_from_(std::exchange(other.moved_from_, true)),
      clock_(other.clock_) {}

LocalEndpoint::~LocalEndpoint() {
  // check() confirms that the directory and socket still have the device and inode recorded at
  // bind, so nothing is unlinked that another process put at these paths. If either changed,
  // nothing is removed.
  if (moved_from_ || !check()) return;
  ::unlink(socket_path_.c_str());
  ::unlink((directory_ / lock_name).c_str());
  if (created_directory_) {
    const auto id = check_link_directory(directory_);
    // rmdir only succeeds on an empty directory, so a folder that holds other files stays.
    if (id && *id == directory_id_) ::rmdir(directory_.c_str());
  }
  // The listener and the lock close after this, which releases the lock.
}

std::expected<void, std::string> LocalEndpoint::check() const {
  const auto directory_id = check_link_directory(directory_);
  if (!directory_id) return std::unexpected(directory_id.error());
  if (*directory_id != directory_id_) return format_refusal();
  const auto socket_id = check_socket_file(socket_path_);
  if (!socket_id) return std::unexpected(socket_id.error());
  if (*socket_id != socket_id_) return format_refusal();
  return {};
}

std::expected<LocalRequest, std::string> LocalEndpoint::accept_ready(
    const Deadline& read_deadline) {
  // On the non-blocking listener, accept4 fails at once when no client is queued, and that reads
  // as a timeout refusal.
  platform::Fd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket.valid()) return timeout_refusal();
  platform::suppress_sigpipe(socket.get());
  if (!set_nonblocking(socket.get())) return timeout_refusal();
  // Nothing is read from a peer of another user.
  if (!peer_is_us(socket.get())) return format_refusal();
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  // The request lifetime starts only after the peer and endpoint checks. read_deadline bounds just
  // the frame read below, while this deadline travels with the request for its later checks and
  // its reply.
  const Deadline deadline = Deadline::after(*clock_, request_lifetime);

  Timed reader(socket.get(), read_deadline);
  auto body = read_frame(reader, request_limit);
  if (!body) return std::unexpected(body.error());
  auto query = Query::parse(body->span());
  if (!query) return std::unexpected(query.error());
  return LocalRequest(std::move(*query), deadline, std::move(socket));
}

// ---------------------------------------------------------------- requests

std::expected<void, std::string> LocalRequest::check_live() const {
  // Live means a same-user peer, time left, and a peek that finds nothing waiting. Extra bytes
  // from the peer, end of stream, or any error other than EAGAIN all report the connection as
  // ended.
  if (!peer_is_us(socket_.get())) return format_refusal();
  if (deadline_.remaining() == platform::Uptime::zero()) return timeout_refusal();
  unsigned char byte = 0;
  const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
  return refuse(connection_ended_text);
}

std::expected<ReceiverClose, std::string> LocalRequest::receiver_close() const {
  if (auto ok = check_live(); !ok) return std::unexpected(ok.error());
  // A duplicate descriptor, numbered 3 or above and close-on-exec, lets ReceiverClose watch the
  // same connection after this request's own socket is closed.
  platform::Fd second(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 3));
  if (!second.valid()) return timeout_refusal();
  return ReceiverClose(deadline_, std::move(second));
}

std::expected<void, std::string> LocalRequest::reply(Reply reply) && {
  // Closed on every path, and the reply (which may hold secrets) goes too.
  const platform::Fd socket = std::move(socket_);
  const Reply held = std::move(reply);
  if (!peer_is_us(socket.get())) return format_refusal();
  auto body = held.encode(query_);
  if (!body) return std::unexpected(body.error());
  return write_frame(Connection{socket.get(), deadline_}, body->span(), reply_limit);
}

std::expected<void, std::string> ReceiverClose::wait() && {
  const platform::Fd fd = std::move(fd_);
  const Deadline limit = Deadline::after(deadline_.clock(), close_wait).earliest(deadline_.at());
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // A peek of zero bytes is end of stream: the peer closed its side, which is the success this
    // loop waits for. Any byte the peer still sends, or an error other than EAGAIN, means the
    // close was not confirmed.
    if (got == 0) return {};
    if (got > 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return refuse(end_unconfirmed_text);
    const platform::Uptime left = limit.remaining();
    if (left == platform::Uptime::zero()) return refuse(end_unconfirmed_text);
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, poll_timeout_ms(std::min(left, close_poll_step))) < 0 && errno != EINTR)
      return timeout_refusal();
  }
}

}  // namespace native_transport::unix_transport
