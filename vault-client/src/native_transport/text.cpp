/*
 * Walks UTF-8 with ICU's U8_NEXT, which yields a negative code point for each ill-formed sequence,
 * and builds validation, counting, whitespace tests, trimming and prefix cutting on that single
 * walk. Trimming and prefix cutting return views into the caller's bytes rather than new strings,
 * while ascii_lower edits the given string in place.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <string>

namespace native_transport::text {
namespace {

// Calls f(code point) for each character until it returns false; returns the
// byte offset reached.
template <class F>
std::size_t each_char(std::string_view utf8, F&& f) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Returns the offset where the refused character starts, so that character is left out of the
    // reached length.
    if (!f(c)) return static_cast<std::size_t>(start);
  }
  return utf8.size();
}

}  // namespace

bool valid_utf8(std::string_view bytes) noexcept {
  // U8_NEXT gives a negative value for an ill-formed sequence, and stopping there leaves the
  // offset short of the size.
  return each_char(bytes, [](UChar32 c) { return c >= 0; }) == bytes.size();
}

std::size_t char_count(std::string_view utf8) noexcept {
  std::size_t count = 0;
  // The comma operator counts and still returns true, so the walk never stops early.
  each_char(utf8, [&](UChar32) { return ++count, true; });
  return count;
}

bool blank(std::string_view utf8) noexcept {
  return each_char(utf8, [](UChar32 c) {
           return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
         }) == utf8.size();
}

std::string_view trim(std::string_view utf8) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  std::optional<std::int32_t> first;
  std::int32_t end = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Whitespace is skipped without moving end, so trailing whitespace falls outside the span;
    // ill-formed bytes count as content.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    if (!first) first = start;
    end = i;
  }
  // Empty or all-whitespace input gives an empty view.
  if (!first) return {};
  return utf8.substr(static_cast<std::size_t>(*first), static_cast<std::size_t>(end - *first));
}

std::string_view first_chars(std::string_view utf8, std::size_t count) noexcept {
  std::size_t seen = 0;
  // The callback refuses the character at index count, so the cut lands at its start. For "héllo"
  // and count 2 the offset is 3, which includes both bytes of é.
  return utf8.substr(0, each_char(utf8, [&](UChar32) { return seen++ < count; }));
}

void ascii_lower(std::string& text) noexcept {
  // Bytes outside A-Z, including every byte of a multibyte UTF-8 character, stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace native_transport::text
