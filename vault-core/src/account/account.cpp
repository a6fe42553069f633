/*
 * Turns a master password and secret key into account keys and packages them for use.
 * derive_account_key checks the input lengths and passes the work to the password hash; it is the
 * only route to derive_password_key in this file, so registration, rotation and unlock all share
 * its length rules. UnlockSecrets::complete joins the salt, login key, vault key and identity key
 * into one secret buffer, which seal and open carry through an envelope tied to a context string.
 * DerivedVaultKey seals items under a kKeyBytes key. The registration functions turn a derived
 * login key into a base64url salt and SRP verifier.
 */
#include "vault_core/account.hpp"

#include <sodium.h>

#include "account_internal.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/password_hash.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace account {

namespace {

// The bounds count bytes of the encoded password, not characters. Four three-byte UTF-8 characters
// make 12 bytes and pass; eleven ASCII characters fail.
constexpr std::size_t kMinPassword = 12;
constexpr std::size_t kMaxPassword = 1024;

}  // namespace

core::Result<core::SecretBytes> derive_account_key(std::string_view label,
                                                   std::span<const unsigned char> password,
                                                   std::span<const unsigned char> secret_key,
                                                   std::span<const unsigned char> salt) {
  // The password is checked before the salt and secret key, so input that is wrong in several ways
  // reports master_password_length first.
  if (password.size() < kMinPassword || password.size() > kMaxPassword)
    return internal::fail(core::Error::master_password_length);
  if (salt.size() != kSaltBytes) return internal::fail(core::Error::invalid_salt);
  if (secret_key.size() != kSecretKeyBytes) return internal::fail(core::Error::invalid_secret_key);

  // Callers differ only in the label they pass, so the login, vault and identity keys come from
  // the same password, secret key and salt but are separate keys.
  return core::derive_password_key(label, password, secret_key, salt);
}

// ---------------------------------------------------------------- unlock secrets

core::Result<UnlockSecrets> UnlockSecrets::complete(std::span<const unsigned char> salt,
                                                    core::SecretBytes login_key,
                                                    std::span<const unsigned char> password,
                                                    std::span<const unsigned char> secret_key) {
  // login_key is ours now: it is wiped on every early return.
  if (salt.size() != kSaltBytes) return internal::fail(core::Error::invalid_salt);
  // A wrong login key length is reported here; a derivation failure below passes its own error
  // through unchanged.
  if (login_key.size() != kKeyBytes) return internal::fail(core::Error::invalid_key);
  const core::DerivationRun run;
  auto vault_key = derive_account_key(labels::kAccountVault, password, secret_key, salt);
  if (!vault_key) return std::unexpected(vault_key.error());
  auto identity_key = derive_account_key(labels::kAccountIdentity, password, secret_key, salt);
  if (!identity_key) return std::unexpected(identity_key.error());

  // The layout is fixed: salt, then login key, vault key and identity key. open accepts a bundle
  // by its total length alone, so any reader must split it at these same offsets.
  core::SecretBytes bytes;
  bytes.reserve(kSealedBytes);
  bytes.append(salt);
  bytes.append(login_key.span());
  bytes.append(vault_key->span());
  bytes.append(identity_key->span());
  return UnlockSecrets(std::move(bytes));
}

namespace {

// The associated data is the device-unlock label, a newline, then the caller's context. seal and
// open both rebuild it here, so opening must be given exactly the context string used when
// sealing.
core::SecretBytes unlock_associated_data(std::string_view context) {
  core::SecretBytes ad;
  ad.append(labels::kDeviceUnlock);
  ad.push_back('\n');
  ad.append(context);
  return ad;
}

}  // namespace

core::Result<core::Envelope> UnlockSecrets::seal(std::span<const unsigned char> key,
                                                 std::string_view context) const {
  const core::SecretBytes ad = unlock_associated_data(context);
  return core::seal_envelope(key, ad.span(), bytes_.span());
}

core::Result<UnlockSecrets> UnlockSecrets::open(std::span<const unsigned char> key,
                                                std::string_view context,
                                                const core::Envelope& sealed) {
  const core::SecretBytes ad = unlock_associated_data(context);
  auto plain = core::open_envelope(key, ad.span(), sealed);
  // A failed open and a plaintext of the wrong length both become unlock_bundle_invalid, so a
  // caller cannot tell a wrong key from a malformed bundle.
  if (!plain || plain->size() != kSealedBytes)
    return internal::fail(core::Error::unlock_bundle_invalid);
  return UnlockSecrets(std::move(*plain));
}

// ---------------------------------------------------------------- vault keys

DerivedVaultKey DerivedVaultKey::generate_random() {
  // The key is kKeyBytes of fresh random bytes.
  return DerivedVaultKey(core::random_secret(kKeyBytes));
}

core::Result<DerivedVaultKey> DerivedVaultKey::from_bytes(std::span<const unsigned char> key) {
  // Anything other than exactly kKeyBytes is refused before a key is built.
  if (key.size() != kKeyBytes) return internal::fail(core::Error::invalid_key);
  return DerivedVaultKey(core::SecretBytes(key));
}

// The vault id, item id and revision go to seal_item along with the plaintext; decrypt_item must
// be given the same three values to open it.
core::Result<core::Envelope> DerivedVaultKey::encrypt_item(
    std::string_view vault_id, std::string_view item_id, std::uint64_t revision,
    std::span<const unsigned char> plaintext) const {
  return core::seal_item(key_.span(), vault_id, item_id, revision, plaintext);
}

core::Result<core::SecretBytes> DerivedVaultKey::decrypt_item(
    std::string_view vault_id, std::string_view item_id, std::uint64_t revision,
    const core::Envelope& envelope) const {
  return core::open_item(key_.span(), vault_id, item_id, revision, envelope);
}

// ---------------------------------------------------------------- registration

core::Result<RegistrationValues> registration_values(std::string_view email,
                                                     std::span<const unsigned char> password,
                                                     std::span<const unsigned char> secret_key,
                                                     std::span<const unsigned char> salt) {
  // The login key uses the kAccountLogin label, which keeps it distinct from the vault and
  // identity keys built from the same inputs.
  auto login_key = derive_account_key(labels::kAccountLogin, password, secret_key, salt);
  if (!login_key) return std::unexpected(login_key.error());
  // The verifier is bytes(g^x mod N) for the normalized e-mail identity. It and the salt leave as
  // base64url text.
  const core::SecretBytes verifier = internal::srp_verifier(email, login_key->span(), salt);
  return RegistrationValues{core::base64url_encode(salt), core::base64url_encode(verifier.span())};
}

core::Result<PreparedRegistration> prepare_registration(std::string_view email,
                                                        std::span<const unsigned char> password) {
  // Each registration gets a fresh random secret key and salt. The salt comes back only inside the
  // encoded values; the secret key is returned as raw secret bytes.
  core::SecretBytes secret_key = core::random_secret(kSecretKeyBytes);
  const core::SecretBytes salt = core::random_secret(kSaltBytes);
  auto values = registration_values(email, password, secret_key.span(), salt.span());
  if (!values) return std::unexpected(values.error());
  return PreparedRegistration{std::move(values->srp_salt), std::move(values->srp_verifier),
                              std::move(secret_key)};
}

// The password and secret key stay the same but the salt is new. Because x hashes the salt, the
// new verifier differs from the old one.
core::Result<RegistrationValues> rotation_values(std::string_view email,
                                                 std::span<const unsigned char> password,
                                                 std::span<const unsigned char> secret_key) {
  const core::SecretBytes salt = core::random_secret(kSaltBytes);
  return registration_values(email, password, secret_key, salt.span());
}

}  // namespace account
