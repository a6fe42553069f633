// Identity keys, vault-key wraps for members and sealed boxes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../../src/account/account_internal.hpp"
#include "expect_error.hpp"
#include "hex.hpp"
#include "test_vectors.hpp"
#include "vault_core/account.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/sealed_box.hpp"
#include "vault_core/sharing.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using account::sharing::IdentityKeypair;
namespace sharing = account::sharing;
namespace oauth = account::oauth;

// Copies a span into an owned vector, so EXPECT_EQ compares and prints the byte contents.
Bytes to_vec(std::span<const unsigned char> s) {
  return Bytes(s.begin(), s.end());
}
// Hex strings come from the vector files or from kSmallOrder; decoding goes through the shared
// test helper.
Bytes hex(const std::string& h) {
  return testing_support::hex(h);
}
// Unpadded base64url text is the form the sharing API takes for public keys. This lets the tests
// hand it raw byte strings of any length or value, such as 31-byte keys or the small-order points.
std::string b64(const Bytes& b) {
  return core::base64url_encode(b);
}

// Points of small order (and non-canonical spellings of them): agreeing with
// any of them gives the all-zero secret.
const std::vector<std::string> kSmallOrder = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

// Checks x25519 against three parts of rfc7748.json. The first is single scalar multiplications,
// the second an iterated chain, and the third a Diffie-Hellman example whose keys go through
// IdentityKeypair, tying that class to the raw function.
TEST(X25519, KnownAnswers) {
  const auto v = testing_support::load_vectors("rfc7748.json");
  for (const auto& c : v["x25519_single"]) {
    auto out = account::internal::x25519(hex(c["scalar"]), hex(c["u_coordinate"]));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_vec(out->span()), hex(c["output"])) << c["id"];
  }
  // Iterated: k' = X25519(k, u), u' = old k.
  Bytes k = hex(v["x25519_iterated_extra"]["start_k_and_u"]);
  // The iterated case starts with k and u equal.
  Bytes u = k;
  // After round 1 the result is checked against results[0]. After the loop, results[1] holds the
  // value after 1000 rounds.
  for (int i = 1; i <= 1000; ++i) {
    Bytes next = to_vec(account::internal::x25519(k, u)->span());
    // u must take the old k before k is replaced. Swapping these two assignments would feed the
    // new k back in as u and break the chain.
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(k, hex(v["x25519_iterated_extra"]["results"][0]["result_k"]));
    }
  }
  EXPECT_EQ(k, hex(v["x25519_iterated_extra"]["results"][1]["result_k"]));

  const auto& dh = v["ecdh_6_1"];
  auto alice = IdentityKeypair::from_private(hex(dh["alice_private"]));
  auto bob = IdentityKeypair::from_private(hex(dh["bob_private"]));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_vec(alice->public_key()), hex(dh["alice_public"]));
  EXPECT_EQ(to_vec(bob->public_key()), hex(dh["bob_public"]));
  // A 32-byte key in unpadded base64url is 43 characters. That is 256 bits at 6 bits per
  // character: 42 full characters plus one carrying the last 4 bits.
  EXPECT_EQ(alice->public_key_text().size(), 43u);
  // Alice's private key with Bob's public key must give the vector's shared secret. This shows
  // private_key() and public_key() line up with x25519.
  EXPECT_EQ(to_vec(account::internal::x25519(alice->private_key(), bob->public_key())->span()),
            hex(dh["shared_secret"]));
}

TEST(IdentityKeys, WrapUnderTheIdentityWrapKeyAndBack) {
  const Bytes wrap_key(32, 9);
  const IdentityKeypair pair = IdentityKeypair::generate();
  // Two fresh keypairs must differ, a basic check that generation is not constant.
  EXPECT_NE(to_vec(pair.private_key()), to_vec(IdentityKeypair::generate().private_key()));
  auto envelope = sharing::wrap_identity_with_material(wrap_key, pair);
  ASSERT_TRUE(envelope.has_value());
  auto back = sharing::unwrap_identity_with_material(wrap_key, *envelope);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_vec(back->private_key()), to_vec(pair.private_key()));
  EXPECT_EQ(to_vec(back->public_key()), to_vec(pair.public_key()));

  // A wrong wrap key fails as unlock_failed, a failure to open, not a format error.
  EXPECT_ERROR(sharing::unwrap_identity_with_material(Bytes(32, 8), *envelope), "unlock_failed");
  // This envelope carries the identity label, so it opens under wrap_key, but it holds only 31
  // bytes. The invalid_identity_key result shows the key length is checked after opening.
  auto short_key =
      core::seal_envelope(wrap_key, core::as_bytes(core::labels::kIdentityKey), Bytes(31, 1));
  EXPECT_ERROR(sharing::unwrap_identity_with_material(wrap_key, *short_key),
               "invalid_identity_key");
}

