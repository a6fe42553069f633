#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/password_generator.hpp"

namespace {

using client::generate_password;
namespace alpha = client::password_alphabet;

std::string alphabet(bool symbols) {
  std::string a;
  a.append(alpha::capitals).append(alpha::smalls).append(alpha::digits);
  if (symbols) a.append(alpha::symbols);
  return a;
}

TEST(PasswordGenerator, AlphabetsHaveTheirSizesWithoutLookAlikes) {
  EXPECT_EQ(alphabet(false).size(), 57u);
  EXPECT_EQ(alphabet(true).size(), 68u);
  EXPECT_EQ(alphabet(true).find_first_of("IOl01"), std::string::npos);
}

TEST(PasswordGenerator, LengthsOutsideSixteenToOneTwentyEightAreRefused) {
  for (std::size_t length : {std::size_t{0}, std::size_t{15}, std::size_t{129}}) {
    for (bool symbols : {false, true}) {
      auto p = generate_password(length, symbols);
      ASSERT_FALSE(p) << length;
      EXPECT_EQ(p.error(), "密码长度应为 16 至 128。");
    }
  }
  for (std::size_t length : {std::size_t{16}, std::size_t{128}}) {
    for (bool symbols : {false, true}) {
      auto p = generate_password(length, symbols);
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->size(), length);
    }
  }
}

TEST(PasswordGenerator, OnlyAlphabetCharactersAndEveryClassPresent) {
  for (bool symbols : {false, true}) {
    const std::string a = alphabet(symbols);
    for (int i = 0; i < 500; ++i) {
      auto p = generate_password(16, symbols);
      ASSERT_TRUE(p) << p.error();
      const std::string_view v = p->view();
      ASSERT_EQ(v.find_first_not_of(a), std::string_view::npos) << v;
      EXPECT_NE(v.find_first_of(alpha::capitals), std::string_view::npos) << v;
      EXPECT_NE(v.find_first_of(alpha::smalls), std::string_view::npos) << v;
      EXPECT_NE(v.find_first_of(alpha::digits), std::string_view::npos) << v;
      EXPECT_EQ(v.find_first_of(alpha::symbols) != std::string_view::npos, symbols) << v;
    }
  }
}

// Upper bound of the chi-square distribution with `df` degrees of freedom at
// z standard deviations (Wilson-Hilferty); z = 6 fails a correct generator
// about once in 10^9 runs.
double chi_square_bound(double df, double z) {
  const double a = 2.0 / (9.0 * df);
  return df * std::pow(1.0 - a + z * std::sqrt(a), 3.0);
}

TEST(PasswordGenerator, EachCharacterIsEquallyLikely) {
  // At length 128 a password lacks a class with probability below 10^-8, so
  // the class rule leaves the per-character distribution uniform.
  constexpr int passwords = 2000;
  constexpr std::size_t length = 128;
  for (bool symbols : {false, true}) {
    const std::string a = alphabet(symbols);
    std::array<std::uint64_t, 256> counts{};
    for (int i = 0; i < passwords; ++i) {
      auto p = generate_password(length, symbols);
      ASSERT_TRUE(p) << p.error();
      for (char c : p->view()) ++counts[static_cast<unsigned char>(c)];
    }
    const double expected = static_cast<double>(passwords * length) / a.size();
    double chi = 0;
    for (char c : a) {
      const double d = static_cast<double>(counts[static_cast<unsigned char>(c)]) - expected;
      chi += d * d / expected;
    }
    const double df = static_cast<double>(a.size() - 1);
    EXPECT_LT(chi, chi_square_bound(df, 6.0)) << "symbols " << symbols;
  }
}

TEST(PasswordGenerator, FailingEntropySourceGivesNoPassword) {
  int calls = 0;
  auto p = generate_password(20, true, [&](std::span<unsigned char>) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "密码生成失败。");
  EXPECT_EQ(calls, 1);
}

// Draws refused by the rejection zone are skipped, not folded onto a character;
// a candidate missing a class is drawn again.
TEST(PasswordGenerator, RejectedDrawsAndIncompleteCandidatesAreDrawnAgain) {
  // r × 57 with r = 2^64 - 1 has a low half above the zone: refused.
  // r = 0 gives index 0 ('A'); r = k · ceil(2^64 / 57) reaches index k.
  const std::uint64_t step = UINT64_MAX / 57 + 1;
  std::vector<std::uint64_t> script;
  script.push_back(UINT64_MAX);                      // refused
  for (int i = 0; i < 16; ++i) script.push_back(0);  // "AAAA...": no small, no digit
  script.push_back(0);                               // second candidate: 'A'
  script.push_back(24 * step);                       // 'a'
  script.push_back(49 * step);                       // '2'
  for (int i = 0; i < 13; ++i) script.push_back(0);
  std::size_t next = 0;
  auto p = generate_password(16, false, [&](std::span<unsigned char> out) {
    if (next >= script.size() || out.size() != 8) return false;
    std::memcpy(out.data(), &script[next++], 8);
    return true;
  });
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->view(), "Aa2AAAAAAAAAAAAA");
  EXPECT_EQ(next, script.size());
}

}  // namespace
