// Account keys, the unlock bundle, account items and the registration values.
// Each derivation is a real Argon2id run (64 MiB), so the fixture derives once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account_keys_fixture.hpp"
#include "expect_error.hpp"
#include "hex.hpp"
#include "vault_core/account.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/labels.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using account::UnlockSecrets;

// Copies a span into a vector, so keys can be compared with EXPECT_EQ and printed on failure.
Bytes to_vec(std::span<const unsigned char> s) {
  return Bytes(s.begin(), s.end());
}

const std::string kPassword = "correct horse battery staple";
const Bytes kSecretKey(16, 0x42);
// Every check below treats 16 bytes as the only accepted salt length.
const Bytes kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class AccountKeys : public ::testing::Test {
 protected:
  struct Keys {
    Bytes login, vault, identity;
  };
  static const Keys& keys() {
    static const Keys k = [] {
      auto derive = [](std::string_view label) {
        auto key = account::derive_account_key(label, core::as_bytes(kPassword), kSecretKey, kSalt);
        // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a lambda that returns a
        // value. A failure leaves an empty key, which later comparisons reject.
        EXPECT_TRUE(key.has_value());
        return key ? to_vec(key->span()) : Bytes{};
      };
      return Keys{derive(core::labels::kAccountLogin), derive(core::labels::kAccountVault),
                  derive(core::labels::kAccountIdentity)};
    }();
    return k;
  }
  // Passes only the salt, login key, password and Secret Key. The tests then expect the vault and
  // identity keys to be derived inside complete.
  static UnlockSecrets completed() {
    auto secrets = UnlockSecrets::complete(kSalt, core::SecretBytes(keys().login),
                                           core::as_bytes(kPassword), kSecretKey);
    EXPECT_TRUE(secrets.has_value());
    return std::move(*secrets);
  }
};

TEST_F(AccountKeys, ThreeLabelsGiveThreeKeysAndTheSameInputsTheSameKey) {
  const Keys& k = keys();
  ASSERT_EQ(k.login.size(), 32u);
  EXPECT_NE(k.login, k.vault);
  EXPECT_NE(k.login, k.identity);
  EXPECT_NE(k.vault, k.identity);

  auto again = account::derive_account_key(core::labels::kAccountLogin, core::as_bytes(kPassword),
                                           kSecretKey, kSalt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_vec(again->span()), k.login);
  Bytes other_secret = kSecretKey;
  // Flipping the lowest bit of the last Secret Key byte must change the login key.
  other_secret[15] ^= 1;
  auto other = account::derive_account_key(core::labels::kAccountLogin, core::as_bytes(kPassword),
                                           other_secret, kSalt);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(to_vec(other->span()), k.login);
}

TEST(AccountKeyDerivation, MatchesTheReferenceArgon2ForEachLabel) {
  namespace f = account_test::keys_fixture;
  const struct {
    std::string_view label, key_hex;
  } cases[] = {{core::labels::kAccountLogin, f::kLoginKeyHex},
               {core::labels::kAccountVault, f::kVaultKeyHex},
               {core::labels::kAccountIdentity, f::kIdentityKeyHex}};
  // Each label is checked against the fixture's own password, Secret Key and salt, not against
  // this file's constants.
  for (const auto& c : cases) {
    auto key = account::derive_account_key(c.label, core::as_bytes(f::kPassword),
                                           testing_support::hex(f::kSecretKeyHex),
                                           core::as_bytes(f::kSalt));
    ASSERT_TRUE(key.has_value()) << c.label;
    EXPECT_EQ(testing_support::to_hex(key->span()), c.key_hex) << c.label;
  }
}