// wrap_identity_private derives its wrap key from password, Secret Key and salt. Rebuilding that
// key with derive_account_key under kAccountIdentity and opening the envelope with it shows which
// label the derivation uses.
TEST(IdentityKeys, PasswordWrapFollowsTheIdentityLabelDerivation) {
  const std::string password = "a new master password";
  const Bytes secret_key(16, 3), salt(16, 4);
  const IdentityKeypair pair = IdentityKeypair::generate();
  auto envelope = sharing::wrap_identity_private(core::as_bytes(password), secret_key, salt,
                                                 pair.private_key());
  ASSERT_TRUE(envelope.has_value());
  auto wrap_key = account::derive_account_key(core::labels::kAccountIdentity,
                                              core::as_bytes(password), secret_key, salt);
  ASSERT_TRUE(wrap_key.has_value());
  auto back = sharing::unwrap_identity_with_material(wrap_key->span(), *envelope);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_vec(back->public_key()), to_vec(pair.public_key()));
  // A 15-byte salt is refused before any wrapping, as invalid_salt.
  EXPECT_ERROR(sharing::wrap_identity_private(core::as_bytes(password), secret_key, Bytes(15),
                                              pair.private_key()),
               "invalid_salt");
}

// The fixture holds one member keypair, a fixed 32-byte vault key, a vault id and an account id.
// wrap and unwrap always use these, so the tests below vary one input at a time.
class VaultKeyWrap : public ::testing::Test {
 protected:
  const IdentityKeypair member_ = IdentityKeypair::generate();
  const Bytes vault_key_ = Bytes(32, 0x77);
  const std::string vault_ = "4a7e5c1b-2d3f-4e6a-8b9c-0d1e2f3a4b5c";
  const std::string account_ = "acct-42";

  std::string wrap() {
    auto text = sharing::wrap_vault_key(member_.public_key_text(), vault_, account_, vault_key_);
    EXPECT_TRUE(text.has_value());
    // value_or lets the test go on after a failed wrap; the EXPECT above has already recorded the
    // failure.
    return text.value_or("");
  }
  core::Result<core::SecretBytes> unwrap(const std::string& text) {
    return sharing::unwrap_vault_key(member_.private_key(), vault_, account_, text);
  }
};

TEST_F(VaultKeyWrap, EachWrapIsFreshAndOpensForItsMember) {
  const std::string first = wrap();
  const std::string second = wrap();
  // Wrapping the same key twice gives different texts, so each wrap draws fresh randomness.
  EXPECT_NE(first, second);
  // The wrap is compact JSON with a fixed member order: format 1, then epk, then an envelope whose
  // own format is 2. It contains no spaces.
  EXPECT_TRUE(first.starts_with(R"({"format":1,"epk":")")) << first;
  EXPECT_NE(first.find(R"(","envelope":{"format":2,"nonce":")"), std::string::npos);
  EXPECT_EQ(first.find(' '), std::string::npos);
  for (const auto& text : {first, second}) {
    auto key = unwrap(text);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_vec(key->span()), vault_key_);
  }
  // The array form reads like the object form.
  const auto j = nlohmann::json::parse(first);
  // The array form is the same three values by position: format, epk, envelope.
  const auto array = nlohmann::json::array({j["format"], j["epk"], j["envelope"]}).dump();
  EXPECT_EQ(to_vec(unwrap(array)->span()), vault_key_);
}

// The vault id and account id are bound into the wrap. Changing either one, or using another
// member's private key, fails at opening as unlock_failed.
TEST_F(VaultKeyWrap, OpensOnlyForTheSameVaultAndAccount) {
  const std::string text = wrap();
  const IdentityKeypair stranger = IdentityKeypair::generate();
  EXPECT_ERROR(sharing::unwrap_vault_key(member_.private_key(), vault_, "acct-43", text),
               "unlock_failed");
  EXPECT_ERROR(sharing::unwrap_vault_key(member_.private_key(), "other", account_, text),
               "unlock_failed");
  EXPECT_ERROR(sharing::unwrap_vault_key(stranger.private_key(), vault_, account_, text),
               "unlock_failed");
}

TEST_F(VaultKeyWrap, RefusesBadMemberKeys) {
  const Bytes key31(31, 9), key33(33, 9);
  const auto wrap_for = [&](const std::string& public_key) {
    return sharing::wrap_vault_key(public_key, vault_, account_, vault_key_);
  };
  // Keys of 31 or 33 bytes are refused as invalid_public_key.
  EXPECT_ERROR(wrap_for(b64(key31)), "invalid_public_key");
  EXPECT_ERROR(wrap_for(b64(key33)), "invalid_public_key");
  // A padded key is refused as invalid_encoding, so the reader takes only unpadded base64url.
  EXPECT_ERROR(wrap_for(member_.public_key_text() + "="), "invalid_encoding");
  // Each of these points decodes to 32 bytes, so it passes the length check and is refused later
  // as invalid_peer_key.
  for (const auto& point : kSmallOrder) EXPECT_ERROR(wrap_for(b64(hex(point))), "invalid_peer_key");
  // A vault key that is not 32 bytes is refused as invalid_key.
  EXPECT_ERROR(sharing::wrap_vault_key(member_.public_key_text(), vault_, account_, Bytes(31)),
               "invalid_key");
}

TEST_F(VaultKeyWrap, RefusesMalformedWraps) {
  auto j = nlohmann::json::parse(wrap());
  // Each case copies the good wrap before changing it, so every case has exactly one fault.
  auto with = [&](auto change) {
    auto copy = j;
    change(copy);
    return copy.dump();
  };
  // Shape faults are all invalid_wrap: wrong format, an extra, missing or null member, an array of
  // 2 or 4 items, a repeated key. A 31-byte epk is also invalid_wrap here, while the same fault in
  // a sealed box gives invalid_public_key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "invalid_wrap"},
      {with([](auto& w) { w["format"] = 2; }), "invalid_wrap"},
      {with([](auto& w) { w["extra"] = 1; }), "invalid_wrap"},
      {with([](auto& w) { w.erase("epk"); }), "invalid_wrap"},
      {with([](auto& w) { w["epk"] = nullptr; }), "invalid_wrap"},
      {nlohmann::json::array({j["format"], j["epk"]}).dump(), "invalid_wrap"},
      {nlohmann::json::array({j["format"], j["epk"], j["envelope"], 1}).dump(), "invalid_wrap"},
      {R"({"format":1,"format":1,"epk":")" + j["epk"].get<std::string>() + R"(","envelope":)" +
           j["envelope"].dump() + "}",
       "invalid_wrap"},
      {with([](auto& w) { w["epk"] = b64(Bytes(31, 1)); }), "invalid_wrap"},
      {with([](auto& w) { w["epk"] = w["epk"].template get<std::string>() + "="; }),
       "invalid_encoding"},
      {with([](auto& w) { w["epk"] = b64(Bytes(32, 0)); }), "invalid_peer_key"},
  };
  for (const auto& [text, expected] : cases) EXPECT_ERROR(unwrap(text), expected) << text;
}

