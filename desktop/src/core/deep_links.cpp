#include "desktop/deep_links.hpp"

#include <curl/curl.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <memory>

#include <nlohmann/json.hpp>

namespace desktop {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(url, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

// Decodes one UTF-8 code point; a malformed sequence gives `malformed` and one byte.
constexpr char32_t malformed = 0xFFFFFFFF;

char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + extra >= text.size()) {
    ++i;
    return malformed;
  }
  char32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return malformed;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += extra + 1;
  return cp;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (next_code_point(text, i) == malformed) return false;
  return true;
}

bool is_control_or_space(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Schemes never handed to the system opener. Besides the fixed list, the
// schemes through which GIO would open local or network resources.
constexpr std::array<std::string_view, 37> refused_schemes{
    "ftp", "smb", "afp", "nfs", "ssh", "vnc", "file", "data", "blob", "about", "telnet",
    "javascript", "x-man-page",
    // GIO and GVfs backends
    "sftp", "ftps", "dav", "davs", "dav+sd", "davs+sd", "admin", "trash", "mtp", "recent",
    "computer", "network", "burn", "archive", "afc", "gphoto2", "google-drive", "obex", "cdda",
    "dns-sd", "resource", "localtest", "onedrive", "nfs4"};

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string input(text);
  if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_NO_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  parsed.scheme = lower(*scheme);
  parsed.host = part(url.get(), CURLUPART_HOST);
  if (parsed.host && parsed.host->empty()) parsed.host.reset();
  if (parsed.host && (parsed.scheme == "http" || parsed.scheme == "https")) {
    parsed.host = lower(*parsed.host);
    curl_url_set(url.get(), CURLUPART_HOST, parsed.host->c_str(), 0);
  }
  parsed.has_user = part(url.get(), CURLUPART_USER).has_value();
  parsed.has_password = part(url.get(), CURLUPART_PASSWORD).has_value();
  parsed.has_port = part(url.get(), CURLUPART_PORT).has_value();
  parsed.path = part(url.get(), CURLUPART_PATH).value_or("");
  // curl drops an empty query or fragment; the text still had one.
  parsed.has_query =
      part(url.get(), CURLUPART_QUERY).has_value() || text.find('?') != std::string_view::npos;
  parsed.has_fragment =
      part(url.get(), CURLUPART_FRAGMENT).has_value() || text.find('#') != std::string_view::npos;
  // curl gives every URL a path of at least "/"; a link of our scheme such as
  // quillet://authorize?x keeps its empty path, as the page expects.
  auto after_scheme = text.find("://");
  bool empty_path = false;
  if (after_scheme != std::string_view::npos) {
    auto rest = text.substr(after_scheme + 3);
    auto end = rest.find_first_of("/?#");
    empty_path = end == std::string_view::npos || rest[end] != '/';
  }
  if (empty_path && parsed.path == "/") parsed.path.clear();
  std::string out = parsed.scheme + "://";
  if (auto user = part(url.get(), CURLUPART_USER)) {
    out += *user;
    if (auto password = part(url.get(), CURLUPART_PASSWORD)) out += ":" + *password;
    out += "@";
  }
  if (parsed.host) out += *parsed.host;  // an IPv6 host comes with its brackets
  if (auto port = part(url.get(), CURLUPART_PORT)) out += ":" + *port;
  out += parsed.path;
  if (auto query = part(url.get(), CURLUPART_QUERY)) out += "?" + *query;
  if (auto fragment = part(url.get(), CURLUPART_FRAGMENT)) out += "#" + *fragment;
  parsed.text = std::move(out);
  return parsed;
}

bool SharedDeepLinks::offer(std::string link) {
  std::lock_guard lock(mutex_);
  if (ready_) return true;
  pending_ = std::move(link);
  return false;
}

std::optional<std::string> SharedDeepLinks::take() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  return std::exchange(pending_, std::nullopt);
}

void handle_deep_link(Shell& shell, SharedDeepLinks& links, std::string_view text,
                      const std::function<void()>& spawn_unlock_task) {
  // The link goes to the page as a JSON text, which only UTF-8 can become.
  if (!valid_utf8(text)) return;
  auto url = parse_url(text);
  if (!url || url->scheme != link_scheme) return;
  if (url->host && *url->host == "unlock") {
    // Neither raised, kept nor emitted: the unlock task reports itself.
    if (spawn_unlock_task) spawn_unlock_task();
    return;
  }
  if (shell.has_main_window()) shell.present_main_window();
  if (links.offer(url->text)) shell.emit("quillet-deeplink", nlohmann::json(url->text).dump());
}

void emit_unlock_use_password(Shell& shell) {
  shell.emit("unlock-use-password", "null");
  if (shell.has_main_window()) shell.present_main_window();
}

Outcome<std::optional<std::string>> deeplink_take(SharedDeepLinks& links) {
  return links.take();
}

bool is_app_origin(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  // Only the custom-scheme form: this shell serves no loopback form of the
  // page, and a loopback server must never get the page's command channel.
  if (url->scheme != app_scheme || url->host != "localhost") return false;
  if (url->path != "" && url->path != "/" && url->path != "/index.html") return false;
  return !url->has_user && !url->has_password && !url->has_port && !url->has_query &&
         !url->has_fragment;
}

bool is_apple_scheme(std::string_view scheme) {
  return scheme.find("apple") != std::string_view::npos;
}

std::vector<std::string> vfs_uri_schemes() {
  std::vector<std::string> out;
  GVfs* vfs = g_vfs_get_default();
  const gchar* const* schemes = vfs != nullptr ? g_vfs_get_supported_uri_schemes(vfs) : nullptr;
  for (; schemes != nullptr && *schemes != nullptr; ++schemes) out.emplace_back(*schemes);
  return out;
}

bool is_allowed_external_url(std::string_view text) {
  // Asked each time: GVfs backends can be installed while the program runs.
  return is_allowed_external_url(text, vfs_uri_schemes());
}

bool is_allowed_external_url(std::string_view text, std::span<const std::string> vfs_schemes) {
  if (text.size() > 2048) return false;
  for (std::size_t i = 0; i < text.size();) {
    // Text that is not UTF-8 is refused whole, like white space.
    char32_t c = next_code_point(text, i);
    if (c == malformed || is_control_or_space(c)) return false;
  }
  auto url = parse_url(text);
  if (!url) return false;
  const std::string& scheme = url->scheme;
  if (scheme == "https") return url->host.has_value();
  if (scheme == "http") return url->host == "127.0.0.1" || url->host == "localhost";
  if (std::ranges::find(refused_schemes, scheme) != refused_schemes.end()) return false;
  // Whatever the installed GVfs would open itself (ghelp:, ftpis:, ...).
  if (std::ranges::find(vfs_schemes, scheme) != vfs_schemes.end()) return false;
  if (scheme == link_scheme || scheme == app_scheme) return false;
  if (scheme.size() < 2 || scheme.size() > 64) return false;
  if (scheme[0] < 'a' || scheme[0] > 'z') return false;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  if (is_apple_scheme(scheme)) return false;
  return text.starts_with(scheme + "://");
}

}  // namespace desktop
