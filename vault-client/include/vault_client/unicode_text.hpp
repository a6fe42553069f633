// Unicode helpers on UTF-8 in place, so item fields and typed names never
// leave zeroing memory: well-formedness, code-point counts, White_Space
// trimming and the full lower-case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vault_core/secret.hpp"

namespace client::text {

// Well-formed UTF-8.
bool valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Unicode scalar values (code points); an ill-formed sequence counts as one.
std::size_t code_points(std::string_view utf8);
// Nothing but characters with the White_Space property (or empty).
bool blank(std::string_view utf8);
// The text with characters of the White_Space property removed at both ends.
std::string_view trim_white_space(std::string_view utf8);
// Full Unicode lower-case mapping (root locale), into zeroing memory.
core::SecretText lower(std::string_view utf8);

}  // namespace client::text
