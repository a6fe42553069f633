// Text helpers of the importers and exporters: Unicode White_Space trimming,
// code-point counts and UTF-8 checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vault_core/secret.hpp"

namespace migrate::text {

// Characters with the Unicode White_Space property removed at both ends.
std::string_view trim(std::string_view s);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count);

// Number of characters (code points) of valid UTF-8 text.
std::size_t char_count(std::string_view s);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view s);
core::WipedString ascii_lower_wiped(std::string_view s);

// The text decoded as UTF-8 with every invalid sequence replaced by U+FFFD
// (wiped when released: it may be the head of a file of secrets).
core::WipedString lossy_utf8(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(core::SecretText& out, char32_t c);

inline core::SecretText secret(std::string_view s) {
  return core::SecretText(s);
}

}  // namespace migrate::text
