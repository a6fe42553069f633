/*
 * Tests the passkey module from decoding up to signing: strict base64url decoding, relying-party
 * id rules, the algorithm-list check, the byte layouts of the COSE key, authenticator data and
 * attestation object, and then registration and signing. Layout tests compare against bytes built
 * here, and the CBOR outputs are read back with a separate test reader. check_registration acts as
 * the relying party and decodes an attestation object into the credential id and public key that
 * the signing test verifies against. Failures are compared by their exact error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_helpers.hpp"
#include "test_vectors.hpp"
#include "vault_core/passkey.hpp"

namespace {

using passkey_test::Bytes;
using passkey_test::Cbor;
using passkey_test::CborReader;
using passkey_test::from_hex;

// The group order n in big-endian hex, used by the key-range cases that check n, n − 1 and a value
// above n.
const std::string kOrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// Copies secret bytes into a plain vector so gtest can compare and print them.
Bytes as_bytes(const core::SecretBytes& s) {
  return Bytes(s.data(), s.data() + s.size());
}

Bytes ascii(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// ---- base64url -------------------------------------------------------------

TEST(PasskeyB64, DecodesRfcVectorsWithAndWithoutPadding) {
  // Each row of the derived table is decoded in both its padded and its unpadded base64url form,
  // and both must give the row's input text as bytes.
  auto v = testing_support::load_vectors("rfc4648.json");
  for (const auto& row : v["base64url_derived"]["values"]) {
    const Bytes want = ascii(row["input"].get<std::string>());
    for (const char* form : {"base64url_padded", "base64url_unpadded"}) {
      auto got = passkey::b64_decode(row[form].get<std::string>());
      ASSERT_TRUE(got) << row[form];
      EXPECT_EQ(as_bytes(*got), want) << row[form];
    }
  }
  // These rows have a standard base64 form that differs from base64url: the url form decodes and
  // the standard form is refused.
  for (const auto& row : v["base64_vs_base64url_extra"]["values"]) {
    const Bytes want = from_hex(row["input_hex"].get<std::string>());
    auto got = passkey::b64_decode(row["base64url_unpadded"].get<std::string>());
    ASSERT_TRUE(got);
    EXPECT_EQ(as_bytes(*got), want);
    // The standard alphabet is refused.
    auto std_form = passkey::b64_decode(row["base64"].get<std::string>());
    ASSERT_FALSE(std_form);
    EXPECT_EQ(std_form.error(), "base64url 解码失败");
  }
}

// Trailing '=' is stripped however many there are. "AQI" is three characters carrying 18 bits: the
// two bytes 1 and 2, plus two zero bits left over.
TEST(PasskeyB64, AnyNumberOfTrailingEqualsIsDropped) {
  for (std::string text : {"AQI", "AQI=", "AQI==", "AQI===", "AQI======"}) {
    auto got = passkey::b64_decode(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(as_bytes(*got), (Bytes{1, 2})) << text;
  }
}

TEST(PasskeyB64, RefusesWhatIsNotStrictBase64url) {
  for (std::string text :
       std::initializer_list<std::string>{"AR",    // non-zero left-over bits
                                          "AQJ=",  // same in three characters
                                          "A",     // a lone character cannot hold a byte
                                          "AQ=I",  // '=' inside
                                          "AQ I",  // white space
                                          "AQ+I", "AQ/I", std::string("AQ\0I", 4)}) {
    // Every refused form gives the same error text as the standard-alphabet case, so callers
    // cannot tell which rule failed.
    auto got = passkey::b64_decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "base64url 解码失败");
  }
}

// ---- relying-party ids -----------------------------------------------------

TEST(PasskeyRpId, Table) {
  // A 63-byte label is the longest accepted and a 64-byte label the first refused; max_id is the
  // longest accepted id.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 253 bytes: 63 + 1 + 63 + 1 + 63 + 1 + 61.
  const std::string max_id = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(max_id.size(), 253u);
  const std::string too_long = max_id + "c";

  struct Case {
    std::string id;
    bool valid;
  };
  // The table shows the rules. Labels are non-empty, at most 63 bytes, and made of lower-case
  // letters, digits and hyphens, with a hyphen allowed at either end. There is no leading or
  // trailing dot, the id is at most 253 bytes, and upper case, ports, spaces and non-ASCII bytes
  // are refused.
  const Case cases[] = {
      {"example.com", true},
      {"a", true},
      {"login.example-.com", true},  // a label may end in a hyphen
      {"xn--fsqu00a.com", true},     // IDNA label
      {"-a.b", true},                // or start with one
      {"0.9", true},
      {label63 + ".com", true},
      {max_id, true},
      {"Example.com", false},
      {"example.com.", false},
      {".example.com", false},
      {"example..com", false},
      {"ex_ample.com", false},
      {"", false},
      {".", false},
      {"exa mple.com", false},
      {"example.com:443", false},
      {"bücher.de", false},
      {label64 + ".com", false},
      {too_long, false},
  };
  for (const auto& c : cases) EXPECT_EQ(passkey::valid_rp_id(c.id), c.valid) << c.id;
}

TEST(PasskeySupports, Table) {
  // Only a list holding -7, or an empty list, passes. -257 alone fails, as do neighbours of -7
  // such as -8, -6 and 7 and the extreme int64 values.
  const std::vector<std::int64_t> es256_and_rs256 = {-257, -7};
  const std::vector<std::int64_t> rs256 = {-257};
  const std::vector<std::int64_t> none = {};
  const std::vector<std::int64_t> near = {-8, 7, -6, INT64_MIN, INT64_MAX};
  EXPECT_TRUE(passkey::supports(es256_and_rs256));
  EXPECT_FALSE(passkey::supports(rs256));
  EXPECT_TRUE(passkey::supports(none));
  EXPECT_FALSE(passkey::supports(near));
}

// ---- fixed layouts ---------------------------------------------------------

Bytes sample_public_key() {
  // A 65-byte uncompressed point: the 0x04 tag followed by the bytes 1 to 64. x is 1..32 and y is
  // 33..64, so swapped or shifted halves show up.
  Bytes pub{0x04};
  for (int i = 0; i < 64; ++i) pub.push_back(static_cast<unsigned char>(i + 1));
  return pub;
}

TEST(PasskeyLayout, CoseKeyBytes) {
  const Bytes pub = sample_public_key();
  auto cose = passkey::cose_public_key(pub);
  ASSERT_TRUE(cose);
  // The expected bytes are a 10-byte lead-in, the 32-byte x, a 3-byte lead-in and the 32-byte y:
  // 10 + 32 + 3 + 32 = 77.
  Bytes want = from_hex("A5010203262001215820");
  want.insert(want.end(), pub.begin() + 1, pub.begin() + 33);
  for (unsigned char b : from_hex("225820")) want.push_back(b);
  want.insert(want.end(), pub.begin() + 33, pub.end());
  EXPECT_EQ(*cose, want);
  EXPECT_EQ(cose->size(), 77u);

  // Read independently as CBOR.
  Cbor m = CborReader::decode(*cose);
  ASSERT_EQ(m.map().size(), 5u);
  EXPECT_EQ(m.map()[0].first.integer(), 1);
  EXPECT_EQ(m.map()[0].second.integer(), 2);
  EXPECT_EQ(m.map()[1].first.integer(), 3);
  EXPECT_EQ(m.map()[1].second.integer(), -7);
  EXPECT_EQ(m.map()[2].first.integer(), -1);
  EXPECT_EQ(m.map()[2].second.integer(), 1);
  EXPECT_EQ(m.map()[3].first.integer(), -2);
  EXPECT_EQ(m.map()[4].first.integer(), -3);
}

// A compressed tag byte, 64 or 66 bytes, and an empty input each give the same error text.
TEST(PasskeyLayout, CoseKeyRefusesOtherPointForms) {
  Bytes compressed = sample_public_key();
  compressed[0] = 0x02;
  Bytes short_key = sample_public_key();
  short_key.pop_back();
  Bytes long_key = sample_public_key();
  long_key.push_back(0);
  for (const Bytes& key : {compressed, short_key, long_key, Bytes{}}) {
    auto got = passkey::cose_public_key(key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "公钥不是未压缩的 P-256 点");
  }
}

// Assertion data is 37 bytes: the SHA-256 of the id, the flag byte 0x1D and a four-byte counter
// fixed at zero. Repeated calls give identical bytes, and the hash equals rp_id_hash.
TEST(PasskeyLayout, AssertionAuthData) {
  const Bytes got = passkey::assertion_auth_data("example.com");
  ASSERT_EQ(got.size(), 37u);
  const Bytes hash = passkey_test::sha256("example.com");
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), got.begin()));
  EXPECT_EQ(got[32], 0x1D);
  EXPECT_EQ(Bytes(got.begin() + 33, got.end()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(passkey::assertion_auth_data("example.com"), got);
  auto rp_hash = passkey::rp_id_hash("example.com");
  EXPECT_EQ(Bytes(rp_hash.begin(), rp_hash.end()), hash);
}

// The layout runs as follows. Bytes 0–31 hold the hash, byte 32 holds the flags (0x5D, which is
// 0x1D plus the 0x40 attested-data bit) and bytes 33–36 the counter. Then come a 16-byte fixed
// identifier at 37–52 and a big-endian credential length at 53–54. The credential starts at 55 and
// the 77-byte COSE key follows it: 37 + 16 + 2 + 32 + 77 = 164.
TEST(PasskeyLayout, RegistrationAuthData) {
  const Bytes pub = sample_public_key();
  const Bytes cred(32, 0x42);
  auto got = passkey::registration_auth_data("example.com", cred, pub);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 164u);
  const Bytes& a = *got;
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 32), passkey_test::sha256("example.com"));
  EXPECT_EQ(a[32], 0x5D);
  EXPECT_EQ(Bytes(a.begin() + 33, a.begin() + 37), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(std::string(a.begin() + 37, a.begin() + 53), "Quillet-passkey1");
  EXPECT_EQ(a[53], 0x00);
  EXPECT_EQ(a[54], 0x20);
  EXPECT_EQ(Bytes(a.begin() + 55, a.begin() + 87), cred);
  EXPECT_EQ(Bytes(a.begin() + 87, a.end()), *passkey::cose_public_key(pub));
}

TEST(PasskeyLayout, RegistrationAuthDataFailures) {
  const Bytes pub = sample_public_key();
  Bytes bad_pub = pub;
  bad_pub[0] = 0x03;
  struct Case {
    std::size_t cred_len;
    const Bytes& pub;
    const char* error;  // nullptr: accepted
  };
  // The credential length is checked before the public key, so a bad key is reported only once the
  // length is in range. Lengths 1 and 1023 pass, while 0 and 1024 are refused.
  const Case cases[] = {
      {0, bad_pub, "凭据 ID 长度无效"},  // the credential id is tested first
      {1024, bad_pub, "凭据 ID 长度无效"},
      {1, bad_pub, "公钥不是未压缩的 P-256 点"},
      {1, pub, nullptr},
      {1023, pub, nullptr},
  };
  for (const auto& c : cases) {
    auto got = passkey::registration_auth_data("example.com", Bytes(c.cred_len, 7), c.pub);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.cred_len;
      // Without the credential the data is 37 + 16 + 2 + 77 = 132 bytes. Bytes 53 and 54 hold the
      // length high byte first, so 1023 gives 3 and 255.
      EXPECT_EQ(got->size(), 132u + c.cred_len);
      EXPECT_EQ((*got)[53] * 256 + (*got)[54], static_cast<int>(c.cred_len));
    } else {
      ASSERT_FALSE(got) << c.cred_len;
      EXPECT_EQ(got.error(), c.error) << c.cred_len;
    }
  }
}

// The 28-byte prefix holds everything before the authData byte string. The length head after it is
// one byte up to length 23 and grows to two, three and five bytes past 23, 255 and 65535; the
// table tests each side of those points.
TEST(PasskeyLayout, AttestationObjectHeads) {
  const Bytes prefix = from_hex("A3 63666D74 646E6F6E65 6761747453746D74 A0 6861757468 44617461");
  struct Case {
    std::size_t len;
    std::string head;
  };
  const Case cases[] = {
      {0, "40"},     {5, "45"},       {23, "57"},      {24, "5818"},      {164, "58A4"},
      {255, "58FF"}, {256, "590100"}, {356, "590164"}, {65535, "59FFFF"}, {65536, "5A00010000"},
  };
  for (const auto& c : cases) {
    const Bytes data(c.len, 0x33);
    const Bytes got = passkey::attestation_object(data);
    Bytes want = prefix;
    for (unsigned char b : from_hex(c.head)) want.push_back(b);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(got, want) << c.len;
  }
}

// ---- register and sign -----------------------------------------------------

// What a relying party checks of a registration, decoded independently.
struct CheckedRegistration {
  // The credential id and public key as check_registration decodes them, for verifying later
  // assertions.
  Bytes credential_id;
  passkey_test::Pkey key;
};

// Reads the attestation object with the test's own CBOR reader and expects three entries: fmt
// "none", an empty attStmt, then authData. It then checks the id hash, the flag bits and the fixed
// identifier, and reads the credential length from bytes 53–54. Checks are non-fatal EXPECTs, so a
// wrong layout is reported and parsing still continues.
CheckedRegistration check_registration(std::string_view rp_id, const Bytes& attestation) {
  Cbor att = CborReader::decode(attestation);
  const auto& m = att.map();
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(0).first.text(), "fmt");
  EXPECT_EQ(m.at(0).second.text(), "none");
  EXPECT_EQ(m.at(1).first.text(), "attStmt");
  EXPECT_TRUE(m.at(1).second.map().empty());
  EXPECT_EQ(m.at(2).first.text(), "authData");
  const Bytes& ad = m.at(2).second.bytes();

  EXPECT_EQ(Bytes(ad.begin(), ad.begin() + 32), passkey_test::sha256(rp_id));
  EXPECT_EQ(ad.at(32) & 0x01, 0x01);  // user present
  EXPECT_EQ(ad.at(32) & 0x04, 0x04);  // user verified
  EXPECT_EQ(ad.at(32) & 0x40, 0x40);  // attested credential data
  EXPECT_EQ(std::string(ad.begin() + 37, ad.begin() + 53), "Quillet-passkey1");
  const std::size_t len = ad.at(53) * 256u + ad.at(54);
  CheckedRegistration out;
  out.credential_id.assign(ad.begin() + 55, ad.begin() + 55 + static_cast<long>(len));
  // The COSE key starts right after the credential, at 55 + len, and runs to the end of the data.
  Cbor cose = CborReader::decode(
      std::span<const unsigned char>(ad.data() + 55 + len, ad.size() - 55 - len));
  const auto& k = cose.map();
  // Entry 1 of the COSE map is the algorithm, expected to be -7, and entries 3 and 4 are x and y,
  // matching the key order checked in CoseKeyBytes.
  EXPECT_EQ(k.at(1).second.integer(), -7);
  out.key = passkey_test::public_key_from_xy(k.at(3).second.bytes(), k.at(4).second.bytes());
  return out;
}

TEST(PasskeySign, RegisterThenAssertPassesRelyingPartyChecks) {
  // Registration yields a 32-byte private key, a 65-byte public point and a 32-byte credential id.
  // The 28-byte prefix, a 2-byte head and the 164-byte auth data make 194 bytes, and bytes 28 and
  // 29 are that head.
  auto reg = passkey::register_credential("login.example.com");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->material.private_key.size(), 32u);
  EXPECT_EQ(reg->material.public_key.size(), 65u);
  EXPECT_EQ(reg->material.credential_id.size(), 32u);
  EXPECT_EQ(reg->auth_data.size(), 164u);
  ASSERT_EQ(reg->attestation_object.size(), 194u);
  EXPECT_EQ(reg->attestation_object[28], 0x58);
  EXPECT_EQ(reg->attestation_object[29], 0xA4);
  EXPECT_EQ(passkey::attestation_object(reg->auth_data), reg->attestation_object);

  CheckedRegistration rp = check_registration("login.example.com", reg->attestation_object);
  EXPECT_EQ(rp.credential_id, reg->material.credential_id);
  ASSERT_TRUE(rp.key);

  // The assertion signs the 37-byte assertion data followed by the client data hash, and the DER
  // signature is at most 72 bytes.
  const Bytes cdh = passkey_test::sha256("{\"type\":\"webauthn.get\"}");
  auto a = passkey::sign(reg->material.private_key.span(), "login.example.com", cdh);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->auth_data.size(), 37u);
  EXPECT_EQ(Bytes(a->auth_data.begin(), a->auth_data.begin() + 32),
            passkey_test::sha256("login.example.com"));
  EXPECT_EQ(a->auth_data[32], 0x1D);
  EXPECT_LE(a->signature.size(), 72u);
  Bytes signed_data = a->auth_data;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  EXPECT_TRUE(passkey_test::verify(rp.key.get(), signed_data, a->signature));

  // Another relying party's assertion does not pass for this one.
  auto other = passkey::sign(reg->material.private_key.span(), "example.org", cdh);
  ASSERT_TRUE(other);
  EXPECT_FALSE(passkey_test::verify(rp.key.get(), signed_data, other->signature));
}

// Signing is deterministic: the same key, id and hash give the same signature, and changing the
// hash changes it.
TEST(PasskeySign, SameInputGivesSameSignature) {
  auto m = passkey::generate();
  ASSERT_TRUE(m);
  const Bytes cdh(32, 0x11);
  auto a = passkey::sign(m->private_key.span(), "example.com", cdh);
  auto b = passkey::sign(m->private_key.span(), "example.com", cdh);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->signature, b->signature);
  EXPECT_EQ(a->auth_data, b->auth_data);
  auto c = passkey::sign(m->private_key.span(), "example.com", Bytes(32, 0x12));
  ASSERT_TRUE(c);
  EXPECT_NE(a->signature, c->signature);
}

TEST(PasskeySign, GeneratedMaterialIsFresh) {
  // Two generate() calls give different private keys and credential ids, and the public key starts
  // with the 0x04 uncompressed tag.
  auto a = passkey::generate();
  auto b = passkey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(as_bytes(a->private_key), as_bytes(b->private_key));
  EXPECT_NE(a->credential_id, b->credential_id);
  EXPECT_EQ(a->public_key[0], 0x04);
}

// The cases show the order of checks. The hash length comes first, then the relying-party id, then
// the private key. The key must be 24 to 32 bytes and, read as a number, lie between 1 and n − 1.
TEST(PasskeySign, FailuresInOrder) {
  const Bytes good_key =
      from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const Bytes zero_key(32, 0);
  const Bytes order = from_hex(kOrderHex);
  Bytes order_minus_1 = order;
  // Lowering the last byte of n gives n − 1 without a borrow, because that byte is 0x51.
  order_minus_1.back() -= 1;
  const Bytes all_ff(32, 0xFF);
  const Bytes cdh(32, 1);

  struct Case {
    std::string name;
    Bytes key;
    std::string rp;
    std::size_t cdh_len;
    const char* error;
  };
  const Case cases[] = {
      {"short hash beats bad rp and key", zero_key, "Bad_RP", 31, "clientDataHash 必须是 32 字节"},
      {"long hash", good_key, "example.com", 33, "clientDataHash 必须是 32 字节"},
      {"empty hash", good_key, "example.com", 0, "clientDataHash 必须是 32 字节"},
      {"bad rp beats bad key", zero_key, "example.com.", 32, "依赖方标识无效"},
      {"zero key", zero_key, "example.com", 32, "私钥无效"},
      {"key equal to n", order, "example.com", 32, "私钥无效"},
      {"key above n", all_ff, "example.com", 32, "私钥无效"},
      {"23-byte key", Bytes(23, 1), "example.com", 32, "私钥无效"},
      {"33-byte key", Bytes(33, 1), "example.com", 32, "私钥无效"},
      {"24 zero bytes", Bytes(24, 0), "example.com", 32, "私钥无效"},
      {"empty key", Bytes{}, "example.com", 32, "私钥无效"},
      {"n - 1", order_minus_1, "example.com", 32, nullptr},
      {"24-byte key", Bytes(24, 1), "example.com", 32, nullptr},
      {"good", good_key, "example.com", 32, nullptr},
  };
  for (const auto& c : cases) {
    auto got = passkey::sign(c.key, c.rp, Bytes(c.cdh_len, 1));
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(PasskeySign, RegisterRefusesInvalidRpId) {
  // Registration refuses the empty id, upper case, an empty label and a 254-byte id, using the
  // same error text as sign().
  for (std::string rp : std::initializer_list<std::string>{"", "Example.com", "example..com",
                                                           std::string(254, 'a')}) {
    auto got = passkey::register_credential(rp);
    ASSERT_FALSE(got) << rp;
    EXPECT_EQ(got.error(), "依赖方标识无效");
  }
}

}  // namespace
