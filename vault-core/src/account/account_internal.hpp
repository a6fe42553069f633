// Helpers shared by the account sources; not part of the public interface.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vault_core/error.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace account::internal {

using core::fail;

// libsodium picks its fastest implementations once, before first use.
void ensure_sodium() noexcept;

// A public key as it travels: "invalid_encoding", then "invalid_public_key"
// unless it decodes to exactly 32 bytes.
core::Result<std::array<unsigned char, 32>> decode_public_key(std::string_view text);

// X25519(private_key, peer); "invalid_key" for a private key that is not 32
// bytes, "invalid_peer_key" when the shared secret is all zero.
core::Result<core::SecretBytes> x25519(std::span<const unsigned char> private_key,
                                       std::span<const unsigned char> peer);

std::array<unsigned char, 32> sha256(std::span<const unsigned char> data);

// The record's compact JSON as plain text (for records that hold no secret in
// the clear); nothing when writing fails.
template <class T>
std::optional<std::string> write_compact(const T& value) noexcept {
  try {
    const core::SecretText text = record::write(value);
    return std::string(text.view());
  } catch (...) {
    return std::nullopt;
  }
}

// SRP pieces shared by the login client and the registration values.
const std::array<unsigned char, 32>& srp_multiplier();
core::SecretBytes srp_private_value(std::string_view email,
                                    std::span<const unsigned char> login_key,
                                    std::span<const unsigned char> salt);
// bytes(g^x mod N).
core::SecretBytes srp_verifier(std::string_view email, std::span<const unsigned char> login_key,
                               std::span<const unsigned char> salt);

}  // namespace account::internal
