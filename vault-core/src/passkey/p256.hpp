// P-256 helpers shared by key generation and signing.
#pragma once

#include <optional>
#include <span>

#include "vault_core/passkey.hpp"
#include "vault_core/secret.hpp"

namespace passkey::p256 {

// The stored key as a 32-byte scalar: 32 bytes, or 24..31 bytes read as if
// padded on the left with zeros; none when it is zero or not below n.
std::optional<core::SecretBytes> parse_scalar(std::span<const unsigned char> key);

// The uncompressed SEC1 point d*G (65 bytes).
Result<Bytes> public_point(std::span<const unsigned char, 32> scalar);

}  // namespace passkey::p256
