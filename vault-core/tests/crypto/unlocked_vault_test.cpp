// The unlocked device-file vault: create, unlock, devices, items and the
// unlock change.
#include <gtest/gtest.h>

#include "crypto_test_support.hpp"
#include "expect_error.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/signatures.hpp"
#include "vault_core/unlocked_vault.hpp"
#include "vault_core/uuid.hpp"

using crypto_test::bytes;
using crypto_test::kOrigin;
using crypto_test::kOtherPassword;
using crypto_test::kPassword;
using crypto_test::read_device_file;
using crypto_test::shared_vault;
using crypto_test::write_text;

namespace {

// A lower-case hyphenated item id shared by the item tests. Its upper-case and other UUID
// spellings seal under separate contexts.
constexpr std::string_view kItem = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// Reduces an unlock attempt to "ok" or its error code so cases can compare plain strings; the
// unlocked vault itself is dropped.
std::string code_of_unlock(std::string_view password, std::string_view json) {
  auto vault = core::UnlockedVault::unlock(bytes(password), json);
  return vault ? "ok" : vault.error().code;
}

// Returns a copy of the shared vault's serialized device file, so each test can alter its own text
// without touching the shared fixture.
std::string device_file_text() {
  return std::string(shared_vault().device_file.view());
}

}  // namespace

