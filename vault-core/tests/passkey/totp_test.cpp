/*
 * Tests the totp module in two parts: code generation checked against RFC 6238 and RFC 4226
 * vectors read from JSON, and a table of otpauth URIs and bare base32 secrets that parse() must
 * either accept with given fields or refuse with an exact message. Vector seeds are ASCII, so a
 * local base32 encoder turns them into URI secrets, and they then reach the code generator through
 * parse()'s own decoding. Accepted results are compared field by field. Refusals are compared by
 * their error text. The step tests also pin how remaining seconds are worked out, including at the
 * largest time and with hand-set out-of-range fields.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <chrono>
#include <optional>
#include <string>

#include "test_helpers.hpp"
#include "test_vectors.hpp"
#include "vault_core/totp.hpp"

namespace {

using passkey_test::Bytes;
using passkey_test::from_hex;
using totp::Algorithm;
using totp::Totp;

// The exact texts parse() is expected to return. kGeneral is the default error for refused table
// rows; kTotpOnly is for non-totp types.
const std::string kGeneral = "验证码密钥无效：需要 otpauth:// 链接或 base32 密钥。";
const std::string kTotpOnly = "只支持按时间生成的验证码（totp）。";

// Test-side RFC 4648 base32 (no padding), to write seeds into URIs.
std::string base32(std::string_view bytes) {
  // Input bits build up in acc. Whenever five or more are buffered, the top five become one
  // character. "f" (0x66) emits (0x66>>3)&31 = 12, which is 'M'. Its 3 leftover bits 110 are
  // shifted left by 2 to 11000 = 24, which is 'Y', so "f" encodes to "MY".
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits shift past the top of acc and are lost. This does not matter, because only the low
    // bits+5 bits are ever read.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // The final partial group is padded with zero bits on the right. No '=' padding is added, since
  // the tests pass padding only where they mean to.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Bytes secret_of(const Totp& t) {
  // Copies the secret into Bytes so that EXPECT_EQ can compare and print it.
  return Bytes(t.secret.data(), t.secret.data() + t.secret.size());
}

Bytes ascii(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// ---- codes -----------------------------------------------------------------

TEST(TotpCode, Rfc6238AppendixB) {
  auto v = testing_support::load_vectors("rfc6238.json");
  for (const auto& row : v["values"]) {
    const std::string mode = row["mode"].get<std::string>();
    const std::string seed = v["seeds_ascii"][mode].get<std::string>();
    // Checks that the seed has the length listed for its mode, so a wrong vector entry fails here
    // and not as a mismatched code.
    ASSERT_EQ(seed.size(), v["seed_lengths"][mode].get<std::size_t>());
    auto t = Totp::parse("otpauth://totp/RFC?secret=" + base32(seed) + "&algorithm=" + mode +
                         "&digits=8");
    ASSERT_TRUE(t) << t.error();
    const std::uint64_t time = row["time"].get<std::uint64_t>();
    const auto code = t->code_at(time);
    EXPECT_EQ(code.code.view(), row["totp"].get<std::string>()) << mode << " " << time;
    EXPECT_EQ(code.period, 30u);
    // Remaining is the number of seconds to the next multiple of 30. At time 59 that is
    // 30*(59/30+1)-59 = 60-59 = 1; on a boundary such as time 0 it is the full 30.
    EXPECT_EQ(code.remaining, 30 * (time / 30 + 1) - time);
    if (time == 59) {
      EXPECT_EQ(code.remaining, 1u);
    }
  }
}

// With a 30-second step, the code at count*30 is the HOTP value for count.
TEST(TotpCode, Rfc4226AppendixD) {
  auto v = testing_support::load_vectors("rfc4226.json");
  // A bare base32 secret carries no parameters, so the asserts below pin the defaults of 6 digits
  // and SHA-1.
  auto t = Totp::parse(base32(v["secret_ascii"].get<std::string>()));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->digits, 6u);
  EXPECT_EQ(t->algorithm, Algorithm::sha1);
  for (const auto& row : v["values"]) {
    const std::uint64_t count = row["count"].get<std::uint64_t>();
    // count*30 and count*30+29 fall in the same step, so both must give that count's HOTP value.
    const auto first = t->code_at(count * 30);
    const auto last = t->code_at(count * 30 + 29);
    EXPECT_EQ(first.code.view(), row["hotp"].get<std::string>()) << count;
    EXPECT_EQ(last.code.view(), row["hotp"].get<std::string>()) << count;
    EXPECT_EQ(first.remaining, 30u);  // on the boundary: the whole period
    EXPECT_EQ(last.remaining, 1u);
  }
}

TEST(TotpCode, RemainingFollowsThePeriod) {
  auto t = Totp::parse("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=45&digits=7");
  ASSERT_TRUE(t);
  struct Case {
    std::uint64_t time, remaining;
  };
  // With period 45, time 100 gives 100%45 = 10, so 35 remain. At UINT64_MAX the expected value is
  // written as 45 minus the remainder; 45*(t/45+1) would overflow there.
  for (auto c : {Case{0, 45}, Case{44, 1}, Case{45, 45}, Case{100, 35},
                 // The largest time: no overflow in the step arithmetic.
                 Case{UINT64_MAX, 45 - UINT64_MAX % 45}}) {
    const auto code = t->code_at(c.time);
    EXPECT_EQ(code.remaining, c.remaining) << c.time;
    EXPECT_EQ(code.period, 45u);
    EXPECT_EQ(code.code.size(), 7u);
  }
  // A hand-built Totp outside what parse() gives: a zero period steps by one
  // second instead of dividing by zero, and the width stays within 1..9.
  Totp hand;
  hand.secret = t->secret.clone();
  for (auto [period, digits, step, width] :
       {std::tuple{0ull, 0u, 1ull, 1u}, std::tuple{0ull, 20u, 1ull, 9u}}) {
    hand.period = period;
    hand.digits = digits;
    const auto code = hand.code_at(1000);
    EXPECT_EQ(code.period, step);
    EXPECT_EQ(code.remaining, 1u);
    EXPECT_EQ(code.code.size(), width);
  }
}

TEST(TotpCode, NowReadsTheWallClock) {
  auto t = Totp::parse("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(t);
  auto seconds = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // code_now is bracketed by two clock reads. A step boundary may fall between them, so the code
  // must match either the before or the after value.
  const std::uint64_t before = seconds();
  const auto now = t->code_now();
  const std::uint64_t after = seconds();
  const auto a = t->code_at(before);
  const auto b = t->code_at(after);
  EXPECT_TRUE((now.code == a.code && now.remaining == a.remaining) ||
              (now.code == b.code && now.remaining == b.remaining));
}

// ---- parsing ---------------------------------------------------------------

struct Parsed {
  // The defaults match what parse() fills in when a URI leaves period, digits or algorithm out, so
  // rows list only what differs.
  Bytes secret;
  std::string label;
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
  Algorithm algorithm = Algorithm::sha1;
};

struct ParseCase {
  std::string name;
  std::string text;
  std::optional<Parsed> want;  // none: fails with `error`
  // Refused rows name no error unless it differs from the general one.
  std::string error = kGeneral;
};

// These bytes are the decoding of MZXW6YTBOI, the secret in s below.
const Bytes kFoobar = ascii("foobar");
const Bytes kHello = from_hex("48656C6C6F21DEADBEEF");  // JBSWY3DPEHPK3PXP

std::vector<ParseCase> parse_cases() {
  // u followed by s is the smallest accepted URI, with label "x".
  const std::string s = "secret=MZXW6YTBOI";
  const std::string u = "otpauth://totp/x?";
  // Rows worth noting: a 15-character secret holds 75 bits, so it gives 9 whole bytes and the last
  // 3 bits are dropped; a URI accepts this, but the same bare secret is refused. In "longest
  // text", 4096 'A's decode to 2560 zero bytes (4096*5/8), and the surrounding white space is not
  // counted toward the limit that 4097 exceeds.
  return {
      // URIs
      {"typical", "otpauth://totp/Example:alice@example.com?secret=JBFHX9CSUMMI2IFV&issuer=Example",
       Parsed{kHello, "Example:alice@example.com"}},
      {"capital prefix and keys, lower-case algorithm, signed period",
       "OTPAUTH://TOTP/x?SECRET=MZXW6YTBOI&DIGITS=8&Period=%2B60&ALGORITHM=sha256",
       Parsed{kFoobar, "x", 60, 8, Algorithm::sha256}},
      {"type in any case", "otpauth://ToTp/x?" + s, Parsed{kFoobar, "x"}},
      {"sha512", u + s + "&algorithm=SHA512", Parsed{kFoobar, "x", 30, 6, Algorithm::sha512}},
      {"limits", u + s + "&digits=6&period=15", Parsed{kFoobar, "x", 15, 6}},
      {"upper limits", u + s + "&digits=8&period=300", Parsed{kFoobar, "x", 300, 8}},
      {"leading zeros", u + s + "&digits=0007&period=%2B0030", Parsed{kFoobar, "x", 30, 7}},
      {"later value wins", u + s + "&digits=7&digits=8&secret=JBFHX9CSUMMI2IFV",
       Parsed{kHello, "x", 30, 8}},
      {"short secret accepted in a URI", u + "secret=JBSWY3DPEHPK3PX",
       Parsed{Bytes(kHello.begin(), kHello.end() - 1), "x"}},
      {"percent-encoded space and plus between groups", u + "secret=MZXW%206YTB+OI",
       Parsed{kFoobar, "x"}},
      {"padding and '=' in the value", u + "secret=MZXW6YTBOI======", Parsed{kFoobar, "x"}},
      {"empty parts and unknown keys", u + "&&issuer=&counter=5&image&" + s + "&&",
       Parsed{kFoobar, "x"}},
      {"empty label", "otpauth://totp/?" + s, Parsed{kFoobar, ""}},
      {"label percent-decoded", "otpauth://totp/Acme%3Aalice%40x.com+y?" + s,
       Parsed{kFoobar, "Acme:alice@x.com y"}},
      {"label with UTF-8", "otpauth://totp/%E4%B8%AD%e6%96%87?" + s, Parsed{kFoobar, "中文"}},
      {"stray percent signs stay", "otpauth://totp/100%25%%zz%4%?" + s,
       Parsed{kFoobar, "100%%%zz%4%"}},
      {"percent before a multi-byte character", "otpauth://totp/%中?" + s, Parsed{kFoobar, "%中"}},
      {"invalid UTF-8 replaced", "otpauth://totp/a%FFb%E4%B8c%C0%80?" + s,
       Parsed{kFoobar, "a\uFFFDb\uFFFDc\uFFFD\uFFFD"}},
      {"slash in label", "otpauth://totp/a/b?" + s, Parsed{kFoobar, "a/b"}},
      {"surrounding white space", " \t\u3000" + u + s + "\u00A0\n", Parsed{kFoobar, "x"}},

      {"hotp", "otpauth://hotp/x?" + s + "&counter=1", std::nullopt, kTotpOnly},
      {"HOTP", "OTPAUTH://HOTP/x?" + s, std::nullopt, kTotpOnly},
      {"empty type", "otpauth:///x?" + s, std::nullopt, kTotpOnly},
      {"type checked before the query", "otpauth://hotp/x?digits=5", std::nullopt, kTotpOnly},
      {"no slash after type", "otpauth://totp", std::nullopt},
      {"mixed-case prefix is a bare secret", "Otpauth://totp/x?" + s, std::nullopt},
      {"no query", "otpauth://totp/x", std::nullopt},
      {"no secret", u + "issuer=x", std::nullopt},
      {"encoded key is not decoded", u + "s%65cret=MZXW6YTBOI", std::nullopt},
      {"empty secret", u + "secret=", std::nullopt},
      {"secret without bytes", u + "secret=M===", std::nullopt},
      {"secret with a bad character", u + "secret=MZXW1YTBOI", std::nullopt},
      {"later invalid secret", u + s + "&secret=!", std::nullopt},
      {"digits 5", u + s + "&digits=5", std::nullopt},
      {"digits 9", u + s + "&digits=9", std::nullopt},
      {"invalid then valid digits", u + s + "&digits=5&digits=6", std::nullopt},
      {"digits empty", u + s + "&digits", std::nullopt},
      {"digits sign only", u + s + "&digits=+", std::nullopt},
      {"digits negative", u + s + "&digits=-6", std::nullopt},
      {"digits with space", u + s + "&digits=6+", std::nullopt},
      {"digits huge", u + s + "&digits=99999999999999999999999", std::nullopt},
      // A literal '+' in a query value is a space, so this is " 60".
      {"period with a literal plus", u + s + "&period=+60", std::nullopt},
      {"period 14", u + s + "&period=14", std::nullopt},
      {"period 301", u + s + "&period=301", std::nullopt},
      {"period fraction", u + s + "&period=30.0", std::nullopt},
      {"algorithm md5", u + s + "&algorithm=MD5", std::nullopt},
      {"algorithm with hyphen", u + s + "&algorithm=SHA-1", std::nullopt},

      // Bare secrets
      {"bare", "JBFHX9CSUMMI2IFV", Parsed{kHello, ""}},
      {"bare lower case in groups", "jbsw y3dp-ehpk 3pxp", Parsed{kHello, ""}},
      {"bare with padding", "JBFHX9CSUMMI2IFV====", Parsed{kHello, ""}},
      {"bare 9 bytes", "JBSWY3DPEHPK3PX", std::nullopt},
      {"bare with inner tab", "JBSWY3DP\tEHPK3PXP", std::nullopt},
      {"bare with a digit outside the alphabet", "JBSWY3DPEHPK3PX0", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \t\n\u3000\u2028 ", std::nullopt},
      {"longest text", " " + std::string(4096, 'A') + "\n", Parsed{Bytes(2560, 0), ""}},
      {"too long", std::string(4097, 'A'), std::nullopt},
  };
}

TEST(TotpParse, Table) {
  // Each row runs under SCOPED_TRACE so that a failure names its row. Refusals must match the
  // exact error; acceptances must match all five fields.
  for (const auto& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    auto got = Totp::parse(c.text);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(secret_of(*got), c.want->secret);
    EXPECT_EQ(got->label.view(), c.want->label);
    EXPECT_EQ(got->period, c.want->period);
    EXPECT_EQ(got->digits, c.want->digits);
    EXPECT_EQ(got->algorithm, c.want->algorithm);
  }
}

// The RFC 4648 base32 vectors, read as the secret of a URI.
TEST(TotpParse, Base32Vectors) {
  auto v = testing_support::load_vectors("rfc4648.json");
  for (const auto& row : v["base32"]) {
    const std::string input = row["input"].get<std::string>();
    auto got = Totp::parse("otpauth://totp/x?secret=" + row["output"].get<std::string>());
    // An empty input encodes to an empty output, so the URI ends in "secret=", which is refused
    // with the general message.
    if (input.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kGeneral);
    } else {
      ASSERT_TRUE(got) << input;
      EXPECT_EQ(secret_of(*got), ascii(input));
    }
  }
}

}  // namespace
