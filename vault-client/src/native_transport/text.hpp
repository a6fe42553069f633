// Character rules of the link's records: counts of Unicode scalar values and
// White_Space trimming on UTF-8 in place, so secret texts are never copied.
#pragma once

#include <cstddef>
#include <string_view>

namespace native_transport::text {

// Well-formed UTF-8.
bool valid_utf8(std::string_view bytes) noexcept;
// Unicode scalar values; an ill-formed sequence counts as one.
std::size_t char_count(std::string_view utf8) noexcept;
// Empty, or nothing but characters with the White_Space property.
bool blank(std::string_view utf8) noexcept;
// The text without the White_Space characters at either end.
std::string_view trim(std::string_view utf8) noexcept;
// The first `count` characters.
std::string_view first_chars(std::string_view utf8, std::size_t count) noexcept;
// The ASCII letters lower-cased in place.
void ascii_lower(std::string& text) noexcept;

}  // namespace native_transport::text
