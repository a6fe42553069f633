// UUID texts: reading the four standard forms and minting new identifiers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Uuid = std::array<unsigned char, 16>;

// Reads a UUID in any of its standard forms: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, or that form after the
// RFC 4122 URN prefix "urn:uuid:"; prefix letters and digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
inline bool is_uuid_text(std::string_view text) {
  return parse_uuid(text).has_value();
}

// The lower-case hyphenated 36-character form.
std::string uuid_text(const Uuid& uuid);

// A new identifier: 16 random bytes with version 4 and the RFC 4122 variant,
// as lower-case hyphenated text. Vault ids and device ids are made this way.
std::string new_identifier();

}  // namespace core
