/*
 * Manages X25519 identity keys and the sharing of vault keys between accounts. An identity private
 * key is stored sealed under a password-derived or supplied wrap key, with the identity label as
 * associated data. A vault key is shared by sealing it to a member's public key: a fresh ephemeral
 * exchange and HKDF give the key, and the envelope's context names both the vault and the member
 * account. The result is written as a format-1 WrappedVaultKey record, which the member unwraps
 * with their own private key and the same two ids.
 */
#include "vault_core/sharing.hpp"

#include <sodium.h>

#include "account_internal.hpp"
#include "vault_core/account.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"

namespace account::sharing {

namespace {

// The context is the label, '/', the vault id, '/', then the account id; vault v1 and account a9
// append "/v1/a9". Wrapping and unwrapping must pass the same ids, or the derived key and
// associated data differ.
std::string wrap_context(std::string_view vault_id, std::string_view account_id) {
  std::string context(labels::kVaultKeyWrap);
  context.push_back('/');
  context.append(vault_id);
  context.push_back('/');
  context.append(account_id);
  return context;
}

}  // namespace

// ---------------------------------------------------------------- identity keys

IdentityKeypair IdentityKeypair::generate() {
  internal::ensure_sodium();
  // The private key is kKeyBytes of random bytes; the public key is its X25519 product with the
  // base point.
  core::SecretBytes private_key = core::random_secret(kKeyBytes);
  std::array<unsigned char, 32> public_key{};
  crypto_scalarmult_base(public_key.data(), private_key.data());
  return IdentityKeypair(std::move(private_key), public_key);
}

core::Result<IdentityKeypair> IdentityKeypair::from_private(
    std::span<const unsigned char> private_key) {
  // A wrong length is reported here as invalid_identity_key, not invalid_key.
  if (private_key.size() != kKeyBytes) return internal::fail(core::Error::invalid_identity_key);
  internal::ensure_sodium();
  std::array<unsigned char, 32> public_key{};
  crypto_scalarmult_base(public_key.data(), private_key.data());
  return IdentityKeypair(core::SecretBytes(private_key), public_key);
}

std::string IdentityKeypair::public_key_text() const {
  return core::base64url_encode(public_key_);
}

core::Result<core::Envelope> wrap_identity_with_material(std::span<const unsigned char> wrap_key,
                                                         const IdentityKeypair& keypair) {
  return core::seal_envelope(wrap_key, core::as_bytes(labels::kIdentityKey), keypair.private_key());
}

// This derives with the same label and inputs as the identity key in UnlockSecrets::complete. So
// for the same password, secret key and salt, that bundle's identity key is the wrap key that
// unwrap_identity_with_material needs.
core::Result<core::Envelope> wrap_identity_private(std::span<const unsigned char> password,
                                                   std::span<const unsigned char> secret_key,
                                                   std::span<const unsigned char> salt,
                                                   std::span<const unsigned char> private_key) {
  auto wrap_key = derive_account_key(labels::kAccountIdentity, password, secret_key, salt);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  return core::seal_envelope(wrap_key->span(), core::as_bytes(labels::kIdentityKey), private_key);
}

core::Result<IdentityKeypair> unwrap_identity_with_material(std::span<const unsigned char> wrap_key,
                                                            const core::Envelope& envelope) {
  auto plain = core::open_envelope(wrap_key, core::as_bytes(labels::kIdentityKey), envelope);
  if (!plain) return std::unexpected(plain.error());
  // Through from_private, the opened bytes must again be exactly kKeyBytes long.
  return IdentityKeypair::from_private(plain->span());
}

// ---------------------------------------------------------------- vault keys

core::Result<std::string> wrap_vault_key(std::string_view member_public_key,
                                         std::string_view vault_id,
                                         std::string_view member_account_id,
                                         std::span<const unsigned char> vault_key) {
  // The public key is decoded before the vault key length is checked, so a bad public key reports
  // its encoding error first.
  auto peer = internal::decode_public_key(member_public_key);
  if (!peer) return std::unexpected(peer.error());
  if (vault_key.size() != kKeyBytes) return internal::fail(core::Error::invalid_key);
  // A fresh ephemeral keypair is made for each wrap; only its public key is kept, inside the
  // record.
  const IdentityKeypair ephemeral = IdentityKeypair::generate();
  auto shared = internal::x25519(ephemeral.private_key(), *peer);
  if (!shared) return std::unexpected(shared.error());

  const std::string context = wrap_context(vault_id, member_account_id);
  auto wrap_key = core::hkdf_sha256(core::as_bytes(labels::kVaultKeyWrap), shared->span(),
                                    core::as_bytes(context), core::kKeyBytes);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  auto envelope = core::seal_envelope(wrap_key->span(), core::as_bytes(context), vault_key);
  if (!envelope) return std::unexpected(envelope.error());

  const WrappedVaultKey wrapped{1, core::base64url_encode(ephemeral.public_key()),
                                std::move(*envelope)};
  auto text = internal::write_compact(wrapped);
  if (!text) return internal::fail(core::Error::wrap_encode_failed);
  return std::move(*text);
}

core::Result<core::SecretBytes> unwrap_vault_key(std::span<const unsigned char> own_private_key,
                                                 std::string_view vault_id,
                                                 std::string_view own_account_id,
                                                 std::string_view wrapped_text) {
  auto wrapped = record::read<WrappedVaultKey>(wrapped_text);
  if (!wrapped || wrapped->format != 1) return internal::fail(core::Error::invalid_wrap);
  // epk is decoded directly rather than through decode_public_key, so a wrong length reports
  // invalid_wrap instead of invalid_public_key.
  auto epk = core::base64url_decode(wrapped->epk);
  if (!epk) return std::unexpected(epk.error());
  if (epk->size() != 32) return internal::fail(core::Error::invalid_wrap);
  // A private key of the wrong length fails as invalid_key, and an all-zero shared secret fails as
  // invalid_peer_key.
  auto shared = internal::x25519(own_private_key, epk->span());
  if (!shared) return std::unexpected(shared.error());

  const std::string context = wrap_context(vault_id, own_account_id);
  auto wrap_key = core::hkdf_sha256(core::as_bytes(labels::kVaultKeyWrap), shared->span(),
                                    core::as_bytes(context), core::kKeyBytes);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  auto plain = core::open_envelope(wrap_key->span(), core::as_bytes(context), wrapped->envelope);
  if (!plain) return std::unexpected(plain.error());
  // Even after a successful open, any plaintext that is not exactly kKeyBytes is refused.
  if (plain->size() != kKeyBytes) return internal::fail(core::Error::invalid_wrap);
  return std::move(*plain);
}

std::string vault_key_fingerprint(std::span<const unsigned char> vault_key) {
  // Lower-case hex of the SHA-256 digest: 64 characters whatever the key length.
  return to_hex(internal::sha256(vault_key));
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // The high nibble comes first, so 0xA3 becomes "a3"; empty input gives an empty string.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace account::sharing
