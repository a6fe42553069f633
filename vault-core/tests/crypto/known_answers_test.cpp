// Known answers: HKDF-SHA256 (RFC 5869), XChaCha20-Poly1305 (draft-irtf-cfrg-
// xchacha A.3.1), Ed25519 (RFC 8032), base64url (RFC 4648) and the root key
// against the reference Argon2 command.
#include <gtest/gtest.h>

#include "crypto_test_support.hpp"
#include "expect_error.hpp"
#include "root_key_fixture.hpp"
#include "test_vectors.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/signatures.hpp"

using crypto_test::bytes;
using crypto_test::hex;
using crypto_test::to_hex;

TEST(KnownAnswers, HkdfSha256Rfc5869) {
  const auto vectors = testing_support::load_vectors("rfc5869.json");
  // Exactly three cases are expected, so a vectors file that gains or loses cases fails rather
  // than checking less.
  ASSERT_EQ(vectors["cases"].size(), 3u);
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["id"].get<std::string>());
    // Salt, input key material and info are hex in the file; L is the output length in bytes.
    const auto out =
        core::hkdf_sha256(hex(c["salt"].get<std::string>()), hex(c["ikm"].get<std::string>()),
                          hex(c["info"].get<std::string>()), c["L"].get<std::size_t>());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_hex(out->span()), c["okm"].get<std::string>());
  }
}

TEST(KnownAnswers, XChaCha20Poly1305DraftA31OpensThroughEnvelope) {
  const auto v = testing_support::load_vectors("xchacha20poly1305.json")["aead"];
  // The envelope keeps the tag after the ciphertext, so the vector's separate ciphertext and tag
  // are joined in that order; its IV becomes the nonce and 2 the format.
  auto sealed = hex(v["ciphertext"].get<std::string>());
  const auto tag = hex(v["tag"].get<std::string>());
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  core::Envelope envelope{2, core::base64url_encode(hex(v["iv"].get<std::string>())),
                          core::base64url_encode(sealed)};
  const auto key = hex(v["key"].get<std::string>());
  const auto aad = hex(v["aad"].get<std::string>());

  // Opening this hand-built envelope shows open_envelope is plain XChaCha20-Poly1305 over the
  // given key and associated data, with nothing else mixed in.
  const auto plain = core::open_envelope(key, aad, envelope);
  ASSERT_TRUE(plain.has_value()) << plain.error().code;
  EXPECT_EQ(to_hex(plain->span()), v["plaintext"].get<std::string>());

  // The tag really is checked: one flipped tag bit fails.
  sealed.back() ^= 1;
  // Re-encoded, so the text stays canonical and equal in length and only the tag check can refuse
  // it.
  envelope.ciphertext = core::base64url_encode(sealed);
  EXPECT_ERROR(core::open_envelope(key, aad, envelope), "unlock_failed");
}

TEST(KnownAnswers, Ed25519Rfc8032) {
  const auto vectors = testing_support::load_vectors("rfc8032.json");
  // At least four cases; each checks the public key from the seed, the signature byte for byte
  // (Ed25519 signing is deterministic), that it verifies, and that flipping the top bit of its
  // first byte makes verification fail.
  ASSERT_GE(vectors["cases"].size(), 4u);
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["test"].get<std::string>());
    const auto seed = hex(c["secret_key"].get<std::string>());
    const auto message = hex(c["message"].get<std::string>());
    const auto public_key = core::ed25519_public_key(seed);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(to_hex(*public_key), c["public_key"].get<std::string>());
    const auto signature = core::ed25519_sign(seed, message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(to_hex(*signature), c["signature"].get<std::string>());
    EXPECT_TRUE(core::ed25519_verify(*public_key, message, *signature));
    auto altered = *signature;
    altered[0] ^= 0x80;
    EXPECT_FALSE(core::ed25519_verify(*public_key, message, altered));
  }
}

TEST(KnownAnswers, Base64UrlRfc4648) {
  const auto vectors = testing_support::load_vectors("rfc4648.json");
  // Both the plain encoder and the one returning a secret buffer must give the expected unpadded
  // text, and decoding it must give back the input bytes.
  auto check = [](std::span<const unsigned char> input, const std::string& text) {
    SCOPED_TRACE(text);
    EXPECT_EQ(core::base64url_encode(input), text);
    EXPECT_EQ(core::base64url_encode_secret(input).view(), text);
    const auto decoded = core::base64url_decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(to_hex(decoded->span()), to_hex(input));
  };
  for (const auto& v : vectors["base64url_derived"]["values"])
    check(bytes(v["input"].get<std::string>()), v["base64url_unpadded"].get<std::string>());
  for (const auto& v : vectors["base64_vs_base64url_extra"]["values"]) {
    check(hex(v["input_hex"].get<std::string>()), v["base64url_unpadded"].get<std::string>());
    // The standard alphabet and padded forms of the same bytes are refused.
    EXPECT_FALSE(core::base64url_decode(v["base64"].get<std::string>()).has_value());
    // When the byte count is a multiple of three no padding is added and both texts are the same
    // valid string, so only texts that really carry "=" must fail.
    if (v["base64url_padded"] != v["base64url_unpadded"]) {
      EXPECT_FALSE(core::base64url_decode(v["base64url_padded"].get<std::string>()).has_value());
    }
  }
}

TEST(KnownAnswers, RootKeyMatchesReferenceArgon2Command) {
  namespace f = crypto_test::root_key_fixture;
  // The reference key comes from the Argon2 command itself, so this checks the input layout and
  // parameters as well as the library.
  const auto root = core::derive_root_key(bytes(f::kPassword), f::kDeviceSecret, f::kSalt);
  ASSERT_TRUE(root.has_value()) << root.error().code;
  EXPECT_EQ(to_hex(root->span()), f::kRootKeyHex);
}
