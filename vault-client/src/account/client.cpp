// The account client's origin check, its build and its request frame.
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "vault_client/account_client.hpp"
#include "vault_client/generic_json.hpp"

namespace account {

namespace {

// Wraps a service or local error code into the failed result that every request method here
// returns.
std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

// Lets the unique_ptr in with_origin release the libcurl URL handle on every return path,
// including the early failures.
struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// Owns a string that libcurl hands out and frees it with curl_free when it leaves scope, so
// url_part's early return does not leak it.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// One URL part in its parsed form, ASCII lower-cased; nothing when absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  CurlText value;
  // A failed get and a null text both count as the part being absent.
  if (curl_url_get(url, part, &value.text, 0) != CURLUE_OK || value.text == nullptr) {
    return std::nullopt;
  }
  std::string out(value.text);
  // Only 'A' to 'Z' are changed, so bytes above 127 pass through as they are; "LOCALHOST" becomes
  // "localhost" for the comparisons in with_origin.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The characters both escapers keep as they are; path_segment also keeps '~' and form_value also
// keeps '*'.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Writes one byte as '%' and two upper-case hex digits, high nibble first: '/' (0x2F) becomes
// "%2F".
void append_escaped(std::string& out, unsigned char c) {
  constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0f];
}

}  // namespace

// Escapes every byte except unreserved ones and '~', including '/', so an id such as "a/b" becomes
// "a%2Fb" and stays a single path segment; each byte of a multi-byte UTF-8 character is escaped
// separately.
std::string path_segment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const unsigned char c : value) {
    if (unreserved(c) || c == '~') {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

// Form encoding: a space becomes '+', '*' is kept and '~' is escaped, so "a b~" becomes "a+b%7E".
std::string form_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const unsigned char c : value) {
    if (unreserved(c) || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

Result<AccountClient> AccountClient::with_origin(std::string_view origin, Settings settings) {
  // libcurl receives the text as a C string and would stop at an embedded NUL, parsing a shorter
  // origin than the caller gave.
  if (origin.find('\0') != std::string_view::npos) return fail("invalid_origin");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail(network_error);
  const std::string text(origin);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so an unknown scheme reaches the check below
  // and is refused there.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("invalid_origin");
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  bool https_only = true;
  // Plain http is accepted only for the loopback names, compared after lower-casing and with IPv6
  // in brackets; any other host gives "https_required".
  if (scheme == "http") {
    const auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host || (*host != "localhost" && *host != "127.0.0.1" && *host != "[::1]")) {
      return fail("https_required");
    }
    https_only = false;
  } else if (scheme != "https") {
    return fail("invalid_origin");
  }
  // The caller's text, not the parsed form, less every trailing '/'.
  const std::size_t end = origin.find_last_not_of('/');
  return new_for_origin(std::string(origin.substr(0, end == std::string_view::npos ? 0 : end + 1)),
                        https_only, settings);
}

Result<AccountClient> AccountClient::new_for_origin(std::string origin, bool https_only,
                                                    Settings settings) {
  // There is no extra CA, and HTTPS is enforced on the transport except for an accepted loopback
  // http origin.
  auto transport = http::Transport::create(
      {.https_only = https_only, .connect_timeout = settings.connect_timeout, .extra_ca_pem = {}});
  if (!transport) return fail(network_error);
  return AccountClient(std::move(origin), settings, std::move(*transport));
}

Result<core::SecretBytes> AccountClient::request_bytes(Method method, std::string_view path,
                                                       const core::SecretText* token,
                                                       const record::Value* body,
                                                       std::size_t limit) const {
  // The deadline is fixed before the body is serialised, so serialising counts against
  // request_time.
  const auto deadline = std::chrono::steady_clock::now() + settings_.request_time;
  std::string url = origin_;
  url += "/api/";
  // The path is joined exactly as given, so callers must have escaped ids with path_segment or
  // form_value.
  url += path;
  core::SecretText body_text;
  if (body != nullptr) body_text = client::write_generic(*body);
  // The remaining time is rounded up to whole milliseconds and never goes below zero: 1.2 ms left
  // becomes 2 ms, and a passed deadline becomes 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  auto reply = transport_.exchange({.method = method,
                                    .url = std::move(url),
                                    .timeout = left,
                                    .token = token,
                                    .json_body = body != nullptr ? &body_text : nullptr,
                                    .limit = limit,
                                    .bodies = http::BodiesRead::every_status});
  if (!reply.completed) return fail(network_error);
  // Any 2xx reply returns its body unparsed; 200 and 204 are treated the same way.
  if (reply.status >= 200 && reply.status <= 299) return std::move(reply.body);
  // For other statuses, a JSON object whose "error" member is text supplies the code, so
  // {"error":"rate_limited"} fails with "rate_limited"; a non-JSON body or a missing or non-text
  // error gives request_failed.
  auto parsed = record::parse(reply.body.span());
  if (parsed && parsed->is_object()) {
    if (const record::Value* error = parsed->find("error"); error != nullptr && error->is_text()) {
      return fail(error->text_view());
    }
  }
  return fail(request_failed);
}

Result<bool> AccountClient::request_ok(Method method, std::string_view path,
                                       const core::SecretText* token,
                                       const record::Value* body) const {
  // Returns the service's ok flag as it stands, so a 2xx reply with ok false still succeeds here
  // and the caller decides what it means.
  auto reply = request_json<OkBody>(method, path, token, body, reply_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->ok;
}

Result<void> AccountClient::acknowledged(Method method, std::string_view path,
                                         const core::SecretText* token,
                                         const record::Value* body) const {
  auto ok = request_ok(method, path, token, body);
  if (!ok) return std::unexpected(std::move(ok.error()));
  // Success therefore needs both a 2xx reply and ok true.
  if (!*ok) return fail(request_failed);
  return {};
}

Result<record::Value> AccountClient::request_value(Method method, std::string_view path,
                                                   const core::SecretText* token,
                                                   const record::Value* body,
                                                   std::size_t limit) const {
  auto bytes = request_bytes(method, path, token, body, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto value = record::parse(bytes->span());
  // A 2xx reply that is not JSON is reported as network_error, not request_failed.
  if (!value) return fail(network_error);
  return std::move(*value);
}

Result<void> AccountClient::logout(const core::SecretText& token) const {
  return acknowledged(Method::post, "logout", &token, nullptr);
}

}  // namespace account