TEST(AccountKeyDerivation, PasswordIsMeasuredInBytesAndTestedBeforeTheSalt) {
  const std::string label(core::labels::kAccountVault);
  // Length limits count UTF-8 bytes. 12 and 1024 pass, and these six CJK characters take 18 bytes.
  for (const std::string& ok : {std::string(12, 'p'), std::string(1024, 'p'),
                                std::string("\u5BC6\u7801\u5BC6\u7801\u5BC6\u7801")}) {
    EXPECT_TRUE(
        account::derive_account_key(label, core::as_bytes(ok), kSecretKey, kSalt).has_value())
        << ok.size();
  }
  // 11 and 1025 bytes fail, and three CJK characters are 9 bytes, under the 12 accepted above.
  for (const std::string& bad : {std::string(11, 'p'), std::string(1025, 'p'),
                                 std::string("\u5BC6\u7801\u5BC6")}) {  // 9 bytes
    // The 15-byte salt is also invalid, yet the password error is the one reported, so
    // derive_account_key checks the password first.
    EXPECT_ERROR(account::derive_account_key(label, core::as_bytes(bad), kSecretKey, Bytes(15)),
                 "master_password_length");
  }
  // With a valid password, salts one byte short or one byte long are rejected.
  for (const Bytes& salt : {Bytes(15), Bytes(17)}) {
    EXPECT_ERROR(account::derive_account_key(label, core::as_bytes(kPassword), kSecretKey, salt),
                 "invalid_salt");
  }
}

TEST_F(AccountKeys, CompleteDerivesVaultAndIdentityKeysBesideTheLoginKey) {
  const UnlockSecrets secrets = completed();
  EXPECT_EQ(to_vec(secrets.salt()), kSalt);
  EXPECT_EQ(to_vec(secrets.login_key()), keys().login);
  EXPECT_EQ(to_vec(secrets.vault_key()), keys().vault);
  EXPECT_EQ(to_vec(secrets.identity_wrap_key()), keys().identity);
}

TEST(UnlockSecretsComplete, ReportsABadSaltBeforeAnythingElse) {
  const std::string short_password = "short";
  // Here the order is reversed: a 15- or 17-byte salt is reported even though the 5-byte password
  // is also too short.
  for (const Bytes& salt : {Bytes(15), Bytes(17)}) {
    auto secrets = UnlockSecrets::complete(salt, core::SecretBytes(Bytes(32)),
                                           core::as_bytes(short_password), kSecretKey);
    EXPECT_ERROR(secrets, "invalid_salt");
  }
  // With a valid salt, the same password then fails on its length.
  EXPECT_ERROR(UnlockSecrets::complete(kSalt, core::SecretBytes(Bytes(32)),
                                       core::as_bytes(short_password), kSecretKey),
               "master_password_length");
}

TEST_F(AccountKeys, UnlockBundleOpensOnlyWithItsKeyAndContext) {
  const UnlockSecrets secrets = completed();
  // Any 32-byte key works as the wrapping key, and the context is bound into the authenticated
  // data.
  const Bytes key(32, 0xA5);
  const std::string context = "https://vault.example\nuser@example.com\nwrapped";
  auto bundle = secrets.seal(key, context);
  ASSERT_TRUE(bundle.has_value());

  auto opened = UnlockSecrets::open(key, context, *bundle);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_vec(opened->salt()), kSalt);
  EXPECT_EQ(to_vec(opened->login_key()), keys().login);
  EXPECT_EQ(to_vec(opened->vault_key()), keys().vault);
  EXPECT_EQ(to_vec(opened->identity_wrap_key()), keys().identity);

  Bytes other_key = key;
  other_key[0] ^= 1;
  core::Envelope damaged = *bundle;
  // Character 5 is set to whichever of A and B it is not, so the ciphertext always changes.
  damaged.ciphertext[5] = damaged.ciphertext[5] == 'A' ? 'B' : 'A';
  core::Envelope other_format = *bundle;
  other_format.format = 3;
  // Right key and context, wrong plaintext length.
  auto sealed_length = [&](std::size_t n) {
    // Uses the same associated data as seal: the device-unlock label, a newline, then the context.
    // Only the plaintext length differs from a real bundle.
    const std::string ad = std::string(core::labels::kDeviceUnlock) + "\n" + context;
    return *core::seal_envelope(key, core::as_bytes(ad), Bytes(n, 7));
  };
  struct Case {
    Bytes key;
    std::string context;
    core::Envelope envelope;
  };
  // Every case must fail with the single error unlock_bundle_invalid, so the error never says
  // which check failed.
  for (const Case& c : std::vector<Case>{
           {key, context + "x", *bundle},
           {key, "", *bundle},
           {other_key, context, *bundle},
           {Bytes(31), context, *bundle},
           {key, context, damaged},
           {key, context, other_format},
           {key, context, sealed_length(111)},
           {key, context, sealed_length(113)},
       }) {
    auto result = UnlockSecrets::open(c.key, c.context, c.envelope);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unlock_bundle_invalid");
  }
  // 112 bytes is accepted, the length of a 16-byte salt plus three 32-byte keys.
  EXPECT_TRUE(UnlockSecrets::open(key, context, sealed_length(112)).has_value());
}

