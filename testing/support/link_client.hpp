// The client's side of the local link for tests: connect to a channel's
// link.sock, send one request frame, read the one reply frame. Header-only;
// tests that use it link the link's component (native_transport).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vault_client/link_frames.hpp"
#include "vault_client/platform_file.hpp"
#include "waiting.hpp"

namespace testing_support {

// A blocking connection to the socket at `path`, or an invalid descriptor.
inline platform::Fd connect_link(const std::filesystem::path& path) {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (!fd.valid() || text.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

inline native_transport::unix_transport::Deadline link_deadline(
    std::chrono::seconds after = generous_bound) {
  return native_transport::unix_transport::Deadline::after(platform::system_clock(), after);
}

// Sends one request frame with a generous deadline.
inline bool send_request(int fd, std::string_view json) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
  return native_transport::write_frame({fd, link_deadline()}, {bytes, json.size()},
                                       native_transport::request_limit)
      .has_value();
}

// Reads the one reply frame as text, or the read's error sentence.
inline std::expected<std::string, std::string> read_reply(int fd) {
  native_transport::unix_transport::Timed reader(fd, link_deadline());
  auto body = native_transport::read_frame(reader, native_transport::reply_limit);
  if (!body) return std::unexpected(body.error());
  return std::string(body->view());
}

}  // namespace testing_support
