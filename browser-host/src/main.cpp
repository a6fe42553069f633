// quillet-browser-host: the native-messaging host a Chromium-family browser
// starts for our extension, with the extension's origin as the only
// argument. It relays the extension's requests to the desktop program's
// browser channel; it reads no setting, keeps no state and writes no log.
#include <signal.h>

#include <span>
#include <string_view>

#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_stdio.hpp"

namespace {

namespace stdio = native_transport::stdio;
namespace unix_transport = native_transport::unix_transport;

// The build names the one extension this program serves.
constexpr std::string_view served_origin = QUILLET_EXTENSION_ORIGIN;

// Exit status 0 when the browser closed standard input between two frames,
// 1 after any failure (the reason stays inside the host).
int host_main(std::span<char* const> args) {
  // The program name is skipped; exactly the extension's origin follows.
  if (args.size() != 2 || std::string_view(args[1]) != served_origin) {
    stdio::report_stdio_failure();
    return 1;
  }
  // The password database's home, never HOME, so host and desktop agree.
  const auto home = unix_transport::home_directory();
  if (!home) {
    stdio::report_stdio_failure();
    return 1;
  }
  stdio::RelayIo io;
  io.served_origin = served_origin;
  if (!stdio::relay_stdio(args[1], unix_transport::installed_directory(*home), io)) {
    stdio::report_stdio_failure();
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a reader that has gone fails instead of ending the host;
  // programs the host starts get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  return host_main(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