TEST(AccountItems, SealedItemOpensOnlyForItsVaultIdAndRevision) {
  const auto key = account::DerivedVaultKey::generate_random();
  const std::string vault = "8b6f0b52-3d1c-4f0e-9a57-1c2d3e4f5a6b";
  const std::string id = "2f1e0d9c-8b7a-4c6d-9e5f-a4b3c2d1e0f9";
  const std::string plain = R"({"title":"bank"})";
  // Seals the item bound to this vault, this id and revision 3.
  auto envelope = key.encrypt_item(vault, id, 3, core::as_bytes(plain));
  ASSERT_TRUE(envelope.has_value());

  auto opened = key.decrypt_item(vault, id, 3, *envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), plain);

  // Changing the revision, the vault or the key each gives unlock_failed.
  EXPECT_ERROR(key.decrypt_item(vault, id, 4, *envelope), "unlock_failed");
  EXPECT_ERROR(key.decrypt_item("other-vault", id, 3, *envelope), "unlock_failed");
  EXPECT_ERROR(account::DerivedVaultKey::generate_random().decrypt_item(vault, id, 3, *envelope),
               "unlock_failed");
  // The id text is bound as written: another spelling of the same UUID is another item.
  const std::string upper = "2F1E0D9C-8B7A-4C6D-9E5F-A4B3C2D1E0F9";
  EXPECT_ERROR(key.decrypt_item(vault, upper, 3, *envelope), "unlock_failed");
}

TEST(AccountItems, ItemIdMustBeAUuidAndRevisionAtLeastOne) {
  const auto key = account::DerivedVaultKey::generate_random();
  const Bytes plain = {1, 2, 3};
  // Hyphenless, braced and upper-case urn:uuid forms are all accepted, and each opens again under
  // its own spelling.
  for (const std::string& id : {std::string("2f1e0d9c8b7a4c6d9e5fa4b3c2d1e0f9"),
                                std::string("{2f1e0d9c-8b7a-4c6d-9e5f-a4b3c2d1e0f9}"),
                                std::string("urn:uuid:2F1E0D9C-8B7A-4C6D-9E5F-A4B3C2D1E0F9")}) {
    auto envelope = key.encrypt_item("v", id, 1, plain);
    ASSERT_TRUE(envelope.has_value()) << id;
    EXPECT_TRUE(key.decrypt_item("v", id, 1, *envelope).has_value());
  }
  auto envelope = *key.encrypt_item("v", "2f1e0d9c8b7a4c6d9e5fa4b3c2d1e0f9", 1, plain);
  // decrypt_item reports invalid_item here rather than unlock_failed, so the id is checked before
  // the envelope. The last id is one hex digit short.
  for (const std::string& id : {std::string("item-1"), std::string(""),
                                std::string("2f1e0d9c-8b7a-4c6d-9e5f-a4b3c2d1e0f")}) {
    EXPECT_ERROR(key.encrypt_item("v", id, 1, plain), "invalid_item") << id;
    EXPECT_ERROR(key.decrypt_item("v", id, 1, envelope), "invalid_item") << id;
  }
  // Revision 0 is refused for both sealing and opening.
  EXPECT_ERROR(key.encrypt_item("v", "2f1e0d9c8b7a4c6d9e5fa4b3c2d1e0f9", 0, plain), "invalid_item");
  EXPECT_ERROR(key.decrypt_item("v", "2f1e0d9c8b7a4c6d9e5fa4b3c2d1e0f9", 0, envelope),
               "invalid_item");
  // A vault key must be exactly 32 bytes.
  EXPECT_ERROR(account::DerivedVaultKey::from_bytes(Bytes(31)), "invalid_key");
}

