/*
 * UTF-8 helpers built on ICU's code-point macros: trimming and validation decode with U8_NEXT and
 * U8_PREV, counting and truncation look only at lead bytes, and lossy decoding and appending rely
 * on the macros' error reporting. Only trimming and validation check well-formedness; first_chars
 * and char_count assume it.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace migrate::text {

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    // An ill-formed sequence stops the trim like any non-space character, and the backward scan
    // cannot pass begin, so text of only spaces yields an empty view.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case; skip them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, p + i, 8);
      // The mask holds the high bit of each byte, so any non-ASCII byte among the eight ends the
      // fast run.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // U8_NEXT takes 32-bit offsets; decode each character from its own start.
    const std::size_t left = n - i;
    // At most four bytes, the longest sequence, are offered, which keeps the 32-bit offsets in
    // range on input of any size.
    const int32_t avail = left > 4 ? 4 : static_cast<int32_t>(left);
    int32_t k = 0;
    UChar32 c;
    U8_NEXT(p + i, k, avail, c);
    if (c < 0) return false;
    i += static_cast<std::size_t>(k);
  }
  return true;
}

std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Lead bytes are counted: for "aé b" with count 2, the space at index 3 is the third lead
      // byte, giving "aé"; count 0 gives empty, and a count beyond the text gives all of it.
      if (chars == count) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::size_t char_count(std::string_view s) {
  std::size_t chars = 0;
  for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

core::WipedString ascii_lower_wiped(std::string_view s) {
  core::WipedString out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

core::WipedString lossy_utf8(std::string_view s) {
  core::WipedString out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    const std::size_t left = s.size() - i;
    const int32_t avail = left > 4 ? 4 : static_cast<int32_t>(left);
    int32_t k = 0;
    UChar32 c;
    U8_NEXT(p + i, k, avail, c);
    // U8_NEXT moves k past at least one byte even on error, so each ill-formed part becomes one
    // replacement character and the loop always advances.
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(k)));
    }
    i += static_cast<std::size_t>(k);
  }
  return out;
}

void append_utf8(core::SecretText& out, char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
  // Surrogates or values above U+10FFFF set error, and then nothing is appended.
  if (!error) out.append(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace migrate::text
