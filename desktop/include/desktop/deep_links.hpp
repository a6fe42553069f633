// Links of the program's own scheme (quillet://…) and the two URL checks of
// the shell: the window's navigation check and the policy for URLs that the
// page asks the system to open.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/jobs.hpp"
#include "desktop/shell.hpp"

namespace desktop {

inline constexpr std::string_view link_scheme = "quillet";
// The custom scheme the page is served from, and the window's start address.
inline constexpr std::string_view app_scheme = "quillet-app";
inline constexpr std::string_view start_address = "quillet-app://localhost/index.html";

// A URL as the parser sees it. Scheme (and the host of http and https) in
// lower case; `text` is the normalised serialisation.
struct ParsedUrl {
  std::string text;
  std::string scheme;
  std::optional<std::string> host;
  bool has_user = false;
  bool has_password = false;
  bool has_port = false;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};
std::optional<ParsedUrl> parse_url(std::string_view text);

// The link that arrived before the page was ready (latest wins), and whether
// the page has taken it. Its own mutex, never taken with the state lock.
class SharedDeepLinks {
 public:
  // Keeps the link while the page is not ready; true when the page is ready
  // (the caller emits it instead).
  bool offer(std::string link);
  // Marks the page ready and takes the pending link.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> pending_;
  bool ready_ = false;
};

// Called on the main thread for each opened URL. An unlock link runs
// `spawn_unlock_task`; other links of the scheme raise the window and go to
// the page, at once or through `deeplink_take`. Everything else is ignored.
void handle_deep_link(Shell& shell, SharedDeepLinks& links, std::string_view text,
                      const std::function<void()>& spawn_unlock_task);

// The automatic unlock was not used: the page asks for the password.
void emit_unlock_use_password(Shell& shell);

// The command `deeplink_take`: the pending link's text as JSON, or null.
Outcome<std::optional<std::string>> deeplink_take(SharedDeepLinks& links);

bool is_app_origin(std::string_view url);
bool is_apple_scheme(std::string_view scheme);
bool is_allowed_external_url(std::string_view text);
// The same, with the schemes that the system's virtual file system opens
// (every one of them besides http and https is refused) given by the caller.
bool is_allowed_external_url(std::string_view text, std::span<const std::string> vfs_schemes);
// The schemes of the GVfs installed (g_vfs_get_supported_uri_schemes).
std::vector<std::string> vfs_uri_schemes();

}  // namespace desktop