TEST_F(VaultKeyWrap, KeyThatOpensToAnotherLengthIsRefused) {
  // Built by hand the way the wrap is, around a 31-byte "key".
  const IdentityKeypair ephemeral = IdentityKeypair::generate();
  auto shared = account::internal::x25519(ephemeral.private_key(), member_.public_key());
  // The context is label/vault/account. It serves both as the last HKDF input and as the
  // envelope's bound context, mirroring how wrap_vault_key builds its key.
  const std::string context =
      std::string(core::labels::kVaultKeyWrap) + "/" + vault_ + "/" + account_;
  auto wrap_key = core::hkdf_sha256(core::as_bytes(core::labels::kVaultKeyWrap), shared->span(),
                                    core::as_bytes(context), core::kKeyBytes);
  auto envelope = core::seal_envelope(wrap_key->span(), core::as_bytes(context), Bytes(31, 5));
  // write_compact with format 1 gives the same text form as a real wrap. Unwrap therefore gets
  // through parsing, key agreement and opening, and fails only on the 31-byte length, as
  // invalid_wrap.
  const auto text = account::internal::write_compact(
      sharing::WrappedVaultKey{1, ephemeral.public_key_text(), *envelope});
  EXPECT_ERROR(unwrap(*text), "invalid_wrap");
}

