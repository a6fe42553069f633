/*
 * Builds and checks device packages. A package holds a salt, a public key, and the vault key and
 * signing seed, each sealed under its own subkey of a root key derived from the master password
 * and a random device secret. new_device_package makes fresh secrets, fills every field the wrap
 * context and root key read, and then calls wrap_package_keys. validate_package checks only the
 * stored shape and opens nothing. Each wrapped key is bound by package_wrap_context to vault id,
 * device id, wrap revision and purpose word, so it opens only for that exact package revision.
 */
#include "vault_core/device_package.hpp"

#include <cstdint>

#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/signatures.hpp"
#include "vault_core/uuid.hpp"

namespace core {

namespace {

// Seals one 32-byte key under the subkey `purpose` of the root key, bound to
// the package and the key's purpose word.
Result<Envelope> wrap_one(std::span<const unsigned char> root_key, const DevicePackage& package,
                          std::string_view purpose, std::string_view word,
                          std::span<const unsigned char> key) {
  auto subkey = derive_subkey(root_key, purpose);
  if (!subkey) return fail(subkey.error());
  const std::string context = package_wrap_context(package, word);
  return seal_envelope(subkey->span(), as_bytes(context), key);
}

// Checks only the shape: the envelope format, a nonce of kNonceBytes and a ciphertext of exactly
// kWrappedKeyCiphertextBytes. Nothing is decrypted, so a package under a wrong password still
// passes. A decode failure keeps base64url_decode's own error.
Result<void> check_wrapped_key(const Envelope& envelope) {
  if (envelope.format != kEnvelopeFormat) return fail(Error::invalid_key_envelope);
  auto nonce = base64url_decode(envelope.nonce);
  if (!nonce) return fail(nonce.error());
  if (nonce->size() != kNonceBytes) return fail(Error::invalid_key_envelope);
  auto sealed = base64url_decode(envelope.ciphertext);
  if (!sealed) return fail(sealed.error());
  if (sealed->size() != kWrappedKeyCiphertextBytes) return fail(Error::invalid_key_envelope);
  return {};
}

}  // namespace

// The fields are joined with '/' and not escaped. With revision 3 and purpose word w, the text is
// the package-wrap label followed by vault_id/device_id/3/w. Raising wrap_revision therefore
// changes the context of both wrapped keys.
std::string package_wrap_context(const DevicePackage& package, std::string_view purpose) {
  std::string context(labels::kPackageWrap);
  context.append(package.vault_id);
  context.push_back('/');
  context.append(package.device_id);
  context.push_back('/');
  context.append(std::to_string(package.wrap_revision));
  context.push_back('/');
  context.append(purpose);
  return context;
}

// wrap_one reads vault_id, device_id and wrap_revision from the package, so these must already
// hold their final values when this is called.
Result<void> wrap_package_keys(std::span<const unsigned char> root_key, DevicePackage& package,
                               std::span<const unsigned char> vault_key,
                               std::span<const unsigned char> signing_seed) {
  // Both envelopes are built before either replaces the package's, so a
  // failure leaves the package as it was.
  auto wrapped_vault =
      wrap_one(root_key, package, labels::kWrapVaultKey, labels::kPurposeVaultKey, vault_key);
  if (!wrapped_vault) return fail(wrapped_vault.error());
  auto wrapped_signing = wrap_one(root_key, package, labels::kWrapSigningKey,
                                  labels::kPurposeSigningKey, signing_seed);
  if (!wrapped_signing) return fail(wrapped_signing.error());
  package.wrapped_vault_key = std::move(*wrapped_vault);
  package.wrapped_signing_key = std::move(*wrapped_signing);
  return {};
}

Result<NewDevice> new_device_package(std::span<const unsigned char> master_password,
                                     std::string_view origin, std::string_view vault_id,
                                     std::span<const unsigned char> vault_key) {
  // The signing seed; its public key goes into the package, and the seed itself is stored only in
  // wrapped form.
  SecretBytes seed = random_secret(kKeyBytes);
  SecretText device_key;
  {
    // The raw device secret exists only inside this block. What is kept is its base64url text,
    // which derive_root_key decodes again.
    const SecretBytes secret = random_secret(kDeviceSecretBytes);
    device_key = base64url_encode_secret(secret.span());
  }
  unsigned char salt[kRootSaltBytes];
  random_bytes(salt);
  auto public_key = ed25519_public_key(seed.span());
  if (!public_key) return fail(public_key.error());

  // Every field read by package_wrap_context and derive_root_key is set before wrapping. The empty
  // envelopes are placeholders that wrap_package_keys overwrites.
  DevicePackage package;
  package.format = kPackageFormat;
  package.vault_id = std::string(vault_id);
  package.device_id = new_identifier();
  package.wrap_revision = 1;
  package.salt = base64url_encode(salt);
  package.public_key = base64url_encode(*public_key);
  package.wrapped_vault_key = Envelope{kEnvelopeFormat, {}, {}};
  package.wrapped_signing_key = Envelope{kEnvelopeFormat, {}, {}};

  // The salt is passed as the encoded text just stored in the package, so unlocking later can
  // derive the same root key from the package alone.
  auto root_key = derive_root_key(master_password, device_key.view(), package.salt);
  if (!root_key) return fail(root_key.error());
  if (auto wrapped = wrap_package_keys(root_key->span(), package, vault_key, seed.span()); !wrapped)
    return fail(wrapped.error());

  // The vault key is copied into the result, so the caller's span need not outlive this call.
  return NewDevice{
      DeviceFile{kDeviceFileFormat, std::string(origin), std::move(device_key), std::move(package)},
      SecretBytes(vault_key), std::move(seed)};
}

// The checks run in order: format, wrap revision in 1..kMaxWrapRevision, UUID ids, salt of
// kRootSaltBytes, public key of kKeyBytes, then both wrapped keys. The first failure is returned.
Result<void> validate_package(const DevicePackage& package) {
  if (package.format != kPackageFormat || package.wrap_revision == 0 ||
      package.wrap_revision > kMaxWrapRevision)
    return fail(Error::invalid_device_package);
  if (!is_uuid_text(package.vault_id) || !is_uuid_text(package.device_id))
    return fail(Error::invalid_device_package);

  auto salt = base64url_decode(package.salt);
  if (!salt) return fail(salt.error());
  if (salt->size() != kRootSaltBytes) return fail(Error::invalid_device_package);
  auto public_key = base64url_decode(package.public_key);
  if (!public_key) return fail(public_key.error());
  if (public_key->size() != kKeyBytes) return fail(Error::invalid_device_package);

  if (auto checked = check_wrapped_key(package.wrapped_vault_key); !checked) return checked;
  return check_wrapped_key(package.wrapped_signing_key);
}

}  // namespace core
