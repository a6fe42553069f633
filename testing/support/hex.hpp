// Hex text to bytes and back, for known answers written in hex.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Lower- or upper-case digits, two per byte; a trailing odd digit is ignored.
inline std::vector<unsigned char> hex(std::string_view text) {
  std::vector<unsigned char> out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

inline std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace testing_support
