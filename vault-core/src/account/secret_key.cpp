/*
 * Writes a 16-byte secret key as Crockford base32 text and reads it back. display packs the bytes
 * five bits at a time into 26 symbols, after "PM-" and with dashes between groups. parse first
 * cleans the text: it maps look-alike characters, drops separators and upper-cases letters. It
 * then accepts the key with or without the PM prefix and unpacks five bits per symbol back into
 * bytes.
 */
#include "vault_core/secret_key.hpp"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "account_internal.hpp"

namespace account {

namespace {

// 32 symbols, leaving out I, L, O and U; each symbol carries five bits.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kChars = 26;  // ceil(128 / 5)

// Crockford value of an upper-case ASCII character; I and L read as 1, O as 0.
int decode_char(char c) {
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  const auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The look-alikes a copied or full-width-typed key arrives with.
char32_t map_lookalike(char32_t c) {
  switch (c) {
    case 0x00A0:
    case 0x3000:
      return U' ';
    case 0x2013:
    case 0x2014:
    case 0x2212:
    case 0xFF0D:
      return U'-';
    default:
      break;
  }
  if (c >= 0xFF10 && c <= 0xFF19) return U'0' + (c - 0xFF10);
  if (c >= 0xFF21 && c <= 0xFF3A) return U'A' + (c - 0xFF21);
  if (c >= 0xFF41 && c <= 0xFF5A) return U'a' + (c - 0xFF41);
  return c;
}

}  // namespace

core::SecretText SecretKey::display(std::span<const unsigned char> bytes) {
  core::SecretText out;
  out.reserve(3 + kChars + 4);
  out.append("PM-");
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t written = 0;
  auto put = [&](unsigned value) {
    // Dashes go before symbols 6, 11, 16 and 21, giving groups of 6-5-5-5-5:
    // PM-XXXXXX-XXXXX-XXXXX-XXXXX-XXXXX, 33 characters for 16 bytes.
    if (written == 6 || written == 11 || written == 16 || written == 21) out.push_back('-');
    out.push_back(kAlphabet[value & 31]);
    ++written;
  };
  for (const unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      put(acc >> bits);
    }
    // Masking keeps at most four pending bits between bytes, so acc never holds more than 12 bits.
    acc &= (1u << bits) - 1;
  }
  // 16 bytes are 128 bits. 25 symbols use 125 of them, and the last 3 bits are shifted left by 2
  // to fill the 26th symbol.
  if (bits > 0) put(acc << (5 - bits));
  core::wipe(&acc, sizeof acc);
  return out;
}

core::Result<SecretKey> SecretKey::parse(std::string_view text) {
  // Only ASCII survives as a key character, so anything else already decides
  // the outcome; it is kept as a marker so the length rule still applies.
  if (text.size() > static_cast<std::size_t>(INT32_MAX))
    return internal::fail(core::Error::invalid_secret_key);
  core::SecretBytes cleaned;
  cleaned.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for ill-formed UTF-8, and that rejects the whole key.
    if (c < 0) return internal::fail(core::Error::invalid_secret_key);
    const char32_t mapped = map_lookalike(static_cast<char32_t>(c));
    if (mapped == U'\t' || mapped == U'\n' || mapped == U'\r' || mapped == U' ' || mapped == U'-')
      continue;
    if (mapped >= 0x80) return internal::fail(core::Error::invalid_secret_key);
    char ascii = static_cast<char>(mapped);
    if (ascii >= 'a' && ascii <= 'z') ascii = static_cast<char>(ascii - 'a' + 'A');
    cleaned.push_back(static_cast<unsigned char>(ascii));
  }

  std::string_view key = cleaned.view();
  // After cleaning, only two lengths pass: 28 characters starting with PM, or exactly 26. So
  // pasted text with or without the printed prefix both parse.
  if (key.size() == kChars + 2 && key.starts_with("PM")) {
    key.remove_prefix(2);
  } else if (key.size() != kChars) {
    return internal::fail(core::Error::invalid_secret_key);
  }

  core::SecretBytes bytes(size);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (const char c : key) {
    const int value = decode_char(c);
    if (value < 0) {
      core::wipe(&acc, sizeof acc);
      return internal::fail(core::Error::invalid_secret_key);
    }
    // This reverses the packing in display. A byte is taken whenever eight bits are pending, so 26
    // symbols give 16 bytes with two bits left over.
    acc = (acc << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // The last character's two low bits fall off here, unused and untested.
      if (out < size) bytes[out++] = static_cast<unsigned char>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  core::wipe(&acc, sizeof acc);
  return SecretKey(std::move(bytes));
}

}  // namespace account
