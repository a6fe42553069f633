// The P-256 arithmetic of the module: the key pair derived from the device key
// and the enrolment, ephemeral pairs, key agreement and the AES-256-GCM box.
#pragma once

#include <array>
#include <span>

#include "biometric/touch.hpp"

namespace biometric::detail {

inline constexpr std::size_t kPointBytes = 65;  // 0x04 ‖ X ‖ Y
inline constexpr std::size_t kKeyIdBytes = 16;
inline constexpr std::size_t kBoxBytes = 60;  // nonce ‖ ciphertext ‖ tag
inline constexpr std::size_t kKeyBlobBytes = 1 + kKeyIdBytes + kPointBytes;
inline constexpr unsigned char kKeyBlobVersion = 1;

using Point = std::array<unsigned char, kPointBytes>;

struct KeyPair {
  core::SecretBytes scalar;  // 32 bytes, big-endian, 0 < d < n
  Point public_key{};
};

// SHA-256 of the reader's name and the sorted finger names.
std::array<unsigned char, 32> enrolment_digest(const Enrolment& enrolment);

// The key pair of key id k: its scalar is HKDF-SHA256 of the device key over
// a fixed label, k and the enrolment digest (with a counter while the output
// is not a valid scalar).
Outcome<KeyPair> derive_key_pair(std::span<const unsigned char> device_key,
                                 std::span<const unsigned char> key_id,
                                 std::span<const unsigned char, 32> digest);
Outcome<KeyPair> random_key_pair();

// Whether the bytes are an uncompressed point on the curve (not infinity).
bool valid_point(std::span<const unsigned char> point);

// HKDF-SHA256 over the x coordinate of scalar·peer: empty salt, info = the
// sealing label ‖ ephemeral public key ‖ device public key.
Outcome<core::SecretBytes> wrapping_key(const core::SecretBytes& scalar,
                                        std::span<const unsigned char> peer,
                                        std::span<const unsigned char> ephemeral_public,
                                        std::span<const unsigned char> device_public);

// AES-256-GCM without associated data; box = nonce ‖ ciphertext ‖ tag.
bool seal_box(const core::SecretBytes& key, std::span<const unsigned char> plaintext,
              std::span<unsigned char, kBoxBytes> box);
// The plaintext (box size - 28 bytes), or none when the tag does not hold.
std::optional<core::SecretBytes> open_box(const core::SecretBytes& key,
                                          std::span<const unsigned char> box);

}  // namespace biometric::detail
