/*
 * Checks the deterministic-nonce ECDSA signer against a known-answer vector file. For each listed
 * message it compares the derived nonce and the r and s values, then checks that a DER signature
 * from sign() verifies under the published public key. It also checks that keys shorter than 32
 * bytes sign as if zero-padded on the left.
 */
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "test_vectors.hpp"
#include "vault_core/passkey.hpp"

namespace {

using passkey_test::Bytes;
using passkey_test::from_hex;
using passkey_test::to_hex;

// Loads the vector file once, on first use, and keeps it for every later test here.
const nlohmann::json& vectors() {
  static const nlohmann::json v = testing_support::load_vectors("rfc6979.json");
  return v;
}

// Hashes the message with SHA-256 and copies the 32 bytes into the fixed-size array the signer
// takes.
std::array<unsigned char, 32> digest_of(std::string_view message) {
  Bytes d = passkey_test::sha256(message);
  std::array<unsigned char, 32> out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

TEST(Rfc6979, KnownAnswersGiveNonceAndSignature) {
  const Bytes key = from_hex(vectors()["private_key_x"].get<std::string>());
  auto pub =
      passkey_test::public_key_from_xy(from_hex(vectors()["public_key_Ux"].get<std::string>()),
                                       from_hex(vectors()["public_key_Uy"].get<std::string>()));
  ASSERT_TRUE(pub);
  for (const auto& v : vectors()["signatures"]) {
    const std::string message = v["message"].get<std::string>();
    SCOPED_TRACE(message);
    const auto digest = digest_of(message);

    // The nonce is compared on its own first, so a wrong nonce is reported as such rather than
    // only as a wrong r.
    auto k = passkey::detail::rfc6979_nonce(key, digest);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(to_hex(k->span()), v["k"].get<std::string>());

    auto sig = passkey::detail::sign_digest(key, digest);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(to_hex(sig->r), v["r"].get<std::string>());
    EXPECT_EQ(to_hex(sig->s), v["s"].get<std::string>());
  }
}

// The same signatures through sign(): DER form, accepted by OpenSSL under
// the published public key.
TEST(Rfc6979, SignatureVerifiesUnderPublishedKey) {
  const Bytes key = from_hex(vectors()["private_key_x"].get<std::string>());
  auto pub =
      passkey_test::public_key_from_xy(from_hex(vectors()["public_key_Ux"].get<std::string>()),
                                       from_hex(vectors()["public_key_Uy"].get<std::string>()));
  ASSERT_TRUE(pub);
  const Bytes cdh(32, 0xAB);
  // sign() builds the authenticator data for the id itself. The signed message is that data
  // followed by the client data hash, and it is rebuilt here before verifying.
  auto a = passkey::sign(key, "example.com", cdh);
  ASSERT_TRUE(a) << a.error();
  Bytes message = a->auth_data;
  message.insert(message.end(), cdh.begin(), cdh.end());
  EXPECT_TRUE(passkey_test::verify(pub.get(), message, a->signature));
  // Flipping one bit of the last hash byte must make verification fail.
  message.back() ^= 1;
  EXPECT_FALSE(passkey_test::verify(pub.get(), message, a->signature));
}

// Keys of 24..31 bytes are read as if left-padded with zeros.
TEST(Rfc6979, ShortKeyIsLeftPadded) {
  // A 24-byte key with its first and last bytes set, and the same key behind eight zero bytes,
  // must give identical r and s.
  Bytes short_key(24, 0);
  short_key[0] = 0x5A;
  short_key[23] = 0x01;
  Bytes padded(8, 0);
  padded.insert(padded.end(), short_key.begin(), short_key.end());
  const auto digest = digest_of("sample");
  auto a = passkey::detail::sign_digest(short_key, digest);
  auto b = passkey::detail::sign_digest(padded, digest);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->r, b->r);
  EXPECT_EQ(a->s, b->s);
}

}  // namespace
