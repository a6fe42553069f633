/*
 * Detects an import file's format from its name and first bytes, hands the bytes to that format's
 * reader, and post-processes the records. import is the entry point: it runs detect, then
 * import_as, which stamps the time from the clock, reads the entries, enforces max_items, fills in
 * missing titles and drops empty logins. Running out of memory anywhere on that path becomes the
 * format's unreadable message. login_record, append_note_lines and skip_text are helpers the
 * readers use to build records, notes and skip notices.
 */
#include "vault_client/migrate.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>

#include "readers.hpp"
#include "text.hpp"

namespace migrate {
namespace {

constexpr std::string_view unknown_xml = "不认识这个 XML 文件；支持 KeePass 2.x 导出的 XML。";
constexpr std::string_view unknown_file =
    "不认识这个文件。支持 Bitwarden JSON/CSV、KeePass XML/CSV、1Password CSV/1PUX。";
constexpr std::string_view untitled = "未命名条目";

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Only the first line is examined, lower-cased, and the order of the tests settles overlaps. For
// example, this program's own CSV header "Title,Url,Username,Password,OTPAuth,..." misses the
// first three tests and matches "otpauth", giving onepassword_csv. When nothing matches, known is
// false and the returned format means nothing.
ImportFormat detect_csv_header(std::string_view head, bool& known) {
  known = true;
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const core::WipedString lower = text::ascii_lower_wiped(line);
  if (contains(lower, "login_username") || contains(lower, "login_uri"))
    return ImportFormat::bitwarden_csv;
  // A group column that is quoted, or that is the first column, marks keepass_csv.
  if (contains(lower, "\"group\"") || lower.starts_with("group,")) return ImportFormat::keepass_csv;
  if (contains(lower, "totp") && contains(lower, "username") && contains(lower, "title") &&
      contains(lower, "group"))
    return ImportFormat::keepass_csv;
  if (contains(lower, "otpauth")) return ImportFormat::onepassword_csv;
  if (contains(lower, "title") && contains(lower, "url") && contains(lower, "username") &&
      contains(lower, "password"))
    return ImportFormat::onepassword_csv;
  known = false;
  return ImportFormat::bitwarden_json;
}

// The host of an absolute URL as the WHATWG serialiser would give it for the
// common cases: special schemes have their ASCII host lower-cased and IDNs in
// punycode; IPv6 hosts keep their brackets.
std::optional<std::string> url_host(std::string_view url) {
  // libcurl parses the URL, and CURLU_NON_SUPPORT_SCHEME lets schemes curl does not handle still
  // parse. The copy exists because curl_url_set needs a NUL-terminated string.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const core::WipedString owned(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const std::string scheme_text = scheme;
  curl_free(scheme);
  const bool special = scheme_text == "http" || scheme_text == "https" || scheme_text == "ftp" ||
                       scheme_text == "ws" || scheme_text == "wss";
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::string out = host;
  curl_free(host);
  // Any parse failure or an empty host gives nullopt, and fallback_title then uses the URL itself.
  if (out.empty()) return std::nullopt;
  // Hosts under non-special schemes are returned as curl gives them, case included.
  if (!special) return out;
  const bool ascii = std::all_of(out.begin(), out.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return text::ascii_lower(out);
  // A host that has no punycode form does not parse.
  char* converted = nullptr;
  // Non-ASCII hosts are converted by libidn2 with NFC input and nontransitional processing, then
  // lower-cased. An ASCII host such as "Example.COM" skips this step and becomes "example.com".
  if (idn2_to_ascii_8z(out.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
    return std::nullopt;
  out = text::ascii_lower(converted);
  idn2_free(converted);
  return out;
}

}  // namespace

std::string_view display_name(ImportFormat format) {
  switch (format) {
    case ImportFormat::bitwarden_json:
      return "Bitwarden JSON";
    case ImportFormat::bitwarden_csv:
      return "Bitwarden CSV";
    case ImportFormat::keepass_xml:
      return "KeePass XML";
    case ImportFormat::keepass_csv:
      return "KeePass CSV";
    case ImportFormat::onepassword_csv:
      return "1Password CSV";
    case ImportFormat::onepassword_1pux:
      return "1Password 1PUX";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::expected<ImportFormat, std::string> detect(std::string_view file_name,
                                                std::span<const unsigned char> bytes) {
  // Size is checked before anything else, so detection never scans an empty or oversized buffer.
  if (bytes.empty() || bytes.size() > max_file_bytes)
    return std::unexpected(std::string(empty_or_too_large_text));
  const std::string name = text::ascii_lower(file_name);
  // The suffix check is case-insensitive, and a file that starts with those four bytes is also
  // taken as 1pux without the suffix.
  if (name.size() >= 5 && name.ends_with(".1pux")) return ImportFormat::onepassword_1pux;
  if (bytes.size() >= 4 && bytes[0] == 0x50 && bytes[1] == 0x4B && bytes[2] == 0x03 &&
      bytes[3] == 0x04)
    return ImportFormat::onepassword_1pux;

  // Only the first detect_bytes bytes are looked at, so the XML markers below must appear within
  // that prefix.
  const std::size_t n = bytes.size() < detect_bytes ? bytes.size() : detect_bytes;
  const core::WipedString decoded =
      text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  std::string_view rest = decoded;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  const std::string_view without_bom = rest;
  const std::string_view trimmed = text::trim(rest);
  // The head keeps its trailing white space: only leading white space goes.
  const std::string_view head = rest.substr(
      static_cast<std::size_t>(trimmed.empty() ? rest.size() : trimmed.data() - rest.data()));

  // The content decides. A leading < means XML, which must contain KeePassFile or <Entry within
  // the scanned part; a leading { means JSON; anything else needs a recognised CSV header line.
  if (head.starts_with('<')) {
    if (contains(without_bom, "KeePassFile") || contains(without_bom, "<Entry"))
      return ImportFormat::keepass_xml;
    return std::unexpected(std::string(unknown_xml));
  }
  if (head.starts_with('{')) return ImportFormat::bitwarden_json;
  bool known = false;
  const ImportFormat csv = detect_csv_header(head, known);
  if (!known) return std::unexpected(std::string(unknown_file));
  return csv;
}

std::expected<Entries, std::string> read_entries(ImportFormat format,
                                                 std::span<const unsigned char> bytes,
                                                 std::string_view now) {
  switch (format) {
    case ImportFormat::bitwarden_json:
      return readers::bitwarden_json(bytes, now);
    case ImportFormat::keepass_xml:
      return readers::keepass_xml(bytes, now);
    case ImportFormat::onepassword_1pux:
      return readers::onepux(bytes, now);
    case ImportFormat::bitwarden_csv:
    case ImportFormat::keepass_csv:
    case ImportFormat::onepassword_csv:
      break;
  }
  return readers::csv(format, bytes, now);
}

namespace {

// The sentence for a file its reader could not take in.
std::string unreadable(ImportFormat format) {
  switch (format) {
    case ImportFormat::bitwarden_json:
      return "Bitwarden JSON 无法解析。";
    case ImportFormat::keepass_xml:
      return "KeePass XML 无法解析。";
    case ImportFormat::onepassword_1pux:
      return "1PUX 的 export.data 无法解析。";
    case ImportFormat::bitwarden_csv:
    case ImportFormat::keepass_csv:
    case ImportFormat::onepassword_csv:
      break;
  }
  return "CSV 无法解析。";
}

std::expected<ImportResult, std::string> import_as(ImportFormat format,
                                                   std::span<const unsigned char> bytes,
                                                   const platform::Clock& clock) {
  // The timestamp is taken once per import, so every record built with login_record or note_record
  // during this read gets the same updated_at.
  const std::string now = utc_timestamp(clock.wall_now());
  auto entries = read_entries(format, bytes, now);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // An import over the limit is refused as a whole rather than cut short; this also covers the
  // partial result the KeePass reader returns on LimitReached.
  if (entries->items.size() > max_items)
    return std::unexpected("条目超过 " + std::to_string(max_items) + " 条，未开始导入。");

  ImportResult result;
  result.format = format;
  result.skipped = std::move(entries->skipped);
  result.items.reserve(entries->items.size());
  for (AccountRecord& record : entries->items) {
    fallback_title(record);
    // A login with nothing besides its title is dropped; records of other kinds are always kept.
    const bool empty_login = record.kind == "login" && record.username.empty() &&
                             record.password.empty() && record.url.empty() &&
                             record.notes.empty() && record.extra.empty();
    if (!empty_login) result.items.push_back(std::move(record));
  }
  return result;
}

}  // namespace

std::expected<ImportResult, std::string> import(std::string_view file_name,
                                                std::span<const unsigned char> bytes,
                                                const platform::Clock& clock) {
  auto format = detect(file_name, bytes);
  if (!format) return std::unexpected(std::move(format.error()));
  // The readers stay within a small multiple of the file, yet a file may still
  // ask for more memory than the machine has: it is then unreadable, and the
  // program goes on.
  try {
    return import_as(*format, bytes, clock);
  } catch (const std::bad_alloc&) {
    return std::unexpected(unreadable(*format));
  } catch (const std::length_error&) {
    return std::unexpected(unreadable(*format));
  }
}

// Times before the epoch are clamped to it, and the milliseconds are always written as .000.
std::string utc_timestamp(platform::WallTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const std::time_t t = seconds < 0 ? 0 : static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Title, username, URL and TOTP are trimmed, but password and notes are copied byte for byte, so
// their leading or trailing spaces survive. A blank TOTP adds no extra at all.
AccountRecord login_record(std::string_view title, std::string_view username,
                           std::string_view password, std::string_view url, std::string_view notes,
                           std::string_view totp, std::string_view now) {
  AccountRecord r;
  r.kind = core::SecretText("login");
  r.title = core::SecretText(text::trim(title));
  r.username = core::SecretText(text::trim(username));
  r.password = core::SecretText(password);
  r.url = core::SecretText(text::trim(url));
  r.notes = core::SecretText(notes);
  const std::string_view secret = text::trim(totp);
  if (!secret.empty()) r.extra.emplace("totp", core::SecretText(secret));
  r.updated_at = core::SecretText(now);
  return r;
}

// The text goes into the "body" extra unchanged, which is where note_text in the export reads a
// note from.
AccountRecord note_record(std::string_view title, std::string_view text, std::string_view now) {
  AccountRecord r;
  r.kind = core::SecretText("secure_note");
  r.title = core::SecretText(text::trim(title));
  r.extra.emplace("body", core::SecretText(text));
  r.updated_at = core::SecretText(now);
  return r;
}

void fallback_title(AccountRecord& record) {
  if (record.title.empty()) {
    if (!record.url.empty()) {
      const auto host = url_host(record.url.view());
      record.title = core::SecretText(host ? std::string_view(*host) : record.url.view());
    } else if (!record.username.empty()) {
      record.title = record.username.clone();
    } else {
      record.title = core::SecretText(untitled);
    }
  }
  if (text::char_count(record.title.view()) > max_title_chars)
    record.title = core::SecretText(text::first_chars(record.title.view(), max_title_chars));
}

// Lines are joined by newlines and placed after the existing notes with one newline between them;
// e.g. notes "a" with lines "k: v" and "x: y" gives "a\nk: v\nx: y". With no lines, the notes are
// left untouched.
void append_note_lines(core::SecretText& notes, std::span<const core::SecretText> lines) {
  if (lines.empty()) return;
  if (!notes.empty()) notes.push_back('\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) notes.push_back('\n');
    notes.append(lines[i].view());
  }
}

namespace readers {

// Wraps the title in a fixed pair of brackets and appends the reason directly after them, with no
// separator.
core::SecretText skip_text(std::string_view title, std::string_view reason) {
  core::SecretText out("「");
  out.append(title);
  out.append("」");
  out.append(reason);
  return out;
}

}  // namespace readers
}  // namespace migrate
