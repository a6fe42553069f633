// Secret Key text: the display form and the forgiving reader.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

#include "vault_core/secret_key.hpp"

namespace {

using account::SecretKey;

constexpr std::array<unsigned char, 16> kSample = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                   0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// Three-byte UTF-8 of a BMP character from U+0800 on.
std::string utf8(char32_t c) {
  return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

std::string shown(std::span<const unsigned char> bytes) {
  return std::string(SecretKey::display(bytes).view());
}

std::array<unsigned char, 16> parsed(std::string_view text) {
  auto key = SecretKey::parse(text);
  EXPECT_TRUE(key.has_value()) << text;
  std::array<unsigned char, 16> out{};
  if (key) std::copy(key->bytes().begin(), key->bytes().end(), out.begin());
  return out;
}

TEST(SecretKeyDisplay, WritesPrefixAndFiveGroupsOfCrockfordBase32) {
  std::array<unsigned char, 16> zeros{};
  std::array<unsigned char, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(shown(zeros), "PM-000000-00000-00000-00000-00000");
  // The last character carries the final 3 bits and two zero bits: 11100 = W.
  EXPECT_EQ(shown(ones), "PM-ZZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZW");
  EXPECT_EQ(shown(kSample), "PM-04HMAS-W9NF6-YZZPW-QAC7C-N1J20");
}

TEST(SecretKeyParse, AcceptsEveryFormTheUserMayTypeOrPaste) {
  const std::string text = shown(kSample);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string bare;  // no prefix, no dashes
  for (char c : text.substr(3))
    if (c != '-') bare.push_back(c);
  std::string spaced = text;
  for (char& c : spaced)
    if (c == '-') c = ' ';
  // Full-width letters and digits with an ideographic space and typographic dashes.
  std::string full_width;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    const char c = bare[i];
    const char32_t letters = i % 2 ? U'\uFF41' : U'\uFF21';  // small and capital
    full_width += utf8(c >= 'A' && c <= 'Z' ? letters + (c - 'A') : U'\uFF10' + (c - '0'));
  }
  const std::string lookalikes = "PM\u2013" + bare.substr(0, 6) + "\u2014" + bare.substr(6, 5) +
                                 "\u2212" + bare.substr(11, 5) + "\uFF0D" + bare.substr(16, 5) +
                                 "\u00A0" + bare.substr(21);

  for (const std::string& form :
       {text, lower, bare, spaced, "pm-" + bare, text.substr(0, 15) + "\r\n\t" + text.substr(15),
        "PM\u3000" + full_width, lookalikes}) {
    EXPECT_EQ(parsed(form), kSample) << form;
  }
}

TEST(SecretKeyParse, ReadsLookAlikeLettersAndIgnoresTheUnusedLastBits) {
  std::array<unsigned char, 16> zeros{};
  EXPECT_EQ(parsed("OOOOOO-OOOOO-OOOOO-OOOOO-OOOOO"), zeros);
  const auto ones_with_i = parsed("IIIIII-LLLLL-iiiii-lllll-11111");
  EXPECT_EQ(ones_with_i, parsed("111111-11111-11111-11111-11111"));
  // The displayed last character of zeros is "0"; 1, 2 and 3 differ only in the unused bits.
  for (const char last : {'1', '2', '3'}) {
    EXPECT_EQ(parsed(std::string("PM-000000-00000-00000-00000-0000") + last), zeros);
  }
  EXPECT_NE(parsed("PM-000000-00000-00000-00000-00004"), zeros);
}

TEST(SecretKeyParse, TwentySixCharactersStartingWithPmAreAllKey) {
  const auto key = parsed("PM0000-00000-00000-00000-00000");
  EXPECT_EQ(key[0], (22u << 3) | (20u >> 2));  // P = 22, M = 20
}

TEST(SecretKeyParse, RefusesEverythingElse) {
  const std::string bare = "04HMASW9NF6YZZPWQAC7CN1J20";
  for (const std::string& bad : {
           std::string(""), bare.substr(0, 25),  // 25 significant characters
           bare + "0",                           // 27
           "PX" + bare,                          // 28 without the prefix
           "PM" + bare + "0",                    // 29
           bare.substr(0, 25) + "U",             // U is not in the alphabet
           bare.substr(0, 12) + "_" + bare.substr(12, 13),
           bare.substr(0, 12) + "\u2009" + bare.substr(12),  // thin space is not dropped
           bare.substr(0, 12) + "\u00E9" + bare.substr(13),
           bare.substr(0, 12) + "\xFF" + bare.substr(13),  // not UTF-8
       }) {
    auto key = SecretKey::parse(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    EXPECT_EQ(key.error(), "invalid_secret_key");
  }
}

}  // namespace
