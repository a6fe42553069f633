/*
 * Ed25519 signing from a 32-byte seed, plus the exact messages the vault signs or seals: device
 * registration, server challenges and backup manifests. Each signing call rebuilds the key pair
 * from the seed, so only the seed is ever held. UnlockedVault signs with its signing key and seals
 * manifests under per-backup subkeys of its vault key. Signatures are returned as base64url text.
 */
#include "vault_core/signatures.hpp"

#include <sodium.h>

#include <charconv>

#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/record.hpp"
#include "vault_core/uuid.hpp"

#include "sodium_ready.hpp"
namespace core {

static_assert(crypto_sign_SEEDBYTES == kKeyBytes);
static_assert(crypto_sign_BYTES == kSignatureBytes);

// The secret key generated alongside is discarded; only the public half is returned.
Result<std::array<unsigned char, 32>> ed25519_public_key(std::span<const unsigned char> seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return fail(Error::invalid_key);
  detail::sodium_ready();
  std::array<unsigned char, 32> public_key{};
  SecretBytes secret_key(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  return public_key;
}

Result<std::array<unsigned char, 64>> ed25519_sign(std::span<const unsigned char> seed,
                                                   std::span<const unsigned char> message) {
  if (seed.size() != crypto_sign_SEEDBYTES) return fail(Error::invalid_key);
  detail::sodium_ready();
  std::array<unsigned char, 32> public_key{};
  // The expanded secret key is rebuilt from the seed on each call and lives only in this
  // SecretBytes for the one signature.
  SecretBytes secret_key(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  std::array<unsigned char, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       secret_key.data());
  return signature;
}

bool ed25519_verify(std::span<const unsigned char> public_key,
                    std::span<const unsigned char> message,
                    std::span<const unsigned char> signature) {
  // A wrongly sized key or signature returns false, the same result as a bad signature.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
    return false;
  detail::sodium_ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

// The message is the registration label, the caller's text, a ':', and the package's serialized
// JSON. The signed bytes follow record::write output exactly, so any change to serialization
// changes the message. Any exception becomes serialize_error.
Result<std::string> registration_message(std::string_view text, const DevicePackage& package) {
  try {
    const SecretText json = record::write(package);
    std::string message;
    message.reserve(labels::kDeviceRegistration.size() + text.size() + 1 + json.size());
    message.append(labels::kDeviceRegistration);
    message.append(text);
    message.push_back(':');
    message.append(json.view());
    return message;
  } catch (...) {
    return fail(Error::serialize_error);
  }
}

// The prefix ends in ':' and binds a challenge to origin, device id and wrap revision. After
// rotate_unlock raises the revision, challenges built with the old prefix are refused.
std::string challenge_prefix(const UnlockedVault& vault) {
  std::string prefix(labels::kDeviceAuth);
  prefix.append(vault.origin());
  prefix.push_back(':');
  prefix.append(vault.device_id());
  prefix.push_back(':');
  prefix.append(std::to_string(vault.wrap_revision()));
  prefix.push_back(':');
  return prefix;
}

Result<std::string> backup_manifest_context(const UnlockedVault& vault,
                                            std::string_view backup_id) {
  const auto uuid = parse_uuid(backup_id);
  // Only the lower-case hyphenated form: the id goes into the key derivation
  // and the associated data, so one backup must have exactly one spelling.
  if (!uuid || uuid_text(*uuid) != backup_id) return fail(Error::invalid_backup_id);
  std::string context(labels::kManifest);
  context.append(vault.vault_id());
  context.push_back('/');
  context.append(backup_id);
  return context;
}

// ------------------------------------------------------------ UnlockedVault

Result<std::string> UnlockedVault::sign_challenge(std::span<const unsigned char> challenge) const {
  const std::string prefix = challenge_prefix(*this);
  const std::string_view text(reinterpret_cast<const char*>(challenge.data()), challenge.size());
  // The challenge must start with the prefix, be strictly longer than it, and be at most
  // kMaxChallengeBytes. A challenge equal to the prefix, with nothing after the last colon, is
  // refused. One naming another origin, device or revision is refused too. The whole challenge,
  // prefix included, is signed.
  if (text.size() <= prefix.size() || !text.starts_with(prefix) || text.size() > kMaxChallengeBytes)
    return fail(Error::unsafe_challenge);
  auto signature = ed25519_sign(signing_key_.span(), challenge);
  if (!signature) return fail(signature.error());
  return base64url_encode(*signature);
}

// Signs the registration message over the device file's own origin and package, using the seed
// whose public key that package carries.
Result<std::string> UnlockedVault::registration_proof() const {
  auto message = registration_message(file_.origin, file_.package);
  if (!message) return fail(message.error());
  auto signature = ed25519_sign(signing_key_.span(), as_bytes(*message));
  if (!signature) return fail(signature.error());
  return base64url_encode(*signature);
}

Result<Envelope> UnlockedVault::seal_backup_manifest(std::string_view backup_id,
                                                     std::span<const unsigned char> digest) const {
  auto context = backup_manifest_context(*this, backup_id);
  if (!context) return fail(context.error());
  if (digest.size() != kManifestDigestBytes) return fail(Error::invalid_payload);
  // The key depends on the backup id, and the associated data names both the vault and the backup.
  // A manifest sealed for one backup therefore does not open for another or in another vault.
  std::string info(labels::kManifestKeyPrefix);
  info.append(backup_id);
  auto key = derive_subkey(vault_key_.span(), info);
  if (!key) return fail(key.error());
  return seal_envelope(key->span(), as_bytes(*context), digest);
}

Result<void> UnlockedVault::verify_backup_manifest(std::string_view backup_id,
                                                   std::span<const unsigned char> expected_digest,
                                                   const Envelope& manifest) const {
  auto context = backup_manifest_context(*this, backup_id);
  if (!context) return fail(context.error());
  std::string info(labels::kManifestKeyPrefix);
  info.append(backup_id);
  auto key = derive_subkey(vault_key_.span(), info);
  if (!key) return fail(key.error());
  // If the envelope fails to open, open_envelope's own error is returned rather than
  // backup_authentication_failed.
  auto digest = open_envelope(key->span(), as_bytes(*context), manifest);
  if (!digest) return fail(digest.error());
  // Both lengths are checked before comparing. A wrongly sized expected digest fails here exactly
  // like a mismatched one.
  if (digest->size() != kManifestDigestBytes || expected_digest.size() != kManifestDigestBytes ||
      !digest->equals(expected_digest))
    return fail(Error::backup_authentication_failed);
  return {};
}

}  // namespace core
