// An unlocked device-file vault: the device file and the two keys it wraps
// (vault key, signing seed). Items are sealed under per-item subkeys of the
// vault key; the signing seed signs challenges and registrations. Keys and
// the device secret are zeroed when the value is dropped. Used by one thread
// at a time; only rotate_unlock changes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vault_core/device_package.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/error.hpp"
#include "vault_core/secret.hpp"

namespace core {

// Seals / opens one item of a vault under the item key derived from
// `vault_key` for `item_id`, bound to the vault id, the item id (both texts
// exactly as given) and the revision. Device-file and account vaults share
// this, so an item has one form whichever kind of vault holds it.
// "invalid_item" when the item id is not a UUID text or the revision is 0.
Result<Envelope> seal_item(std::span<const unsigned char> vault_key, std::string_view vault_id,
                           std::string_view item_id, std::uint64_t revision,
                           std::span<const unsigned char> plaintext);
Result<SecretBytes> open_item(std::span<const unsigned char> vault_key, std::string_view vault_id,
                              std::string_view item_id, std::uint64_t revision,
                              const Envelope& envelope);

class UnlockedVault {
 public:
  // A new vault (fresh vault id and vault key) with its first device.
  static Result<UnlockedVault> create(std::span<const unsigned char> master_password,
                                      std::string_view origin);
  // Reads and checks the device file, derives the root key and opens the
  // two wrapped keys. "invalid_device_file", "unsupported_format", the
  // package check's codes, "master_password_length", "unlock_failed", ...
  static Result<UnlockedVault> unlock(std::span<const unsigned char> master_password,
                                      std::string_view device_file_json);

  UnlockedVault(UnlockedVault&&) noexcept = default;
  UnlockedVault& operator=(UnlockedVault&&) noexcept = default;

  // A second device of the same vault (same vault id and key, new device id,
  // secret, salt and signing seed) protected by `master_password`.
  Result<UnlockedVault> add_device(std::span<const unsigned char> master_password) const;

  // Seals / opens an item bound to this vault, the item id text exactly as
  // given (any UUID form) and the revision (at least 1). "invalid_item".
  Result<Envelope> encrypt(std::string_view item_id, std::uint64_t revision,
                           std::span<const unsigned char> plaintext) const;
  Result<SecretBytes> decrypt(std::string_view item_id, std::uint64_t revision,
                              const Envelope& envelope) const;

  // The device file as compact JSON (the bytes of device.json); it holds the
  // device secret, so it stays in zeroing memory. "serialize_error".
  Result<SecretText> device_file_json() const;

  // New device secret, salt and signing seed, both keys wrapped again under
  // `new_master_password`, wrap revision + 1. Changes the receiver only when
  // every step succeeded. "revision_exhausted" from 2,147,483,647.
  Result<void> rotate_unlock(std::span<const unsigned char> new_master_password);

  // Signs a challenge that starts with this device's prefix
  // (<device-auth label><origin>:<device_id>:<wrap_revision>:), is longer than
  // it and at most 1024 bytes; the signature as base64url (86 characters).
  // "unsafe_challenge" otherwise.
  Result<std::string> sign_challenge(std::span<const unsigned char> challenge) const;
  Result<std::string> sign_challenge(std::string_view challenge) const {
    return sign_challenge(as_bytes(challenge));
  }
  // The signature over registration_message(origin, package), base64url.
  Result<std::string> registration_proof() const;

  // Backup manifests: the 32-byte digest sealed under a key derived from the
  // vault key for this lower-case hyphenated backup id.
  Result<Envelope> seal_backup_manifest(std::string_view backup_id,
                                        std::span<const unsigned char> digest) const;
  // "invalid_backup_id", the envelope's codes ("unlock_failed" for another
  // vault or backup id), or "backup_authentication_failed" for another digest.
  Result<void> verify_backup_manifest(std::string_view backup_id,
                                      std::span<const unsigned char> expected_digest,
                                      const Envelope& manifest) const;

  const DeviceFile& device_file() const noexcept { return file_; }
  const DevicePackage& package() const noexcept { return file_.package; }
  const std::string& origin() const noexcept { return file_.origin; }
  const std::string& vault_id() const noexcept { return file_.package.vault_id; }
  const std::string& device_id() const noexcept { return file_.package.device_id; }
  std::uint32_t wrap_revision() const noexcept { return file_.package.wrap_revision; }

 private:
  explicit UnlockedVault(NewDevice device) noexcept;

  DeviceFile file_;
  SecretBytes vault_key_;
  SecretBytes signing_key_;
};

}  // namespace core
