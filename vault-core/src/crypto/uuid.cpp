/*
 * Turns UUID text into a Uuid byte array and back, and makes random version 4 identifiers.
 * parse_uuid picks the form by length alone: 32 bare digits, 36 hyphenated, 38 in braces, or 45
 * after a "urn:uuid:" prefix in any case. It then passes the bare or hyphenated digit part to
 * read_digits. new_identifier draws random bytes, sets the version and variant bits and formats
 * them through uuid_text as lowercase hyphenated text.
 */
#include "vault_core/uuid.hpp"

#include "vault_core/secret.hpp"

namespace core {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The second argument must already be lowercase; only the first is folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// 32 hexadecimal digits, with hyphens exactly after digits 8, 12, 16 and 20
// when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
  Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Text indices 8, 13, 18 and 23 are the hyphen slots, so the hyphens fall after digits 8, 12,
    // 16 and 20.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Because out starts zeroed, the first digit of a pair ends in the high nibble: "a" then "5"
    // gives 0x0a, then 0xa5.
    out[digit / 2] = static_cast<unsigned char>(out[digit / 2] << 4 | v);
    ++digit;
  }
  // Catches a text whose length was not one of those parse_uuid checks.
  if (digit != 32) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return read_digits(text, false);
    case 36:
      return read_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return read_digits(text.substr(1, 36), true);
    case 45:
      if (!equals_ignoring_case(text.substr(0, kUrn.size()), kUrn)) return std::nullopt;
      return read_digits(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[uuid[i] >> 4]);
    out.push_back(kDigits[uuid[i] & 0x0f]);
  }
  return out;
}

std::string new_identifier() {
  Uuid bytes{};
  random_bytes(bytes);
  // Keeps the low nibble and forces the high nibble to 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and forces the top two to binary 10.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

}  // namespace core
