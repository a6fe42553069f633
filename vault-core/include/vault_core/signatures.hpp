// Device signatures and backup manifests: the free functions around the
// signing and manifest operations of UnlockedVault.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "vault_core/device_package.hpp"
#include "vault_core/error.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace core {

inline constexpr std::size_t kMaxChallengeBytes = 1024;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kManifestDigestBytes = 32;

// Ed25519 (RFC 8032, pure) from a 32-byte seed. The seed must be 32 bytes
// ("invalid_key" otherwise).
Result<std::array<unsigned char, 32>> ed25519_public_key(std::span<const unsigned char> seed);
Result<std::array<unsigned char, 64>> ed25519_sign(std::span<const unsigned char> seed,
                                                   std::span<const unsigned char> message);
// True when `signature` is a valid signature of `message` under the 32-byte
// `public_key`.
bool ed25519_verify(std::span<const unsigned char> public_key,
                    std::span<const unsigned char> message,
                    std::span<const unsigned char> signature);

// <device-registration label><text>:<package as compact JSON in key order>.
// "serialize_error".
Result<std::string> registration_message(std::string_view text, const DevicePackage& package);

// The prefix every challenge of this device must start with.
std::string challenge_prefix(const UnlockedVault& vault);

// <manifest label><vault id>/<backup id>; "invalid_backup_id" unless the id is
// a UUID already in lower-case hyphenated form.
Result<std::string> backup_manifest_context(const UnlockedVault& vault, std::string_view backup_id);

}  // namespace core
