/*
 * Hides the platform differences for Unix-domain sockets. It reads the peer's user id through
 * getpeereid on Apple systems or SO_PEERCRED elsewhere, and keeps writes to a closed peer from
 * raising SIGPIPE, using a socket option or a send flag wherever each exists.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "vault_client/platform_socket.hpp"

namespace platform {

std::expected<uid_t, int> peer_uid(int socket) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(socket, &uid, &gid) != 0) return std::unexpected(errno);
  return uid;
#else
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return std::unexpected(errno);
  // A credential record of the wrong size counts as an error.
  if (size != sizeof cred) return std::unexpected(EINVAL);
  return cred.uid;
#endif
}

void suppress_sigpipe(int socket) noexcept {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  (void)socket;
#endif
}

ssize_t send_nosignal(int socket, const void* data, std::size_t size) noexcept {
#ifdef MSG_NOSIGNAL
  return ::send(socket, data, size, MSG_NOSIGNAL);
#else
  return ::send(socket, data, size, 0);
#endif
}

}  // namespace platform
