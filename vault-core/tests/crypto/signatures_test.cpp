// Device challenges, registration proofs and backup manifests.
#include <gtest/gtest.h>

#include "crypto_test_support.hpp"
#include "expect_error.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/record.hpp"
#include "vault_core/signatures.hpp"
#include "vault_core/uuid.hpp"

using crypto_test::bytes;
using crypto_test::other_vault;
using crypto_test::shared_vault;

namespace {

// Decodes the vault's public key and the base64url signature text, then checks the signature over
// the message bytes. If either decode fails the result is false rather than an error, so callers
// see only pass or fail.
bool verifies(const core::UnlockedVault& vault, std::string_view message,
              const std::string& signature_text) {
  const auto public_key = core::base64url_decode(vault.package().public_key);
  const auto signature = core::base64url_decode(signature_text);
  return public_key && signature &&
         core::ed25519_verify(public_key->span(), bytes(message), signature->span());
}

// A fixed 32-byte digest. The manifest tests compare it with a copy that differs in its last bit,
// with a 31-byte digest and with a 33-byte one.
const std::vector<unsigned char> kDigest(32, 0x5d);
// Two distinct lower-case hyphenated UUIDs, the only backup id form the manifest calls accept.
constexpr std::string_view kBackupA = "3b0f4c5e-9d2a-4e71-b8c6-1f2e3d4c5b6a";
constexpr std::string_view kBackupB = "8c7d6e5f-4a3b-4c2d-9e1f-0a9b8c7d6e5f";

}  // namespace

// The prefix joins the device-auth label, the vault origin, the device id and the wrap revision
// with colons and ends in a colon. A freshly created vault is at revision 1.
TEST(Challenge, PrefixNamesThisDeviceAndItsRevision) {
  const auto& vault = shared_vault().vault;
  EXPECT_EQ(core::challenge_prefix(vault), std::string(core::labels::kDeviceAuth) +
                                               "https://vault.example.test:" + vault.device_id() +
                                               ":1:");
}

TEST(Challenge, SignsOnlyThisDevicesChallengesWithinTheLimit) {
  const auto& vault = shared_vault().vault;
  const std::string prefix = core::challenge_prefix(vault);

  const std::string one_more = prefix + "n";
  // Any byte after the prefix makes a signable challenge. The 86 characters are a 64-byte Ed25519
  // signature in unpadded base64url: 64 bytes need ceil(64 × 4 / 3) = 86 characters.
  const auto signature = vault.sign_challenge(one_more);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->size(), 86u);
  EXPECT_TRUE(verifies(vault, one_more, *signature));
  EXPECT_FALSE(verifies(vault, prefix + "m", *signature));

  // Padding with 'z' to exactly kMaxChallengeBytes shows that the limit is inclusive; one byte
  // more is refused below.
  const std::string longest = prefix + std::string(core::kMaxChallengeBytes - prefix.size(), 'z');
  const auto long_signature = vault.sign_challenge(longest);
  ASSERT_TRUE(long_signature.has_value());
  EXPECT_TRUE(verifies(vault, longest, *long_signature));

  const auto& package = vault.package();
  const std::string label(core::labels::kDeviceAuth);
  // Each refused text differs from a valid challenge in one way: nothing after the prefix, one
  // byte over the limit, empty, a truncated prefix, a leading byte, another origin, another device
  // id, revision 0, a revision with a leading zero, or another label.
  for (const std::string& refused : std::vector<std::string>{
           prefix,
           longest + "z",
           std::string(),
           prefix.substr(0, prefix.size() - 1),
           "x" + prefix + "n",
           label + "https://other.example.test:" + package.device_id + ":1:n",
           label + vault.origin() + ":" + core::new_identifier() + ":1:n",
           label + vault.origin() + ":" + package.device_id + ":0:n",
           label + vault.origin() + ":" + package.device_id + ":01:n",
           "quillet/other/v1:" + vault.origin() + ":" + package.device_id + ":1:n",
       })
    EXPECT_ERROR(vault.sign_challenge(refused), "unsafe_challenge") << refused;
}