// to_hex gives two lower-case digits per byte and "" for no bytes. approval_key_fingerprint
// decodes strict base64url and requires exactly 32 bytes. Its digest of 32 zero bytes equals
// vault_key_fingerprint of the same bytes.
TEST(Fingerprints, AreSha256InLowerCaseHex) {
  EXPECT_EQ(sharing::vault_key_fingerprint(Bytes(32, 0)),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  EXPECT_EQ(sharing::to_hex(Bytes{}), "");
  EXPECT_EQ(sharing::to_hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");

  EXPECT_EQ(*oauth::approval_key_fingerprint(b64(Bytes(32, 0))),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  EXPECT_ERROR(oauth::approval_key_fingerprint(b64(Bytes(32, 0)) + "="), "invalid_encoding");
  EXPECT_ERROR(oauth::approval_key_fingerprint(b64(Bytes(33, 0))), "invalid_public_key");
  EXPECT_ERROR(oauth::approval_key_fingerprint(b64(Bytes(31, 0))), "invalid_public_key");
}

class SealedBoxes : public ::testing::Test {
 protected:
  const IdentityKeypair recipient_ = IdentityKeypair::generate();
  // Every box in these tests is sealed under this context; opening with any other context string
  // must fail.
  const std::string context_ = "quillet-test/context";
};

TEST_F(SealedBoxes, EachSealIsFreshAndOpensWithItsContext) {
  const std::string plain = R"({"password":"hunter2"})";
  auto first = oauth::seal_to_public(recipient_.public_key_text(), context_, core::as_bytes(plain));
  auto second =
      oauth::seal_to_public(recipient_.public_key_text(), context_, core::as_bytes(plain));
  ASSERT_TRUE(first && second);
  // Sealing the same plaintext twice gives different boxes, and both open to it.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with(R"({"format":1,"epk":")"));
  for (const auto& box : {*first, *second}) {
    auto opened = oauth::open_sealed(recipient_.private_key(), context_, box);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->view(), plain);
  }
  // Appending one "/" to the context is enough to make opening fail.
  EXPECT_ERROR(oauth::open_sealed(recipient_.private_key(), context_ + "/", *first),
               "unlock_failed");
  EXPECT_ERROR(oauth::open_sealed(IdentityKeypair::generate().private_key(), context_, *first),
               "unlock_failed");

  // An empty plaintext seals and opens back to an empty result.
  auto empty = oauth::seal_to_public(recipient_.public_key_text(), context_, Bytes{});
  ASSERT_TRUE(empty.has_value());
  auto opened_empty = oauth::open_sealed(recipient_.private_key(), context_, *empty);
  ASSERT_TRUE(opened_empty.has_value());
  EXPECT_TRUE(opened_empty->empty());
}

TEST_F(SealedBoxes, OAuthResultIsBoundToItsGrantAndRequest) {
  const Bytes plain = {'o', 'k'};
  auto box = oauth::seal_oauth_result(recipient_.public_key_text(), "grant-1", "req-1", plain);
  ASSERT_TRUE(box.has_value());
  // The OAuth result context is the label followed directly by grant, "/", request. A different
  // request id fails to open.
  const std::string label(core::labels::kOauthResult);
  EXPECT_EQ(
      to_vec(oauth::open_sealed(recipient_.private_key(), label + "grant-1/req-1", *box)->span()),
      plain);
  EXPECT_ERROR(oauth::open_sealed(recipient_.private_key(), label + "grant-1/req-2", *box),
               "unlock_failed");
  // A recipient key that is not base64url is refused as invalid_encoding before any sealing.
  EXPECT_ERROR(oauth::seal_oauth_result("not base64!", "g", "r", plain), "invalid_encoding");
}

TEST_F(SealedBoxes, RefusesBadRecipientsAndMalformedBoxes) {
  // Bad recipients give the same codes as bad member keys for vault-key wraps.
  for (const auto& point : kSmallOrder)
    EXPECT_ERROR(oauth::seal_to_public(b64(hex(point)), context_, Bytes{1}), "invalid_peer_key");
  EXPECT_ERROR(oauth::seal_to_public(b64(Bytes(31, 1)), context_, Bytes{1}), "invalid_public_key");
  EXPECT_ERROR(oauth::seal_to_public(b64(Bytes(33, 1)), context_, Bytes{1}), "invalid_public_key");

  const auto j = nlohmann::json::parse(
      *oauth::seal_to_public(recipient_.public_key_text(), context_, Bytes{1}));
  auto with = [&](auto change) {
    auto copy = j;
    change(copy);
    return copy.dump();
  };
  // Shape faults are invalid_sealed_box: empty text, wrong format, a missing envelope, an extra
  // member at either level. Faults in epk keep their key codes. A leading "+" is standard base64
  // rather than base64url, so it gives invalid_encoding.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid_sealed_box"},
      {with([](auto& b) { b["format"] = 2; }), "invalid_sealed_box"},
      {with([](auto& b) { b.erase("envelope"); }), "invalid_sealed_box"},
      {with([](auto& b) { b["extra"] = true; }), "invalid_sealed_box"},
      {with([](auto& b) { b["envelope"]["extra"] = true; }), "invalid_sealed_box"},
      {with([](auto& b) { b["epk"] = b64(Bytes(31, 1)); }), "invalid_public_key"},
      {with([](auto& b) { b["epk"] = b64(Bytes(32, 0)); }), "invalid_peer_key"},
      {with([](auto& b) { b["epk"] = "+" + b["epk"].template get<std::string>().substr(1); }),
       "invalid_encoding"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_ERROR(oauth::open_sealed(recipient_.private_key(), context_, text), expected) << text;
  // A box in array form opens like the object form.
  const auto array = nlohmann::json::array({j["format"], j["epk"], j["envelope"]}).dump();
  EXPECT_EQ(to_vec(oauth::open_sealed(recipient_.private_key(), context_, array)->span()),
            Bytes{1});
}

}  // namespace
