// The native-messaging manifests that let Chromium-family browsers start the
// browser host program: written or checked once per start, for each browser
// in its own folder below ~/.config, defensively (no link followed, only our
// own manifest replaced, every write through a flushed temporary file).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace browser_host {

inline constexpr std::string_view manifest_name = "com.orvane.passwordmanager.json";
inline constexpr std::string_view host_program = "quillet-browser-host";
inline constexpr std::size_t manifest_limit = 65536;

struct Created {};
struct Updated {};
struct Unchanged {};
struct NotInstalled {};
struct Refused {
  std::string reason;
};
using RegistrationOutcome = std::variant<Created, Updated, Unchanged, NotInstalled, Refused>;

struct BrowserRow {
  std::string_view id;
  std::vector<std::string_view> folders;  // below ~/.config
  bool create = false;
};
const std::vector<BrowserRow>& browser_table();

// The manifest naming the host at `host_path`, byte for byte.
std::string manifest_bytes(std::string_view host_path);
// The program's own manifest: a JSON object whose "name" is ours and whose
// "path" ends in the host program's name.
bool manifest_matches(std::string_view existing);

// One browser below the opened home directory.
RegistrationOutcome register_native_host(int home_fd, const BrowserRow& row,
                                         std::string_view manifest, uid_t uid);
// The manifest in the opened NativeMessagingHosts folder.
RegistrationOutcome write_host_manifest(int folder_fd, std::string_view manifest, uid_t uid);

using Registration = std::vector<std::pair<std::string, RegistrationOutcome>>;

// Every browser of the table for the host at `host_path` below `home`;
// empty (nothing written) when the host is no executable regular file on a
// writable volume, or either path is not absolute UTF-8.
Registration register_native_hosts_for(const std::filesystem::path& host_path,
                                       const std::filesystem::path& home, uid_t uid);
// The running program's: the host beside it, HOME (else the password
// database's home of the real user).
Registration register_native_hosts();

// One line per browser that was created, updated or refused.
std::string registration_report(const Registration& registration);

}  // namespace browser_host
