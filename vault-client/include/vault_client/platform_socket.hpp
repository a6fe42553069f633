// Socket calls that differ between macOS and Linux: the peer's user id of a
// connected Unix socket, and sends that never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>

namespace platform {

// The effective user id of the peer of a connected Unix socket
// (getpeereid / SO_PEERCRED), or the OS error number.
std::expected<uid_t, int> peer_uid(int socket);

// Marks a socket so that writing to a gone peer fails with EPIPE instead of
// raising SIGPIPE where the system offers a socket option (SO_NOSIGPIPE);
// elsewhere nothing (send_nosignal carries MSG_NOSIGNAL instead).
void suppress_sigpipe(int socket) noexcept;

// send(2) with the flag that keeps a gone peer from raising SIGPIPE; the
// result and errno as send's.
ssize_t send_nosignal(int socket, const void* data, std::size_t size) noexcept;

}  // namespace platform
