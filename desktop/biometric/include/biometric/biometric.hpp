// The desktop program's side of the biometric module: the probe, enrolment and
// opening over pv_bio_*, the failures they map to and the user's texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/secret.hpp"

namespace biometric {

enum class BiometricFailure : std::uint8_t {
  unavailable = 0,
  not_enrolled = 1,
  locked_out = 2,
  cancelled = 3,
  not_verified = 4,
  invalidated = 5,
  other = 6,
  none = 7,  // the probe's "no failure"
};

enum class BiometryKind : std::uint8_t {
  touch_id = 0,
  face_id = 1,
  optic_id = 2,
  windows_hello = 3,
  none = 4,
};

// The kind's JSON string (empty for none, which is JSON null), display name
// and the word for what is enrolled.
std::string_view kind_json(BiometryKind kind);
std::string_view kind_name(BiometryKind kind);
std::string_view enrolled_thing(BiometryKind kind);
// The name with a space before a leading and after a trailing ASCII letter or
// digit, so that a Latin name stands apart from the Chinese text around it.
std::string spaced_name(BiometryKind kind);
// "用" + spaced name + "解锁".
std::string unlock_label(BiometryKind kind);

BiometricFailure failure_from_code(std::int32_t code);
BiometryKind kind_from_type(std::int32_t biometry_type);

struct BiometricProbe {
  BiometricFailure failure = BiometricFailure::none;
  std::int32_t system_code = 0;
  BiometryKind kind = BiometryKind::none;
};

struct BiometricError {
  BiometricFailure failure = BiometricFailure::other;
  std::int32_t system_code = 0;

  bool operator==(const BiometricError&) const = default;
};

struct BiometricEnrollment {
  std::vector<unsigned char> key_blob;  // 1..=1024 bytes
  std::array<unsigned char, 125> sealed{};
  core::SecretBytes secret;  // 32 bytes
};

BiometricProbe probe();
std::expected<BiometricEnrollment, BiometricError> bio_enroll();
std::expected<core::SecretBytes, BiometricError> bio_open(std::span<const unsigned char> key_blob,
                                                          std::span<const unsigned char> sealed,
                                                          std::uint8_t purpose);

// The sentence for the user (or "touch_cancelled" for a cancellation).
std::string biometric_error_text(BiometryKind kind, BiometricFailure failure,
                                 std::int32_t system_code);

}  // namespace biometric
