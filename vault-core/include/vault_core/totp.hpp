// Time-based one-time codes (RFC 6238 with RFC 4226 truncation) from an
// otpauth URI or a bare base32 secret. Failures are sentences for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vault_core/secret.hpp"

namespace totp {

inline constexpr std::string_view kTotpOnly = "只支持按时间生成的验证码（totp）。";
inline constexpr std::string_view kInvalidSecret =
    "验证码密钥无效：需要 otpauth:// 链接或 base32 密钥。";

inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::size_t kMinBareSecretBytes = 10;
inline constexpr std::uint64_t kMinPeriod = 15;
inline constexpr std::uint64_t kMaxPeriod = 300;
inline constexpr std::uint32_t kMinDigits = 6;
inline constexpr std::uint32_t kMaxDigits = 8;

enum class Algorithm { sha1, sha256, sha512 };

struct Code {
  core::SecretText code;        // exactly `digits` decimal characters
  std::uint64_t period = 0;     // seconds
  std::uint64_t remaining = 0;  // seconds left in the current step, 1..=period
};

struct Totp {
  core::SecretBytes secret;  // at least one byte
  core::SecretText label;    // percent-decoded; empty for a bare secret
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
  Algorithm algorithm = Algorithm::sha1;

  // An otpauth://totp/ URI (prefix all lower case or all capitals) or a bare
  // base32 secret of at least 10 bytes, with white space around it ignored.
  static std::expected<Totp, std::string> parse(std::string_view text);

  // `period`, `digits` and `secret` must hold what parse() accepts.
  Code code_at(std::uint64_t unix_seconds) const;
  // Reads the wall clock; a time before the epoch counts as 0.
  Code code_now() const;
};

}  // namespace totp
