// Account key material: the three keys that the master password, the Secret
// Key and the account salt give (login key for SRP, personal vault key,
// identity-wrap key), their unlock bundle for biometric unlock, account items
// sealed under a vault key, and the salt and SRP verifier the service keeps.
//
// Each derivation is one Argon2id run (64 MiB, 3 passes): call these from a
// blocking worker, never from the window's event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vault_core/envelope.hpp"
#include "vault_core/error.hpp"
#include "vault_core/secret.hpp"

namespace account {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kSecretKeyBytes = 16;

// The SRP identity of an e-mail address: Unicode white space removed at both
// ends, full lower-case mapping (root locale), as UTF-8. The client and the
// account service's test double both use this one function.
std::string srp_identity(std::string_view email);

// Argon2id over label | 0x00 | len(password) as u32 big-endian | password |
// Secret Key, salted with the account salt. "master_password_length" (not
// 12..=1024 bytes, tested first), "invalid_salt" (not 16 bytes), "kdf_error".
core::Result<core::SecretBytes> derive_account_key(std::string_view label,
                                                   std::span<const unsigned char> password,
                                                   std::span<const unsigned char> secret_key,
                                                   std::span<const unsigned char> salt);

// Everything needed to sign in and open the personal vault and the identity
// key without the master password. Kept in the 112-byte sealed layout
// salt | login_key | vault_key | identity_wrap_key, zeroed when dropped.
class UnlockSecrets {
 public:
  static constexpr std::size_t kSealedBytes = kSaltBytes + 3 * kKeyBytes;

  // After a password login: derives the vault and identity-wrap keys.
  // "invalid_salt" before any derivation, then derive_account_key's codes.
  // The login key is taken over (and wiped on failure).
  static core::Result<UnlockSecrets> complete(std::span<const unsigned char> salt,
                                              core::SecretBytes login_key,
                                              std::span<const unsigned char> password,
                                              std::span<const unsigned char> secret_key);

  // The unlock bundle, bound to the caller's context text.
  core::Result<core::Envelope> seal(std::span<const unsigned char> key,
                                    std::string_view context) const;
  // Every failure is "unlock_bundle_invalid".
  static core::Result<UnlockSecrets> open(std::span<const unsigned char> key,
                                          std::string_view context, const core::Envelope& sealed);

  UnlockSecrets(UnlockSecrets&&) noexcept = default;
  UnlockSecrets& operator=(UnlockSecrets&&) noexcept = default;
  UnlockSecrets clone() const { return UnlockSecrets(bytes_.clone()); }

  std::span<const unsigned char> salt() const noexcept { return part(0, kSaltBytes); }
  std::span<const unsigned char> login_key() const noexcept { return part(kSaltBytes, kKeyBytes); }
  std::span<const unsigned char> vault_key() const noexcept {
    return part(kSaltBytes + kKeyBytes, kKeyBytes);
  }
  std::span<const unsigned char> identity_wrap_key() const noexcept {
    return part(kSaltBytes + 2 * kKeyBytes, kKeyBytes);
  }

 private:
  explicit UnlockSecrets(core::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  std::span<const unsigned char> part(std::size_t offset, std::size_t size) const noexcept {
    return bytes_.span().subspan(offset, size);
  }
  core::SecretBytes bytes_;
};

// The 32-byte key of one account vault (personal: derived; shared: random),
// with the item operations. Zeroed when dropped.
class DerivedVaultKey {
 public:
  static DerivedVaultKey generate_random();
  // "invalid_key" unless exactly 32 bytes.
  static core::Result<DerivedVaultKey> from_bytes(std::span<const unsigned char> key);

  DerivedVaultKey(DerivedVaultKey&&) noexcept = default;
  DerivedVaultKey& operator=(DerivedVaultKey&&) noexcept = default;
  DerivedVaultKey clone() const { return DerivedVaultKey(key_.clone()); }

  std::span<const unsigned char> bytes() const noexcept { return key_.span(); }

  // The item's envelope, bound to vault id, item id and revision. "invalid_item"
  // when the item id is not a UUID text or the revision is 0; the vault id is
  // taken as given.
  core::Result<core::Envelope> encrypt_item(std::string_view vault_id, std::string_view item_id,
                                            std::uint64_t revision,
                                            std::span<const unsigned char> plaintext) const;
  core::Result<core::SecretBytes> decrypt_item(std::string_view vault_id, std::string_view item_id,
                                               std::uint64_t revision,
                                               const core::Envelope& envelope) const;

 private:
  explicit DerivedVaultKey(core::SecretBytes key) : key_(std::move(key)) {}
  core::SecretBytes key_;
};

// What the service stores for an SRP login: base64url (no padding) of the
// 16 salt bytes and of the verifier.
struct RegistrationValues {
  std::string srp_salt;
  std::string srp_verifier;
};

struct PreparedRegistration {
  std::string srp_salt;
  std::string srp_verifier;
  core::SecretBytes secret_key;  // 16 bytes, shown once through SecretKey::display
};

core::Result<RegistrationValues> registration_values(std::string_view email,
                                                     std::span<const unsigned char> password,
                                                     std::span<const unsigned char> secret_key,
                                                     std::span<const unsigned char> salt);

// A new account: fresh random Secret Key and salt.
core::Result<PreparedRegistration> prepare_registration(std::string_view email,
                                                        std::span<const unsigned char> password);

// A password change or recovery: the same Secret Key under a fresh salt.
core::Result<RegistrationValues> rotation_values(std::string_view email,
                                                 std::span<const unsigned char> password,
                                                 std::span<const unsigned char> secret_key);

}  // namespace account
