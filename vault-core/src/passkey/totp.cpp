#include "vault_core/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace totp {

namespace {

std::unexpected<std::string> invalid() {
  return std::unexpected(std::string(kInvalidSecret));
}

// Unicode work goes through ICU: its decoder reads an ill-formed sequence as
// one negative value covering the sequence's maximal subpart, which is what
// one U+FFFD replaces.
const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string_view trim_white_space(std::string_view s) {
  const auto size = static_cast<std::int32_t>(s.size());
  std::int32_t start = 0;
  // Stops at the first character that is not white space or at an ill-formed sequence, so bad
  // bytes are never trimmed.
  while (start < size) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes_of(s), next, size, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = size;
  while (end > start) {
    std::int32_t prev = end;
    UChar32 c;
    // U8_PREV is bounded by start, so the backward walk never steps into the part already trimmed
    // from the front.
    U8_PREV(bytes_of(s), start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Each ill-formed sequence becomes one U+FFFD.
core::SecretText utf8_lossy(std::string_view s) {
  core::SecretText out;
  // Only a size hint: a lone bad byte grows to three bytes of replacement.
  out.reserve(s.size() + s.size() / 2);
  const auto size = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < size;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes_of(s), i, size, c);
    // A well-formed sequence is copied byte for byte; an ill-formed one becomes the three-byte
    // UTF-8 form of U+FFFD.
    out.append(c >= 0
                   ? s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))
                   : std::string_view("\xEF\xBF\xBD"));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' is a space, "%XX" a byte, any other '%' stays; then read as UTF-8.
core::SecretText percent_decode(std::string_view s) {
  core::WipedString bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(std::string_view(bytes.data(), bytes.size()));
}

// RFC 4648 alphabet in either case; space, '-' and '=' skipped anywhere;
// left-over bits (fewer than 8) dropped. None for a bad character or no bytes.
std::optional<core::SecretBytes> base32_decode(std::string_view s) {
  core::SecretBytes out;
  out.reserve(s.size() * 5 / 8 + 1);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<std::uint32_t>(c - '2' + 26);
    } else if (c == ' ' || c == '-' || c == '=') {
      continue;
    } else {
      return std::nullopt;
    }
    // Example "MY": M=12 leaves 5 bits, then (12<<5)|24 = 408 with 10 bits, so 408>>2 = 102 is
    // emitted and 2 bits stay pending. The cast keeps only the top 8 pending bits.
    acc = ((acc << 5) | v) & 0x1FFF;  // at most 12 bits are ever pending
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
    }
  }
  // Also refuses input made only of skipped characters, or a single letter's 5 bits.
  if (out.empty()) return std::nullopt;
  return out;
}

// Decimal digits with an optional leading '+', within [lo, hi].
std::optional<std::uint64_t> bounded_number(std::string_view s, std::uint64_t lo,
                                            std::uint64_t hi) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > hi) return std::nullopt;  // also keeps the sum from overflowing
  }
  // Leading zeros are allowed, so "006" reads as 6.
  if (value < lo) return std::nullopt;
  return value;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(),
                                                [](char x, char y) { return ascii_lower(x) == y; });
}

std::expected<Totp, std::string> parse_uri(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return invalid();
  if (!equals_ignoring_case(rest.substr(0, slash), "totp"))
    return std::unexpected(std::string(kTotpOnly));
  rest.remove_prefix(slash + 1);

  const auto question = rest.find('?');
  // Without '?', substr with npos makes the whole remainder the label and the query empty.
  std::string_view label = rest.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);

  Totp t;
  bool have_secret = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty parts from "&&" or a trailing '&' are skipped.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string key(part.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
    // A key without '=' gets an empty value, which then fails for the known keys.
    std::string_view raw = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);

    // A repeated key overwrites the earlier value.
    if (key == "secret") {
      // Percent-decoded before base32, so an escaped alphabet character still counts.
      auto secret = base32_decode(percent_decode(raw).view());
      if (!secret) return invalid();
      t.secret = std::move(*secret);
      have_secret = true;
    } else if (key == "algorithm") {
      core::SecretText value = percent_decode(raw);
      std::string name(value.view());
      std::transform(name.begin(), name.end(), name.begin(), ascii_upper);
      if (name == "SHA1") {
        t.algorithm = Algorithm::sha1;
      } else if (name == "SHA256") {
        t.algorithm = Algorithm::sha256;
      } else if (name == "SHA512") {
        t.algorithm = Algorithm::sha512;
      } else {
        return invalid();
      }
    } else if (key == "digits") {
      auto digits = bounded_number(percent_decode(raw).view(), kMinDigits, kMaxDigits);
      if (!digits) return invalid();
      t.digits = static_cast<std::uint32_t>(*digits);
    } else if (key == "period") {
      auto period = bounded_number(percent_decode(raw).view(), kMinPeriod, kMaxPeriod);
      if (!period) return invalid();
      t.period = *period;
    }
  }
  // The label is decoded only after every query key has been checked.
  if (!have_secret) return invalid();
  t.label = percent_decode(label);
  return t;
}

