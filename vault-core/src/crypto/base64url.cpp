/*
 * Converts between bytes and unpadded URL-safe base64 through libsodium. The secret variant writes
 * into a SecretText and decoding writes into SecretBytes. Decoding checks the length and the
 * alphabet itself before libsodium sees the text.
 */
#include "vault_core/base64url.hpp"

#include <sodium.h>

#include "sodium_ready.hpp"
namespace core {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

bool is_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string base64url_encode(std::span<const unsigned char> bytes) {
  detail::sodium_ready();
  // sodium_base64_ENCODED_LEN counts the zero terminator that sodium_bin2base64 writes, so the
  // string is one byte too long until the resize below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

SecretText base64url_encode_secret(std::span<const unsigned char> bytes) {
  detail::sodium_ready();
  SecretText out;
  out.resize(sodium_base64_ENCODED_LEN(bytes.size(), kVariant));
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);
  return out;
}

// A length one more than a multiple of 4 leaves a lone 6-bit group, which cannot form a byte, so
// such text is refused before any character is looked at.
Result<SecretBytes> base64url_decode(std::string_view text) {
  // libsodium already refuses characters outside the alphabet and non-zero
  // left-over bits; these checks make the rules explicit and independent of
  // its version.
  if (text.size() % 4 == 1) return fail(Error::invalid_encoding);
  for (const char c : text)
    if (!is_alphabet(static_cast<unsigned char>(c))) return fail(Error::invalid_encoding);

  detail::sodium_ready();
  // Each full group of 4 characters gives 3 bytes, and a trailing 2 or 3 characters give 1 or 2
  // more, so size/4*3+2 always fits. For example, 6 characters allocate 5 bytes, decode to 4, and
  // the resize trims to 4.
  auto out = SecretBytes::for_overwrite(text.size() / 4 * 3 + 2);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        kVariant) != 0)
    return fail(Error::invalid_encoding);
  out.resize(length);
  return out;
}

}  // namespace core