// A created vault is at wrap revision 1. Its vault id is already in canonical UUID text, since
// parsing and reprinting it gives the same string, and its package validates.
TEST(UnlockedVault, CreateWritesAndUnlockReadsTheSameVault) {
  const auto& created = shared_vault().vault;
  EXPECT_EQ(created.origin(), kOrigin);
  EXPECT_EQ(created.wrap_revision(), 1u);
  const auto id = core::parse_uuid(created.vault_id());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(core::uuid_text(*id), created.vault_id());
  EXPECT_EQ(core::validate_package(created.package()), core::Result<void>{});

  const std::string json = device_file_text();
  // The device file is written with a fixed member order, format and origin first and the package
  // after the device key, so prefix and substring checks can pin the layout.
  EXPECT_TRUE(
      json.starts_with(R"({"format":2,"origin":"https://vault.example.test","device_key":")"));
  EXPECT_NE(json.find(R"(,"package":{"format":2,"vault_id":")" + created.vault_id()),
            std::string::npos);

  auto unlocked = core::UnlockedVault::unlock(bytes(kPassword), json);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().code;
  EXPECT_EQ(unlocked->package(), created.package());
  // Unlocking and writing the file again reproduces the input text byte for byte for this file.
  EXPECT_EQ(unlocked->device_file_json()->view(), json);
  // Same vault key: items cross both ways; same signing key: same signatures.
  const auto sealed = created.encrypt(kItem, 1, bytes("hello"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(unlocked->decrypt(kItem, 1, *sealed)->view(), "hello");
  EXPECT_EQ(created.decrypt(kItem, 1, *unlocked->encrypt(kItem, 1, bytes("back")))->view(), "back");
  EXPECT_EQ(*unlocked->registration_proof(), *created.registration_proof());
}

// Each case breaks the file in one way and expects its own specific code. None of them gives the
// unlock_failed that a wrong password gives.
TEST(UnlockedVault, UnlockRefusesBadFilesBeforeAnyKeyWork) {
  const std::string json = device_file_text();
  // Parses the good file, applies one edit to the structure and writes it back, so every other
  // field stays as created.
  auto with_file = [&](auto change) {
    core::DeviceFile file = read_device_file(json);
    change(file);
    return write_text(file);
  };
  // Inserting a "name" member right after the opening brace gives otherwise valid JSON with one
  // unknown key.
  std::string extra_key = json;
  extra_key.insert(1, R"("name":"laptop",)");

  // Trailing garbage is refused but trailing white space is accepted, so only blanks may follow
  // the JSON value.
  EXPECT_EQ(code_of_unlock(kPassword, json + "x"), "invalid_device_file");
  EXPECT_EQ(code_of_unlock(kPassword, json + " \n"), "ok");
  EXPECT_EQ(code_of_unlock(kPassword, extra_key), "invalid_device_file");
  EXPECT_EQ(code_of_unlock(kPassword, "not json"), "invalid_device_file");
  // Format 3 is reported as unsupported, not invalid, while wrap revision 0 makes the package
  // invalid.
  EXPECT_EQ(code_of_unlock(kPassword, with_file([](auto& f) { f.format = 3; })),
            "unsupported_format");
  EXPECT_EQ(code_of_unlock(kPassword, with_file([](auto& f) { f.package.wrap_revision = 0; })),
            "invalid_device_package");
  // A salt with a stray '=' fails as invalid_encoding, while a well-formed but unusable device key
  // fails as invalid_device_or_salt.
  EXPECT_EQ(code_of_unlock(kPassword, with_file([](auto& f) { f.package.salt += "="; })),
            "invalid_encoding");
  EXPECT_EQ(code_of_unlock(kPassword,
                           with_file([](auto& f) { f.device_key = core::SecretText("AAAA"); })),
            "invalid_device_or_salt");
  // Password length is tested before any key is opened.
  EXPECT_EQ(code_of_unlock("elevenbytes", json), "master_password_length");
}

// Every failure here returns the same unlock_failed code as a wrong password, so the error does
// not reveal whether the password, an id, the revision or the public key was wrong.
TEST(UnlockedVault, WrongPasswordAndAlteredPackagesFailAlike) {
  const std::string json = device_file_text();
  const auto& created = shared_vault().vault;
  auto with_package = [&](auto change) {
    core::DeviceFile file = read_device_file(json);
    change(file.package);
    return write_text(file);
  };
  EXPECT_EQ(code_of_unlock(kOtherPassword, json), "unlock_failed");
  // Still valid for the check, but bound into the associated data as written.
  const std::string upper_vault_id = with_package([](auto& p) {
    for (auto& c : p.vault_id) c = static_cast<char>(std::toupper(c));
  });
  EXPECT_EQ(code_of_unlock(kPassword, upper_vault_id), "unlock_failed");
  // A fresh device id and a raised revision are not refused as invalid; they fail to unlock, so
  // these fields are bound into the wrap as well.
  EXPECT_EQ(code_of_unlock(kPassword,
                           with_package([](auto& p) { p.device_id = core::new_identifier(); })),
            "unlock_failed");
  EXPECT_EQ(code_of_unlock(kPassword, with_package([](auto& p) { p.wrap_revision = 2; })),
            "unlock_failed");

  // Both wrapped keys open, but the public key is another device's.
  auto second = created.add_device(bytes(kPassword));
  ASSERT_TRUE(second.has_value()) << second.error().code;
  const std::string swapped =
      with_package([&](auto& p) { p.public_key = second->package().public_key; });
  // The swapped public key belongs to a second device of the same vault. It is still refused, so
  // an unlock does not succeed with another device's public key.
  EXPECT_EQ(code_of_unlock(kPassword, swapped), "unlock_failed");
}

// A device added from an unlocked vault gets the same vault id, origin and vault key but its own
// device id, device key and signing key pair, starting at revision 1.
TEST(UnlockedVault, AddedDeviceSharesItemsButNothingElse) {
  const auto& first = shared_vault().vault;
  auto second = first.add_device(bytes(kOtherPassword));
  ASSERT_TRUE(second.has_value()) << second.error().code;
  EXPECT_EQ(second->vault_id(), first.vault_id());
  EXPECT_EQ(second->origin(), first.origin());
  EXPECT_NE(second->device_id(), first.device_id());
  EXPECT_EQ(second->wrap_revision(), 1u);
  EXPECT_NE(second->package().public_key, first.package().public_key);
  EXPECT_NE(second->device_file().device_key, first.device_file().device_key);

  // Items sealed by either device open on the other, which shows that the vault key is shared.
  const auto from_first = first.encrypt(kItem, 3, bytes("first"));
  const auto from_second = second->encrypt(kItem, 3, bytes("second"));
  EXPECT_EQ(second->decrypt(kItem, 3, *from_first)->view(), "first");
  EXPECT_EQ(first.decrypt(kItem, 3, *from_second)->view(), "second");

  // The second device's file opens with its own password only.
  const std::string json(second->device_file_json()->view());
  // The second device was added with the other password, so its file opens only with that password
  // and the first one fails.
  EXPECT_EQ(code_of_unlock(kOtherPassword, json), "ok");
  EXPECT_EQ(code_of_unlock(kPassword, json), "unlock_failed");
}

// Item encryption is bound to the exact item id text and the item revision. Another vault failing
// to open the item shows the vault binding.
TEST(UnlockedVault, ItemsAreBoundToVaultIdTextAndRevision) {
  const auto& vault = shared_vault().vault;
  // Revision 1, a middle value and the largest 64-bit value all round-trip.
  for (std::uint64_t revision : {std::uint64_t{1}, std::uint64_t{5}, UINT64_MAX}) {
    const auto sealed = vault.encrypt(kItem, revision, bytes("payload"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(vault.decrypt(kItem, revision, *sealed)->view(), "payload");
  }
  // A revision on either side of the sealed one (4 and 6 for an item sealed at 5) fails as
  // unlock_failed, not invalid_item.
  const auto five = vault.encrypt(kItem, 5, bytes("payload"));
  EXPECT_ERROR(vault.decrypt(kItem, 6, *five), "unlock_failed");
  EXPECT_ERROR(vault.decrypt(kItem, 4, *five), "unlock_failed");
  EXPECT_ERROR(crypto_test::other_vault().decrypt(kItem, 5, *five), "unlock_failed");

  // Every UUID form is accepted, and the text is used exactly as given.
  const std::string upper = "6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F";
  // An upper-case id is accepted but seals under its own text, so the same UUID in lower case
  // cannot open the item.
  const auto sealed_upper = vault.encrypt(upper, 1, bytes("u"));
  ASSERT_TRUE(sealed_upper.has_value());
  EXPECT_EQ(vault.decrypt(upper, 1, *sealed_upper)->view(), "u");
  EXPECT_ERROR(vault.decrypt(kItem, 1, *sealed_upper), "unlock_failed");
  // Unhyphenated, braced and urn-prefixed spellings are accepted for items, and each opens only
  // under the same spelling.
  for (const char* id :
       {"6f1c2d3e4a5b4c6d8e9f0a1b2c3d4e5f", "{6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f}",
        "urn:uuid:6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"}) {
    const auto sealed = vault.encrypt(id, 2, bytes("form"));
    ASSERT_TRUE(sealed.has_value()) << id;
    EXPECT_EQ(vault.decrypt(id, 2, *sealed)->view(), "form");
  }

  // Revision 0 and a non-UUID id are refused as invalid_item by both encrypt and decrypt.
  EXPECT_ERROR(vault.encrypt(kItem, 0, bytes("x")), "invalid_item");
  EXPECT_ERROR(vault.encrypt("abc", 1, bytes("x")), "invalid_item");
  EXPECT_ERROR(vault.decrypt(kItem, 0, *five), "invalid_item");
  EXPECT_ERROR(vault.decrypt("abc", 5, *five), "invalid_item");
  // kMaxPlaintextBytes + 1 is the smallest size refused here. A zero-filled buffer is used because
  // only its length matters.
  const std::vector<unsigned char> too_long(core::kMaxPlaintextBytes + 1);
  EXPECT_ERROR(vault.encrypt(kItem, 1, too_long), "invalid_payload");
}

// Rotation works on a vault unlocked from a copy of the file, so the shared fixture keeps its
// password and revision.
TEST(UnlockedVault, RotationRewrapsUnderTheNewPasswordAndKeepsItems) {
  auto vault = core::UnlockedVault::unlock(bytes(kPassword), device_file_text());
  ASSERT_TRUE(vault.has_value());
  // A copy is taken through clone() before rotating so the old fields can be compared afterwards.
  const core::DeviceFile before = vault->device_file().clone();
  const auto old_item = vault->encrypt(kItem, 7, bytes("kept"));
  const std::string old_prefix = core::challenge_prefix(*vault);
  const std::string old_proof = *vault->registration_proof();

  // Rotation raises the revision from 1 to 2 and replaces the salt, device key, public key and
  // both wrapped keys. The vault id, device id and origin stay as they were.
  ASSERT_TRUE(vault->rotate_unlock(bytes(kOtherPassword)).has_value());
  const auto& after = vault->device_file();
  EXPECT_EQ(after.package.wrap_revision, 2u);
  EXPECT_EQ(after.package.vault_id, before.package.vault_id);
  EXPECT_EQ(after.package.device_id, before.package.device_id);
  EXPECT_EQ(after.origin, before.origin);
  EXPECT_NE(after.package.salt, before.package.salt);
  EXPECT_NE(after.package.public_key, before.package.public_key);
  EXPECT_NE(after.device_key, before.device_key);
  EXPECT_NE(after.package.wrapped_vault_key, before.package.wrapped_vault_key);
  EXPECT_NE(after.package.wrapped_signing_key, before.package.wrapped_signing_key);
  EXPECT_EQ(core::validate_package(after.package), core::Result<void>{});

  const std::string json(vault->device_file_json()->view());
  // After rotation only the new password opens the written file. An item sealed before rotation
  // still decrypts in both the reopened vault and the rotated one, so the vault key is unchanged.
  EXPECT_EQ(code_of_unlock(kPassword, json), "unlock_failed");
  auto reopened = core::UnlockedVault::unlock(bytes(kOtherPassword), json);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().code;
  EXPECT_EQ(reopened->decrypt(kItem, 7, *old_item)->view(), "kept");
  EXPECT_EQ(vault->decrypt(kItem, 7, *old_item)->view(), "kept");

  // Challenges and registration move to the new revision and key.
  EXPECT_ERROR(vault->sign_challenge(old_prefix + "nonce"), "unsafe_challenge");
  const std::string new_prefix = core::challenge_prefix(*vault);
  // The new prefix carries ":2:", and a challenge under the old revision-1 prefix is refused.
  EXPECT_NE(new_prefix.find(":2:"), std::string::npos);
  EXPECT_TRUE(vault->sign_challenge(new_prefix + "nonce").has_value());
  // The registration proof changes with the public key and the revision it covers.
  EXPECT_NE(*vault->registration_proof(), old_proof);
}

// A rotation refused for password length leaves the written device file exactly as it was, so the
// same vault stays usable.
TEST(UnlockedVault, FailedRotationLeavesTheVaultAsItWas) {
  auto vault = core::UnlockedVault::unlock(bytes(kPassword), device_file_text());
  ASSERT_TRUE(vault.has_value());
  const std::string before(vault->device_file_json()->view());
  EXPECT_ERROR(vault->rotate_unlock(bytes("short")), "master_password_length");
  EXPECT_EQ(vault->device_file_json()->view(), before);
}

TEST(UnlockedVault, RotationStopsAtTheLastRevision) {
  // A device at revision 2,147,483,647, wrapped properly so that it unlocks.
  const auto& shared = shared_vault().vault;
  // The package is built for the shared vault id but around a new random vault key; this device is
  // only used on its own in this test.
  const auto vault_key = core::random_secret(32);
  auto device =
      core::new_device_package(bytes(kPassword), kOrigin, shared.vault_id(), vault_key.span());
  ASSERT_TRUE(device.has_value());
  auto& file = device->device_file;
  // Setting the revision alone would make unlock fail, because the revision is bound into the
  // wrapped keys. Deriving the root key again and rewrapping both keys under the raised revision
  // makes the file consistent.
  file.package.wrap_revision = core::kMaxWrapRevision;
  const auto root =
      core::derive_root_key(bytes(kPassword), file.device_key.view(), file.package.salt);
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(core::wrap_package_keys(root->span(), file.package, device->vault_key.span(),
                                      device->signing_key.span()));
  auto vault = core::UnlockedVault::unlock(bytes(kPassword), write_text(file));
  ASSERT_TRUE(vault.has_value()) << vault.error().code;
  const auto item = vault->encrypt(kItem, 1, bytes("still here"));

  const std::string before(vault->device_file_json()->view());
  // At kMaxWrapRevision, rotation fails with revision_exhausted and changes nothing. The file text
  // and revision stay the same, and items and challenge signing keep working.
  EXPECT_ERROR(vault->rotate_unlock(bytes(kOtherPassword)), "revision_exhausted");
  EXPECT_EQ(vault->device_file_json()->view(), before);
  EXPECT_EQ(vault->wrap_revision(), core::kMaxWrapRevision);
  EXPECT_EQ(vault->decrypt(kItem, 1, *item)->view(), "still here");
  EXPECT_TRUE(vault->sign_challenge(core::challenge_prefix(*vault) + "n").has_value());
}