const EVP_MD* digest_of(Algorithm a) {
  switch (a) {
    case Algorithm::sha256:
      return EVP_sha256();
    case Algorithm::sha512:
      return EVP_sha512();
    case Algorithm::sha1:
      break;
  }
  // Algorithm::sha1 and any value outside the listed cases fall back to SHA-1.
  return EVP_sha1();
}

}  // namespace

std::expected<Totp, std::string> Totp::parse(std::string_view text) {
  text = trim_white_space(text);
  // The length limit applies to the trimmed text.
  if (text.empty() || text.size() > kMaxTextBytes) return invalid();
  constexpr std::string_view kPrefix = "otpauth://";
  constexpr std::string_view kPrefixUpper = "OTPAUTH://";
  // The prefix matches only all-lowercase or all-uppercase; the URI path skips the
  // kMinBareSecretBytes minimum that bare text must meet.
  if (text.starts_with(kPrefix) || text.starts_with(kPrefixUpper))
    return parse_uri(text.substr(kPrefix.size()));

  auto secret = base32_decode(text);
  if (!secret || secret->size() < kMinBareSecretBytes) return invalid();
  Totp t;
  t.secret = std::move(*secret);
  return t;
}

Code Totp::code_at(std::uint64_t unix_seconds) const {
  // A Totp that parse() made has period >= 15 and 6..=8 digits; the guards
  // only keep a hand-built one from dividing by zero.
  const std::uint64_t step = std::max<std::uint64_t>(period, 1);
  // Capping at 9 digits keeps the modulus at most 10^9, within std::uint32_t.
  const std::uint32_t width = std::clamp<std::uint32_t>(digits, 1, 9);
  const std::uint64_t counter = unix_seconds / step;

  std::array<unsigned char, 8> message;
  // The counter goes in as 8 big-endian bytes. With period 30 and t = 59, the counter is 1 and
  // remaining is 1.
  for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned int mac_len = 0;
  // The library wants a key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const unsigned char* key = secret.empty() ? &kNoKey : secret.data();
  if (HMAC(digest_of(algorithm), key, static_cast<int>(secret.size()), message.data(),
           message.size(), mac.data(), &mac_len) == nullptr ||
      mac_len < 20) {
    std::abort();  // only an allocation failure inside the library gets here
  }
  // The low nibble of the last byte picks an offset from 0 to 15.
  const unsigned offset = mac[mac_len - 1] & 0x0F;
  // Masking the top bit leaves a 31-bit number.
  std::uint32_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                         (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                         static_cast<std::uint32_t>(mac[offset + 3]);
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < width; ++i) modulus *= 10;
  // For example, 1284755224 with 6 digits becomes 755224.
  number %= modulus;

  Code out;
  out.code.resize(width);
  // Filled from the right, so leading zeros stay: 42 at width 6 gives "000042".
  for (std::uint32_t i = width; i-- > 0;) {
    out.code.data()[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  // The HMAC output is wiped once the code has been taken from it.
  core::wipe(mac.data(), mac.size());
  out.period = step;
  // period * (counter + 1) - t, written so it cannot overflow near 2^64.
  out.remaining = step - unix_seconds % step;
  return out;
}

Code Totp::code_now() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before the epoch is treated as time 0.
  return code_at(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

}  // namespace totp