TEST(Registration, EmailsDifferingInCaseOrSurroundingSpaceGiveOneVerifier) {
  std::optional<account::RegistrationValues> first;
  // Letter case and surrounding ASCII or Unicode white space are removed before the verifier is
  // computed, so all four spellings give one verifier.
  for (const std::string email : {"user@example.com", " User@Example.COM\t",
                                  "\u00A0USER@example.com", "user@example.com\u3000"}) {
    auto values = account::registration_values(email, core::as_bytes(kPassword), kSecretKey, kSalt);
    ASSERT_TRUE(values.has_value()) << email;
    // The salt comes out as 22 characters of unpadded base64url, the length that 16 bytes take.
    EXPECT_EQ(values->srp_salt, "AQIDBAUGBwgJCgsMDQ4PEA");
    EXPECT_EQ(values->srp_verifier.find('='), std::string::npos);
    ASSERT_TRUE(core::base64url_decode(values->srp_verifier).has_value());
    // The verifier must be unpadded base64url that decodes to at most 256 bytes.
    EXPECT_LE(core::base64url_decode(values->srp_verifier)->size(), 256u);
    if (!first)
      first = std::move(*values);
    else
      EXPECT_EQ(values->srp_verifier, first->srp_verifier) << email;
  }
  auto other = account::registration_values("user2@example.com", core::as_bytes(kPassword),
                                            kSecretKey, kSalt);
  ASSERT_TRUE(other.has_value());
  // A different email must give a different verifier for the same password, Secret Key and salt.
  EXPECT_NE(other->srp_verifier, first->srp_verifier);
}

TEST(Registration, IdentityUsesFullLowerCaseAndUnicodeWhiteSpace) {
  // Trims leading and trailing em space, no-break space, ideographic space and newline, and
  // lower-cases both parts of the address.
  EXPECT_EQ(account::srp_identity("\u2003\u00A0User@Example.COM\u3000\n"), "user@example.com");
  // Full mapping: U+0130 lower-cases to "i" and a combining dot above.
  EXPECT_EQ(account::srp_identity("\u0130X@b.c"), "i\u0307x@b.c");
  EXPECT_EQ(account::srp_identity("\u00C4LL@B\u00DC.DE"), "\u00E4ll@b\u00FC.de");
  // Inner white space and zero-width characters stay.
  EXPECT_EQ(account::srp_identity(" a b\u200B "), "a b\u200B");
  // Text made only of white space gives an empty identity.
  EXPECT_EQ(account::srp_identity(" \t "), "");
}

TEST(Registration, FreshRegistrationsAndRotationsDrawNewSalts) {
  auto prepared = account::prepare_registration("user@example.com", core::as_bytes(kPassword));
  ASSERT_TRUE(prepared.has_value());
  // A fresh registration draws a 16-byte Secret Key and a salt that encodes to 22 characters.
  EXPECT_EQ(prepared->secret_key.size(), 16u);
  EXPECT_EQ(prepared->srp_salt.size(), 22u);
  auto rotated = account::rotation_values("user@example.com", core::as_bytes(kPassword),
                                          prepared->secret_key.span());
  ASSERT_TRUE(rotated.has_value());
  // Rotating with the same email, password and Secret Key still draws a new salt, so the verifier
  // changes too.
  EXPECT_NE(rotated->srp_salt, prepared->srp_salt);
  EXPECT_NE(rotated->srp_verifier, prepared->srp_verifier);
  // Rotation applies the same password length check as registration.
  EXPECT_ERROR(account::rotation_values("user@example.com", core::as_bytes("short"), kSecretKey),
               "master_password_length");
}

}  // namespace
