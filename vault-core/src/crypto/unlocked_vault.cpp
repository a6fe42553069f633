/*
 * UnlockedVault holds a parsed device file together with the vault key and signing seed opened
 * from it. It encrypts items under per-item subkeys of the vault key. create makes a new vault
 * with its first device. unlock parses a device file, validates it, derives the root key, opens
 * both wrapped keys, and checks the seed against the package's public key. add_device builds a
 * further device package for the same vault. rotate_unlock replaces this device's secret, salt,
 * seed and password while keeping the vault key, so existing items still open.
 */
#include "vault_core/unlocked_vault.hpp"

#include <sodium.h>

#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/record.hpp"
#include "vault_core/signatures.hpp"
#include "vault_core/uuid.hpp"

namespace core {

namespace {

// The item key and associated data of one item of one vault; the ids are the
// caller's texts, never re-formatted.
struct ItemBinding {
  SecretBytes key;
  std::string associated_data;
};

Result<ItemBinding> bind_item(std::span<const unsigned char> vault_key, std::string_view vault_id,
                              std::string_view item_id, std::uint64_t revision) {
  // Revision 0 and item ids that are not UUID text are refused before any derivation. The vault id
  // is not checked here.
  if (revision == 0 || !is_uuid_text(item_id)) return fail(Error::invalid_item);
  // The item key depends only on the item id, so all revisions of an item share one key and only
  // the associated data separates them.
  std::string info(labels::kItemKeyPrefix);
  info.append(item_id);
  auto key = derive_subkey(vault_key, info);
  if (!key) return fail(key.error());
  std::string associated_data(labels::kItemData);
  associated_data.append(vault_id);
  associated_data.push_back('/');
  associated_data.append(item_id);
  associated_data.push_back('/');
  // With revision 2, the associated data is the item label followed by vault_id/item_id/2. Opening
  // that envelope with revision 3 then fails with unlock_failed.
  associated_data.append(std::to_string(revision));
  return ItemBinding{std::move(*key), std::move(associated_data)};
}

// Opens one wrapped key of the package and checks it is a 32-byte key.
Result<SecretBytes> unwrap_one(std::span<const unsigned char> root_key,
                               const DevicePackage& package, std::string_view purpose,
                               std::string_view word, const Envelope& envelope) {
  auto subkey = derive_subkey(root_key, purpose);
  if (!subkey) return fail(subkey.error());
  const std::string context = package_wrap_context(package, word);
  auto key = open_envelope(subkey->span(), as_bytes(context), envelope);
  if (!key) return fail(key.error());
  // A wrapped value that opens correctly but is not 32 bytes is still refused with invalid_key.
  if (auto checked = check_key(key->span()); !checked) return fail(checked.error());
  return key;
}

}  // namespace

// Takes ownership of the NewDevice; all three members are moved out of it.
UnlockedVault::UnlockedVault(NewDevice device) noexcept
    : file_(std::move(device.device_file)),
      vault_key_(std::move(device.vault_key)),
      signing_key_(std::move(device.signing_key)) {}

Result<UnlockedVault> UnlockedVault::create(std::span<const unsigned char> master_password,
                                            std::string_view origin) {
  const std::string vault_id = new_identifier();
  // The vault key exists only here. new_device_package copies it into the returned device, so this
  // local copy can go at the end of the call.
  const SecretBytes vault_key = random_secret(kKeyBytes);
  auto device = new_device_package(master_password, origin, vault_id, vault_key.span());
  if (!device) return fail(device.error());
  return UnlockedVault(std::move(*device));
}

Result<UnlockedVault> UnlockedVault::unlock(std::span<const unsigned char> master_password,
                                            std::string_view device_file_json) {
  DeviceFile file;
  try {
    auto read = record::read<DeviceFile>(device_file_json);
    // A parse that reports failure and one that throws both end as invalid_device_file.
    if (!read) return fail(Error::invalid_device_file);
    file = std::move(*read);
  } catch (...) {
    return fail(Error::invalid_device_file);
  }
  // The format check and validate_package run before the costly password hash, so a malformed file
  // is refused without deriving anything.
  if (file.format != kDeviceFileFormat) return fail(Error::unsupported_format);
  if (auto valid = validate_package(file.package); !valid) return fail(valid.error());

  // With a wrong password, the root key still derives, but both unwraps then fail with
  // unlock_failed.
  auto root_key = derive_root_key(master_password, file.device_key.view(), file.package.salt);
  if (!root_key) return fail(root_key.error());
  auto vault_key = unwrap_one(root_key->span(), file.package, labels::kWrapVaultKey,
                              labels::kPurposeVaultKey, file.package.wrapped_vault_key);
  if (!vault_key) return fail(vault_key.error());
  auto seed = unwrap_one(root_key->span(), file.package, labels::kWrapSigningKey,
                         labels::kPurposeSigningKey, file.package.wrapped_signing_key);
  if (!seed) return fail(seed.error());

  // Both keys opened; the seed must still belong to the package's public key,
  // or the package was put together from two devices.
  auto public_key = ed25519_public_key(seed->span());
  if (!public_key) return fail(public_key.error());
  // Compares the freshly encoded public key with the stored text, both as base64url strings.
  if (base64url_encode(*public_key) != file.package.public_key) return fail(Error::unlock_failed);

  return UnlockedVault(NewDevice{std::move(file), std::move(*vault_key), std::move(*seed)});
}

Result<UnlockedVault> UnlockedVault::add_device(
    std::span<const unsigned char> master_password) const {
  // The new device gets its own device id, secret, salt, seed and file under the same vault id and
  // origin; the password may differ from this device's. This object and its file are left
  // unchanged.
  auto device =
      new_device_package(master_password, file_.origin, file_.package.vault_id, vault_key_.span());
  if (!device) return fail(device.error());
  return UnlockedVault(std::move(*device));
}

Result<Envelope> seal_item(std::span<const unsigned char> vault_key, std::string_view vault_id,
                           std::string_view item_id, std::uint64_t revision,
                           std::span<const unsigned char> plaintext) {
  // The free functions take the vault key and vault id directly, so they can seal and open items
  // without an UnlockedVault.
  auto binding = bind_item(vault_key, vault_id, item_id, revision);
  if (!binding) return fail(binding.error());
  return seal_envelope(binding->key.span(), as_bytes(binding->associated_data), plaintext);
}

Result<SecretBytes> open_item(std::span<const unsigned char> vault_key, std::string_view vault_id,
                              std::string_view item_id, std::uint64_t revision,
                              const Envelope& envelope) {
  auto binding = bind_item(vault_key, vault_id, item_id, revision);
  if (!binding) return fail(binding.error());
  return open_envelope(binding->key.span(), as_bytes(binding->associated_data), envelope);
}

Result<Envelope> UnlockedVault::encrypt(std::string_view item_id, std::uint64_t revision,
                                        std::span<const unsigned char> plaintext) const {
  return seal_item(vault_key_.span(), vault_id(), item_id, revision, plaintext);
}

Result<SecretBytes> UnlockedVault::decrypt(std::string_view item_id, std::uint64_t revision,
                                           const Envelope& envelope) const {
  return open_item(vault_key_.span(), vault_id(), item_id, revision, envelope);
}

Result<SecretText> UnlockedVault::device_file_json() const {
  try {
    // The JSON includes the device key text, which is why the result is SecretText. Any
    // serialization exception becomes serialize_error.
    return record::write(file_);
  } catch (...) {
    return fail(Error::serialize_error);
  }
}

Result<void> UnlockedVault::rotate_unlock(std::span<const unsigned char> new_master_password) {
  SecretText device_key;
  {
    const SecretBytes secret = random_secret(kDeviceSecretBytes);
    device_key = base64url_encode_secret(secret.span());
  }
  SecretBytes seed = random_secret(kKeyBytes);

  // Works on a copy, so file_ and signing_key_ are untouched if any step below fails. The device
  // and vault ids carry over unchanged.
  DevicePackage package = file_.package;
  // The revision is checked before it is raised, so it never passes kMaxWrapRevision, which
  // validate_package would reject.
  if (package.wrap_revision >= kMaxWrapRevision) return fail(Error::revision_exhausted);
  package.wrap_revision += 1;
  unsigned char salt[kRootSaltBytes];
  random_bytes(salt);
  package.salt = base64url_encode(salt);
  // A new seed means a new public key. Signatures made after rotation verify only under this new
  // key.
  auto public_key = ed25519_public_key(seed.span());
  if (!public_key) return fail(public_key.error());
  package.public_key = base64url_encode(*public_key);

  // The root key comes from the new password and the new device secret. The wrapped vault key
  // stays the same, so items sealed earlier still open.
  auto root_key = derive_root_key(new_master_password, device_key.view(), package.salt);
  if (!root_key) return fail(root_key.error());
  if (auto wrapped = wrap_package_keys(root_key->span(), package, vault_key_.span(), seed.span());
      !wrapped)
    return fail(wrapped.error());

  // Every step succeeded: only now does the receiver change. The old secret
  // and seed are wiped as their buffers are replaced.
  file_.device_key = std::move(device_key);
  file_.package = std::move(package);
  signing_key_ = std::move(seed);
  return {};
}

}  // namespace core
