// The account's Secret Key: 16 random bytes, shown to the user as
// "PM-" and 26 Crockford base32 characters in five dash-separated groups, and
// read back forgivingly from whatever the user typed or pasted.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "vault_core/error.hpp"
#include "vault_core/secret.hpp"

namespace account {

class SecretKey {
 public:
  static constexpr std::size_t size = 16;

  // The 33-character text form, e.g. "PM-ABCDEF-GHJKM-NPQRS-TVWXY-Z0123".
  // Bytes other than 16 are not a Secret Key; callers only pass 16.
  static core::SecretText display(std::span<const unsigned char> bytes);

  // Reads a typed key: look-alike and full-width characters are mapped,
  // spaces, tabs, line breaks and dashes dropped, letters upper-cased, an
  // optional "PM" prefix taken off. Fails with "invalid_secret_key".
  static core::Result<SecretKey> parse(std::string_view text);

  std::span<const unsigned char> bytes() const noexcept { return bytes_.span(); }

 private:
  explicit SecretKey(core::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  core::SecretBytes bytes_;
};

}  // namespace account
