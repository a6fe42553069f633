/*
 * UTF-8 helpers built on ICU's iteration macros: trimming Unicode white space, checking validity,
 * repairing ill-formed input, counting code points, testing blankness and lower-casing. Each
 * helper walks the bytes with `U8_NEXT` or `U8_PREV`, which report an ill-formed sequence as a
 * negative code point. The helpers treat that signal differently: trimming stops, validity and
 * blankness fail, lossy repair substitutes, and counting simply counts it.
 */
#include "text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace client::text {

// Trimming stops at the first ill-formed sequence from either end. The result is a view into
// `utf8`, valid only as long as the input.
std::string_view trim_white_space(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // The backward walk is bounded by `begin`, so it never crosses what the forward walk kept. An
    // all-white-space input gives an empty view.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Each ill-formed sequence becomes one fixed replacement sequence. Well-formed sequences are
    // copied byte for byte.
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// An ill-formed sequence counts as one, because `U8_NEXT` always advances at least one byte.
std::size_t code_points(std::string_view utf8) {
  std::size_t count = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t i = 0; i < length; ++count) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    (void)c;
  }
  return count;
}

// Empty text counts as blank. Any ill-formed byte makes text not blank.
bool blank(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

namespace {
struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};
const UCaseMap* root_case_map() {
  // The case map is opened once, on first use, and shared by every later call.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
  }();
  return map.get();
}
}  // namespace

// Empty input returns empty at once. The buffer starts at the input size plus 16. On overflow ICU
// reports the size it needs, the buffer is resized to that, and the second round succeeds. Any
// other ICU failure falls back to the input unchanged.
core::SecretText lower(std::string_view utf8) {
  core::SecretText out;
  if (utf8.empty()) return out;
  const UCaseMap* map = root_case_map();
  // Full lower-casing can grow a string (İ → i̇); retry once with the size asked.
  out.resize(utf8.size() + 16);
  for (int round = 0; round < 2; ++round) {
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t n =
        ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), utf8.data(),
                             static_cast<std::int32_t>(utf8.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // ICU refused (it never does for valid UTF-8): compare the text as given.
  return core::SecretText(utf8);
}

}  // namespace client::text
