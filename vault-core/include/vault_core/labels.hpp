// Context labels: fixed ASCII texts that keep every key derivation,
// associated-data text and signed message of one purpose apart from all
// others. Each is "quillet/<purpose>/v<version>" (with the separator that
// follows it where the text continues). They are part of the stored formats:
// changing one makes every existing vault, package or signature unreadable.
#pragma once

#include <string_view>

namespace core::labels {

// Argon2id input of the device root key; followed in the input by one zero byte.
inline constexpr std::string_view kRootKey = "quillet/root-key/v1";
// HKDF salt of every subkey derivation.
inline constexpr std::string_view kSubkeySalt = "quillet/subkey-salt/v1";

// HKDF info of the two package wrapping subkeys.
inline constexpr std::string_view kWrapVaultKey = "quillet/wrap/vault-key/v1";
inline constexpr std::string_view kWrapSigningKey = "quillet/wrap/signing-key/v1";
// Last element of the package-wrap associated data, one per wrapped key.
inline constexpr std::string_view kPurposeVaultKey = "vault-key";
inline constexpr std::string_view kPurposeSigningKey = "signing-key";
// Start of the package-wrap associated data: <label><vault_id>/<device_id>/<rev>/<purpose>.
inline constexpr std::string_view kPackageWrap = "quillet/package-wrap/v1/";

// Item keys and item associated data, shared by device-file and account vaults:
// info = <kItemKeyPrefix><item id>; ad = <kItemData><vault id>/<item id>/<revision>.
inline constexpr std::string_view kItemKeyPrefix = "quillet/item-key/v1/";
inline constexpr std::string_view kItemData = "quillet/item/v1/";

// Backup manifests: info = <kManifestKeyPrefix><backup id>;
// ad = <kManifest><vault id>/<backup id>.
inline constexpr std::string_view kManifestKeyPrefix = "quillet/manifest-key/v1/";
inline constexpr std::string_view kManifest = "quillet/manifest/v1/";

// Start of every challenge a device signs: <label><origin>:<device_id>:<rev>:...
inline constexpr std::string_view kDeviceAuth = "quillet/device-auth/v1:";
// Start of the registration message: <label><text>:<package JSON>.
inline constexpr std::string_view kDeviceRegistration = "quillet/device-registration/v1:";

}  // namespace core::labels

// Shorter spelling for callers in other namespaces: labels::kItemData.
namespace labels = core::labels;

// ---------------------------------------------------------------------------
// Account, sharing and sealed-box labels (account core). Add them inside
// namespace core::labels below, in the same "quillet/<purpose>/v1" form.
// ---------------------------------------------------------------------------
namespace core::labels {

// Argon2id input prefixes of the three account keys (each followed in the
// input by one zero byte): SRP login key, personal vault key, identity-wrap key.
inline constexpr std::string_view kAccountLogin = "quillet/account-login/v1";
inline constexpr std::string_view kAccountVault = "quillet/account-vault/v1";
inline constexpr std::string_view kAccountIdentity = "quillet/account-identity/v1";
// Unlock bundle associated data: <label>\n<caller context>.
inline constexpr std::string_view kDeviceUnlock = "quillet/device-unlock/v1";
// Vault-key wrap to a member: HKDF salt; context <label>/<vault id>/<account id>.
inline constexpr std::string_view kVaultKeyWrap = "quillet/vault-key-wrap/v1";
// Associated data of the wrapped identity private key (alone).
inline constexpr std::string_view kIdentityKey = "quillet/identity-key/v1";
// HKDF salt of every sealed box.
inline constexpr std::string_view kOauthSeal = "quillet/oauth-seal/v1";
// Sealed-box contexts: <label><grant id>/<request id>, for a result released to
// an outside client and for a change the client proposes.
inline constexpr std::string_view kOauthResult = "quillet/oauth-result/v1/";
inline constexpr std::string_view kOauthPatch = "quillet/oauth-patch/v1/";

}  // namespace core::labels
