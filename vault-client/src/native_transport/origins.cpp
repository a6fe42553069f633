// Origins, sites and relying parties of link targets: URL parsing through
// libcurl (IDNA through libidn2), registrable domains through libpsl. IP
// hosts are decided before any public-suffix lookup, so an address never
// looks like a domain under an unknown top-level label.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>
#include <libpsl.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "text.hpp"
#include "vault_client/link_query.hpp"
#include "vault_client/url_hosts.hpp"
#include "vault_core/passkey.hpp"
#include "vault_core/uuid.hpp"

namespace browser_fill {
namespace {

using Refusal = std::unexpected<std::string>;
Refusal refuse() {
  return Refusal(std::string(target_refusal));
}

// Lets a std::unique_ptr own a CURLU handle, so every return from parse_url frees it with
// curl_url_cleanup.
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

bool is_ascii(std::string_view s) noexcept {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A parsed URL's scheme and host, the host in lower-case ASCII (punycode for
// internationalised names). libcurl's own conversion depends on the
// process's locale, so names go through libidn2 directly.
struct ParsedUrl {
  Url handle;
  std::string scheme;
  std::string host;
};

// flags 0 admits only schemes this libcurl supports, while CURLU_NON_SUPPORT_SCHEME admits any.
// The host must be non-empty. A non-ASCII host goes through NFC input normalisation and
// non-transitional IDNA rules, and a failed conversion gives none.
std::optional<ParsedUrl> parse_url(std::string_view text, unsigned int flags) {
  Url url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  if (!is_ascii(*host)) {
    char* converted = nullptr;
    if (idn2_to_ascii_8z(host->c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) !=
        IDN2_OK)
      return std::nullopt;
    *host = converted;
    idn2_free(converted);
  }
  native_transport::text::ascii_lower(*host);
  native_transport::text::ascii_lower(*scheme);
  return ParsedUrl{std::move(url), std::move(*scheme), std::move(*host)};
}

// Control characters, white space and the backslash, which URL parsers
// strip or reinterpret rather than refuse.
bool forbidden_char(UChar32 c) noexcept {
  if (c < 0) return true;  // not UTF-8
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == '\\') return true;
  switch (c) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes UTF-8 one code point at a time. An ill-formed sequence decodes to a negative value,
// which forbidden_char refuses like any listed character.
bool plain_text(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (forbidden_char(c)) return false;
  }
  return true;
}

// An IP host as curl writes it (IPv6 in brackets): family and address bytes.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Address&) const = default;
};

std::optional<Address> ip_address(std::string_view host) {
  Address a;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.family = AF_INET6;
    return a;
  }
  const std::string owned(host);
  if (::inet_pton(AF_INET, owned.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.family = AF_INET;
  return a;
}

// A function-local static, so it is loaded once even across threads. psl_latest(nullptr) takes the
// newest list found on the system, with libpsl's built-in list as fallback. The result can still
// be null, which registrable_domain treats as no domain.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

// The public suffix plus one label, or none for a suffix itself.
std::optional<std::string_view> registrable_domain(const std::string& host) {
  const psl_ctx_t* list = suffix_list();
  if (list == nullptr) return std::nullopt;
  const char* domain = psl_registrable_domain(list, host.c_str());
  if (domain == nullptr) return std::nullopt;
  return std::string_view(domain);  // points into host
}

}  // namespace

std::expected<std::string, std::string> parse_origin(std::string_view text) {
  if (text.empty() || text.size() > 4096 || !plain_text(text)) return refuse();
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return refuse();
  const std::string_view rest = text.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse();

  auto url = parse_url(text, 0);
  if (!url || url->scheme != "https") return refuse();
  if (url_part(url->handle.get(), CURLUPART_USER) ||
      url_part(url->handle.get(), CURLUPART_PASSWORD))
    return refuse();
  std::string origin = "https://" + url->host;
  if (auto port = url_part(url->handle.get(), CURLUPART_PORT); port && *port != "443")
    origin += ":" + *port;
  return origin;
}

bool same_site(std::string_view a, std::string_view b) {
  const auto first = parse_url(a, CURLU_NON_SUPPORT_SCHEME);
  const auto second = parse_url(b, CURLU_NON_SUPPORT_SCHEME);
  if (!first || !second) return false;
  const auto ip_a = ip_address(first->host);
  const auto ip_b = ip_address(second->host);
  if (ip_a || ip_b) return ip_a && ip_b && *ip_a == *ip_b;
  const auto domain_a = registrable_domain(first->host);
  const auto domain_b = registrable_domain(second->host);
  if (domain_a && domain_b) return *domain_a == *domain_b;
  return first->host == second->host;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = parse_url(url, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return std::nullopt;
  return std::move(parsed->host);
}

// Returns the address in inet_ntop's form, so "[0:0:0:0:0:0:0:1]" becomes "[::1]"; a host that is
// not an address gives none.
std::optional<std::string> ip_host_text(std::string_view host) {
  const auto address = ip_address(host);
  if (!address) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(address->family, address->bytes.data(), text, sizeof text) == nullptr)
    return std::nullopt;
  if (address->family == AF_INET) return std::string(text);
  return "[" + std::string(text) + "]";
}

std::optional<std::string> registrable_domain_of(std::string_view host) {
  const std::string owned(host);
  const auto domain = registrable_domain(owned);
  if (!domain) return std::nullopt;
  return std::string(*domain);
}

// Refuses the default Uuid value, and any spelling other than the one uuid_text writes, so only
// text that round-trips passes.
bool is_canonical_uuid(std::string_view text) {
  const auto uuid = core::parse_uuid(text);
  if (!uuid || *uuid == core::Uuid{}) return false;
  return core::uuid_text(*uuid) == text;
}

std::expected<void, std::string> BrowserTarget::validate() const {
  if (format != 1 || tab_id > INT32_MAX || frame_id > INT32_MAX) return refuse();
  if (!is_canonical_uuid(document_id) || !is_canonical_uuid(request_id)) return refuse();
  for (const std::string* origin : {&top_origin, &frame_origin}) {
    auto parsed = parse_origin(*origin);
    if (!parsed || *parsed != *origin) return refuse();
  }
  if (action_origin != frame_origin) return refuse();
  if (frame_id == 0 ? frame_origin != top_origin : !same_site(top_origin, frame_origin))
    return refuse();
  return {};
}

}  // namespace browser_fill

namespace native_transport {

bool rp_id_matches_target(std::string_view top_origin, std::string_view rp_id) {
  if (!passkey::valid_rp_id(rp_id)) return false;
  constexpr std::string_view prefix = "https://";
  if (!top_origin.starts_with(prefix)) return false;
  const std::string_view rest = top_origin.substr(prefix.size());
  const std::string host(rest.substr(0, rest.find(':')));
  if (host == rp_id) return true;
  // A suffix of an address is no domain of it.
  if (browser_fill::ip_address(host)) return false;
  if (host.size() <= rp_id.size() + 1 || !host.ends_with(rp_id) ||
      host[host.size() - rp_id.size() - 1] != '.')
    return false;
  // The rp id must itself have a registrable domain, so a public suffix such as com never matches.
  return browser_fill::registrable_domain(std::string(rp_id)).has_value();
}

}  // namespace native_transport