// The registration message is the registration label, the origin, a colon and the package record
// as written, so the proof covers the package record as a whole.
TEST(Registration, MessageAndProofOverThePackage) {
  const auto& vault = shared_vault().vault;
  const auto message = core::registration_message(vault.origin(), vault.package());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, std::string(core::labels::kDeviceRegistration) + vault.origin() + ":" +
                          std::string(record::write(vault.package()).view()));

  const auto proof = vault.registration_proof();
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->size(), 86u);
  EXPECT_TRUE(verifies(vault, *message, *proof));
  // The proof fails under another vault's key, and it fails over the same package under another
  // origin, so it is bound to both.
  EXPECT_FALSE(verifies(other_vault(), *message, *proof));
  const auto other_text = core::registration_message("https://elsewhere.test", vault.package());
  EXPECT_FALSE(verifies(vault, *other_text, *proof));
}

// Sealing and verifying both take the backup id and digest from the caller, and verification fails
// unless they match what was sealed.
TEST(BackupManifest, OpensOnlyForItsVaultBackupIdAndDigest) {
  const auto& vault = shared_vault().vault;
  const auto manifest = vault.seal_backup_manifest(kBackupA, kDigest);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().code;
  EXPECT_TRUE(vault.verify_backup_manifest(kBackupA, kDigest, *manifest).has_value());

  // A wrong backup id and a wrong vault both fail as unlock_failed. A wrong digest, whether the
  // right length or short, fails as backup_authentication_failed, so the two codes tell a
  // mismatched vault or id from a mismatched digest.
  EXPECT_ERROR(vault.verify_backup_manifest(kBackupB, kDigest, *manifest), "unlock_failed");
  EXPECT_ERROR(other_vault().verify_backup_manifest(kBackupA, kDigest, *manifest), "unlock_failed");
  auto off_by_one = kDigest;
  off_by_one[31] ^= 1;
  EXPECT_ERROR(vault.verify_backup_manifest(kBackupA, off_by_one, *manifest),
               "backup_authentication_failed");
  const std::vector<unsigned char> short_digest(31, 0x5d);
  EXPECT_ERROR(vault.verify_backup_manifest(kBackupA, short_digest, *manifest),
               "backup_authentication_failed");

  // Each malformed copy changes one manifest field: first an unsupported format number, then a
  // nonce made undecodable by a stray '='.
  auto malformed = *manifest;
  malformed.format = 1;
  EXPECT_ERROR(vault.verify_backup_manifest(kBackupA, kDigest, malformed), "unsupported_format");
  malformed = *manifest;
  malformed.nonce += "=";
  EXPECT_ERROR(vault.verify_backup_manifest(kBackupA, kDigest, malformed), "invalid_encoding");

  // The manifest context is bound to this vault and this exact backup id.
  EXPECT_EQ(*core::backup_manifest_context(vault, kBackupA),
            std::string(core::labels::kManifest) + vault.vault_id() + "/" + std::string(kBackupA));
}

// Upper case, missing hyphens, braces, a urn prefix, a plain word and the empty string are each
// refused, by sealing and by verifying alike.
TEST(BackupManifest, BackupIdMustBeLowerCaseHyphenated) {
  const auto& vault = shared_vault().vault;
  const auto manifest = vault.seal_backup_manifest(kBackupA, kDigest);
  ASSERT_TRUE(manifest.has_value());
  for (const std::string& id : std::vector<std::string>{
           "3B0F4C5E-9D2A-4E71-B8C6-1F2E3D4C5B6A",
           "3b0f4c5e9d2a4e71b8c61f2e3d4c5b6a",
           "{3b0f4c5e-9d2a-4e71-b8c6-1f2e3d4c5b6a}",
           "urn:uuid:3b0f4c5e-9d2a-4e71-b8c6-1f2e3d4c5b6a",
           "backup",
           "",
       }) {
    EXPECT_ERROR(vault.seal_backup_manifest(id, kDigest), "invalid_backup_id") << id;
    // Verifying a valid manifest reports invalid_backup_id here, not unlock_failed, so an
    // ill-formed id is told apart from a merely wrong one.
    EXPECT_ERROR(vault.verify_backup_manifest(id, kDigest, *manifest), "invalid_backup_id") << id;
  }
  // The digest to seal is exactly 32 bytes.
  const std::vector<unsigned char> long_digest(33);
  // Sealing refuses a 33-byte digest as invalid_payload, whereas verifying with a wrong-length
  // digest only fails authentication.
  EXPECT_ERROR(vault.seal_backup_manifest(kBackupA, long_digest), "invalid_payload");
}
