// Device packages and device files. A package wraps the vault key and the
// device's Ed25519 signing seed under two subkeys of the device's root key
// and carries the device's public identity; it is what a device registers
// with a service. The device file adds the device secret and the origin.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "vault_core/envelope.hpp"
#include "vault_core/error.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace core {

inline constexpr std::uint32_t kPackageFormat = 2;
inline constexpr std::uint32_t kDeviceFileFormat = 2;
inline constexpr std::uint32_t kMaxWrapRevision = 2'147'483'647;
inline constexpr std::size_t kWrappedKeyCiphertextBytes = kKeyBytes + kTagBytes;

struct DevicePackage {
  std::uint32_t format = kPackageFormat;
  std::string vault_id;   // UUID text, used in associated data exactly as written
  std::string device_id;  // UUID text, likewise
  std::uint32_t wrap_revision = 0;
  std::string salt;        // base64url of the 16-byte root-key salt
  std::string public_key;  // base64url of the 32-byte Ed25519 public key
  Envelope wrapped_vault_key;
  Envelope wrapped_signing_key;

  bool operator==(const DevicePackage&) const = default;
};

// The content of one device's device file (device.json, or a cloud device's
// file). Move-only: it holds the device secret.
struct DeviceFile {
  std::uint32_t format = kDeviceFileFormat;
  std::string origin;
  SecretText device_key;  // base64url of the 32-byte device secret
  DevicePackage package;

  DeviceFile clone() const { return {format, origin, device_key.clone(), package}; }
};

// What makes up an unlocked device: its device file, the 32-byte vault key
// and the 32-byte signing seed.
struct NewDevice {
  DeviceFile device_file;
  SecretBytes vault_key;
  SecretBytes signing_key;
};

// Builds a new device of the vault `vault_id` (fresh device id, device
// secret, salt and signing seed; wrap revision 1) whose package wraps
// `vault_key` under the root key of `master_password`.
Result<NewDevice> new_device_package(std::span<const unsigned char> master_password,
                                     std::string_view origin, std::string_view vault_id,
                                     std::span<const unsigned char> vault_key);

// Replaces both envelopes of `package`, wrapping `vault_key` and
// `signing_seed` under subkeys of `root_key`. The package's ids and wrap
// revision must be final: they go into the associated data.
Result<void> wrap_package_keys(std::span<const unsigned char> root_key, DevicePackage& package,
                               std::span<const unsigned char> vault_key,
                               std::span<const unsigned char> signing_seed);

// <package-wrap label><vault_id>/<device_id>/<wrap_revision>/<purpose word>,
// ids as they stand in the package. `purpose` is labels::kPurposeVaultKey or
// labels::kPurposeSigningKey.
std::string package_wrap_context(const DevicePackage& package, std::string_view purpose);

// The check every package passes before use: "invalid_device_package",
// "invalid_encoding" or "invalid_key_envelope", in the documented order.
// Does not open the envelopes.
Result<void> validate_package(const DevicePackage& package);

}  // namespace core

template <>
struct record::Schema<core::DevicePackage> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&core::DevicePackage::format>("format"),
      record::field<&core::DevicePackage::vault_id>("vault_id"),
      record::field<&core::DevicePackage::device_id>("device_id"),
      record::field<&core::DevicePackage::wrap_revision>("wrap_revision"),
      record::field<&core::DevicePackage::salt>("salt"),
      record::field<&core::DevicePackage::public_key>("public_key"),
      record::field<&core::DevicePackage::wrapped_vault_key>("wrapped_vault_key"),
      record::field<&core::DevicePackage::wrapped_signing_key>("wrapped_signing_key"),
  };
};

template <>
struct record::Schema<core::DeviceFile> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&core::DeviceFile::format>("format"),
      record::field<&core::DeviceFile::origin>("origin"),
      record::field<&core::DeviceFile::device_key>("device_key"),
      record::field<&core::DeviceFile::package>("package"),
  };
};
