// Identity keys and vault-key sharing. Every account has an X25519 identity
// key pair; its private half is stored on the service only wrapped under the
// account's identity-wrap key. A shared vault's key is wrapped to each
// member's identity public key through an ephemeral key agreement, bound to
// the vault id and the member's account id.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "vault_core/envelope.hpp"
#include "vault_core/error.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace account::sharing {

// private_key: 32 random bytes (clamped only when used); public_key =
// X25519(private_key, 9). The private half is zeroed when dropped.
class IdentityKeypair {
 public:
  static IdentityKeypair generate();
  // The key pair of a stored private key; "invalid_identity_key" unless 32 bytes.
  static core::Result<IdentityKeypair> from_private(std::span<const unsigned char> private_key);

  IdentityKeypair(IdentityKeypair&&) noexcept = default;
  IdentityKeypair& operator=(IdentityKeypair&&) noexcept = default;
  IdentityKeypair clone() const { return IdentityKeypair(private_key_.clone(), public_key_); }

  std::span<const unsigned char> private_key() const noexcept { return private_key_.span(); }
  std::span<const unsigned char, 32> public_key() const noexcept { return public_key_; }
  // The public key as it travels: base64url without padding, 43 characters.
  std::string public_key_text() const;

 private:
  IdentityKeypair(core::SecretBytes private_key, std::array<unsigned char, 32> public_key)
      : private_key_(std::move(private_key)), public_key_(public_key) {}
  core::SecretBytes private_key_;
  std::array<unsigned char, 32> public_key_{};
};

// A vault key wrapped to one member; travels as compact JSON text.
struct WrappedVaultKey {
  std::uint32_t format = 0;
  std::string epk;  // base64url of the ephemeral X25519 public key
  core::Envelope envelope;
};

// The identity private key sealed under the identity-wrap key.
core::Result<core::Envelope> wrap_identity_with_material(std::span<const unsigned char> wrap_key,
                                                         const IdentityKeypair& keypair);

// The same, deriving the identity-wrap key from the (new) master password,
// Secret Key and salt, so the stored wrap follows a password change.
core::Result<core::Envelope> wrap_identity_private(std::span<const unsigned char> password,
                                                   std::span<const unsigned char> secret_key,
                                                   std::span<const unsigned char> salt,
                                                   std::span<const unsigned char> private_key);

// "invalid_identity_key" when the envelope opens to anything but 32 bytes.
core::Result<IdentityKeypair> unwrap_identity_with_material(std::span<const unsigned char> wrap_key,
                                                            const core::Envelope& envelope);

// The WrappedVaultKey JSON text for a member. "invalid_encoding",
// "invalid_public_key" (not 32 bytes), "invalid_peer_key" (all-zero shared
// secret), "invalid_key" (vault key not 32 bytes), "wrap_encode_failed".
core::Result<std::string> wrap_vault_key(std::string_view member_public_key,
                                         std::string_view vault_id,
                                         std::string_view member_account_id,
                                         std::span<const unsigned char> vault_key);

// The 32-byte vault key of a wrap made for this vault and this account.
// "invalid_wrap", "invalid_encoding", "invalid_peer_key", or the envelope's
// own code when it does not open.
core::Result<core::SecretBytes> unwrap_vault_key(std::span<const unsigned char> own_private_key,
                                                 std::string_view vault_id,
                                                 std::string_view own_account_id,
                                                 std::string_view wrapped);

// SHA-256 of the 32 key bytes as 64 lower-case hex digits.
std::string vault_key_fingerprint(std::span<const unsigned char> vault_key);

// Two lower-case hex digits per byte, high digit first, no separator.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace account::sharing

template <>
struct record::Schema<account::sharing::WrappedVaultKey> {
  using T = account::sharing::WrappedVaultKey;
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&T::format>("format"),
      record::field<&T::epk>("epk"),
      record::field<&T::envelope>("envelope"),
  };
};
