// Envelopes, strict base64url, UUID texts, root key and subkeys.
#include <gtest/gtest.h>

#include <set>

#include "crypto_test_support.hpp"
#include "expect_error.hpp"
#include "root_key_fixture.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/error.hpp"
#include "vault_core/record.hpp"
#include "vault_core/uuid.hpp"

using crypto_test::bytes;
using crypto_test::to_hex;

namespace {

// All 32 bytes are 0x42, a valid key length; the wrong keys below differ from it by length or by
// one byte value.
const std::vector<unsigned char> kKey(32, 0x42);
constexpr std::string_view kAd = "quillet/test/v1/ad";

// Turns a failed seal into an exception carrying its error code, so a test that needs a valid
// envelope stops at once instead of going on with an empty one.
core::Envelope seal(std::span<const unsigned char> plaintext) {
  auto envelope = core::seal_envelope(kKey, bytes(kAd), plaintext);
  if (!envelope) throw std::runtime_error(envelope.error().code);
  return *envelope;
}

// Reduces the result to one string, "ok" or the error code, so a table of cases can compare
// outcomes with a single EXPECT_EQ; the key and associated data default to the sealing ones.
std::string code_of_open(const core::Envelope& envelope, std::span<const unsigned char> key = kKey,
                         std::string_view ad = kAd) {
  auto opened = core::open_envelope(key, bytes(ad), envelope);
  return opened ? "ok" : opened.error().code;
}

}  // namespace

TEST(Envelope, SealsAndOpensUpToTheLimit) {
  // Exactly the limit, filled with 0xa5: the largest permitted plaintext must still seal and
  // round-trip.
  const std::vector<unsigned char> largest(core::kMaxPlaintextBytes, 0xa5);
  const auto envelope = seal(largest);
  EXPECT_EQ(envelope.format, 2u);
  // A 24-byte nonce encodes as 32 unpadded base64url characters (24 × 4 / 3).
  EXPECT_EQ(envelope.nonce.size(), 32u);
  // The decoded ciphertext is the plaintext plus the 16-byte Poly1305 tag, so 262160 bytes fixes
  // the plaintext limit at 262144.
  EXPECT_EQ(core::base64url_decode(envelope.ciphertext)->size(), 262'160u);
  const auto opened = core::open_envelope(kKey, bytes(kAd), envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->equals(largest));

  // An empty plaintext is valid too; its ciphertext is the tag alone.
  const std::vector<unsigned char> empty;
  const auto opened_empty = core::open_envelope(kKey, bytes(kAd), seal(empty));
  ASSERT_TRUE(opened_empty.has_value());
  EXPECT_TRUE(opened_empty->empty());
}

TEST(Envelope, SealRefusesOversizedPlaintextAndWrongKeys) {
  // One byte over the limit is refused at sealing, and so are wrong key lengths; sealing reports
  // "invalid_payload" for both, where opening says "invalid_key".
  const std::vector<unsigned char> too_long(core::kMaxPlaintextBytes + 1);
  EXPECT_ERROR(core::seal_envelope(kKey, bytes(kAd), too_long), "invalid_payload");
  const std::vector<unsigned char> short_key(31), long_key(33);
  EXPECT_ERROR(core::seal_envelope(short_key, bytes(kAd), bytes("x")), "invalid_payload");
  EXPECT_ERROR(core::seal_envelope(long_key, bytes(kAd), bytes("x")), "invalid_payload");
}

// Equal nonces here would mean nonce reuse under one key, so two seals of the same bytes must
// differ in nonce and therefore in ciphertext.
TEST(Envelope, TwoSealsOfOnePlaintextDiffer) {
  const auto a = seal(bytes("same"));
  const auto b = seal(bytes("same"));
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

// Each case breaks one thing, and the expected code shows which check fires first: format, then
// base64url encoding of both texts, then nonce and ciphertext lengths, then key length, and only
// then decryption, whose failures all surface as "unlock_failed".
TEST(Envelope, OpeningChecksInOrder) {
  const auto good = seal(bytes("secret"));
  const std::vector<unsigned char> short_key(31);
  // Copies the known-good envelope and changes only the copy, so each case differs from a valid
  // envelope in just the named way and good stays intact for the checks after the table.
  auto with = [&](auto change) {
    core::Envelope e = good;
    change(e);
    return e;
  };
  // Zero-filled nonces one byte short of and one byte over 24; both are canonical base64url, so
  // only their length is wrong.
  const std::string nonce23 = core::base64url_encode(std::vector<unsigned char>(23));
  const std::string nonce25 = core::base64url_encode(std::vector<unsigned char>(25));
  // One byte past the ciphertext limit, again canonical text, so only the length check can refuse
  // it.
  const std::string oversized =
      core::base64url_encode(std::vector<unsigned char>(core::kMaxCiphertextBytes + 1));

  struct Case {
    const char* name;
    core::Envelope envelope;
    std::span<const unsigned char> key;
    const char* code;
  };
  // In "altered byte" the first character sets only high bits of the first byte, so the text stays
  // canonical and the tag must catch it; "AAAA" decodes to 3 bytes and the empty text to none,
  // both shorter than the 16-byte tag; "other nonce" has the right 24-byte length but is not the
  // sealing nonce.
  const Case cases[] = {
      // The format is checked before the texts are looked at.
      {"format 1", with([](auto& e) { e.format = 1, e.nonce = "!"; }), kKey, "unsupported_format"},
      {"format 3", with([](auto& e) { e.format = 3; }), kKey, "unsupported_format"},
      {"padded nonce", with([](auto& e) { e.nonce += "=="; }), kKey, "invalid_encoding"},
      {"nonce with +", with([](auto& e) { e.nonce[0] = '+'; }), kKey, "invalid_encoding"},
      {"nonce with /", with([](auto& e) { e.nonce[0] = '/'; }), kKey, "invalid_encoding"},
      {"ciphertext with space", with([](auto& e) { e.ciphertext.insert(4, " "); }), kKey,
       "invalid_encoding"},
      // Encoding before lengths: a short nonce with a bad ciphertext text.
      {"nonce 23, bad text", with([&](auto& e) { e.nonce = nonce23, e.ciphertext = "a="; }), kKey,
       "invalid_encoding"},
      {"nonce 23", with([&](auto& e) { e.nonce = nonce23; }), kKey, "invalid_envelope"},
      {"nonce 25", with([&](auto& e) { e.nonce = nonce25; }), kKey, "invalid_envelope"},
      // Refused before the key is looked at, so before any decryption.
      {"ciphertext 262161", with([&](auto& e) { e.ciphertext = oversized; }), short_key,
       "invalid_envelope"},
      {"key 31", good, short_key, "invalid_key"},
      {"shorter than tag", with([](auto& e) { e.ciphertext = "AAAA"; }), kKey, "unlock_failed"},
      {"empty ciphertext", with([](auto& e) { e.ciphertext.clear(); }), kKey, "unlock_failed"},
      {"altered byte", with([](auto& e) { e.ciphertext[0] = e.ciphertext[0] == 'A' ? 'B' : 'A'; }),
       kKey, "unlock_failed"},
      {"other nonce",
       with([](auto& e) { e.nonce = core::base64url_encode(std::vector<unsigned char>(24)); }),
       kKey, "unlock_failed"},
  };
  // The case name goes into the failure message so a mismatch names its row.
  for (const auto& c : cases) EXPECT_EQ(code_of_open(c.envelope, c.key), c.code) << c.name;

  // Another key, associated data with one bit flipped in its last character, and associated data
  // one byte longer all pass format, encoding and length checks and fail only at the tag, so the
  // associated data is bound exactly, length included.
  const std::vector<unsigned char> other_key(32, 0x43);
  EXPECT_EQ(code_of_open(good, other_key), "unlock_failed");
  std::string ad(kAd);
  ad.back() ^= 1;
  EXPECT_EQ(code_of_open(good, kKey, ad), "unlock_failed");
  EXPECT_EQ(code_of_open(good, kKey, std::string(kAd) + "x"), "unlock_failed");
  // The untouched envelope still opens, showing the changes above were made to copies.
  EXPECT_EQ(code_of_open(good), "ok");
}

TEST(Envelope, RecordFormsAndKeyOrder) {
  // The object form takes its keys in any order and the array form is positional as format, nonce,
  // ciphertext; both must read to the same envelope.
  const auto from_object =
      record::read<core::Envelope>(R"({"ciphertext":"Yw","nonce":"bg","format":2})");
  const auto from_array = record::read<core::Envelope>(R"([2,"bg","Yw"])");
  ASSERT_TRUE(from_object.has_value());
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_object, *from_array);
  // Writing gives the object form with keys in the order format, nonce, ciphertext, whichever form
  // was read.
  EXPECT_EQ(record::write(*from_array).view(), R"({"format":2,"nonce":"bg","ciphertext":"Yw"})");
  // The reader checks JSON types only; the format is checked on opening.
  EXPECT_TRUE(record::read<core::Envelope>(R"({"format":7,"nonce":"","ciphertext":""})"));

  // Refused in turn: an unknown key, a missing key, a string format, a null nonce, a repeated key,
  // a negative format, 2^32 (one past the largest 32-bit unsigned value), and arrays one element
  // short and one too long.
  for (const char* bad : {
           R"({"format":2,"nonce":"bg","ciphertext":"Yw","extra":1})",
           R"({"format":2,"nonce":"bg"})",
           R"({"format":"2","nonce":"bg","ciphertext":"Yw"})",
           R"({"format":2,"nonce":null,"ciphertext":"Yw"})",
           R"({"format":2,"nonce":"bg","nonce":"bg","ciphertext":"Yw"})",
           R"({"format":-1,"nonce":"bg","ciphertext":"Yw"})",
           R"({"format":4294967296,"nonce":"bg","ciphertext":"Yw"})",
           R"([2,"bg"])",
           R"([2,"bg","Yw",1])",
       })
    EXPECT_FALSE(record::read<core::Envelope>(std::string_view(bad))) << bad;
}

TEST(Base64Url, RefusesEverythingButCanonicalUnpaddedText) {
  // Refused: padding, lengths one over a multiple of four (which cannot encode whole bytes), the
  // standard alphabet's + and /, whitespace anywhere, characters outside the alphabet, and a last
  // character with non-zero bits beyond the final byte, as in "Zh", "Zm9" and "-x", where - itself
  // is valid.
  for (const char* bad : {"Zg==", "Zg=", "Z", "Zm9vY", "+w", "/w", "Zm 8", "Zm8\n", " Zm8", "Zh",
                          "Zm9", "Zm9v=", "-x", "AB.C"}) {
    const auto decoded = core::base64url_decode(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error(), "invalid_encoding");
  }
  // Non-zero left-over bits: "Zm8" is canonical for "fo", "Zm9" is not.
  EXPECT_EQ(core::base64url_decode("Zm8")->view(), "fo");
  // The empty text is valid and decodes to no bytes.
  EXPECT_TRUE(core::base64url_decode("")->empty());
}

TEST(Uuid, ReadsTheFourStandardForms) {
  const auto expected = core::parse_uuid("0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f");
  ASSERT_TRUE(expected.has_value());
  // Accepted: 32 bare hex digits, the hyphenated 8-4-4-4-12 layout, that layout in braces or after
  // a urn:uuid: prefix, with digits and prefix in either case, even mixed within one text.
  for (const char* text : {
           "0f8e3a2c5b714d2e9a1f6c3b2a1d0e9f",
           "0F8E3A2C5B714D2E9A1F6C3B2A1D0E9F",
           "0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f",
           "{0F8E3A2C-5b71-4d2e-9a1f-6c3b2a1d0e9f}",
           "urn:uuid:0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f",
           "URN:UUID:0F8E3A2C-5B71-4D2E-9A1F-6C3B2A1D0E9F",
       }) {
    const auto parsed = core::parse_uuid(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, *expected) << text;
  }
  // Printing normalises to lower-case hyphenated text whatever form was read.
  EXPECT_EQ(core::uuid_text(*expected), "0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f");

  // Refused: wrong digit counts, a misplaced hyphen, a non-hex digit, braces around the undashed
  // form or unbalanced, other brackets, braces or the undashed form after the prefix, another
  // prefix, a leading space or sign, and the empty text.
  for (const char* text : {
           "abc",
           "",
           "0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9",
           "0f8e3a2c-5b714-d2e-9a1f-6c3b2a1d0e9f",
           "0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9g",
           "{0f8e3a2c5b714d2e9a1f6c3b2a1d0e9f}",
           "{0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f",
           "(0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f)",
           "urn:uuid:{0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f}",
           "urn:uuid:0f8e3a2c5b714d2e9a1f6c3b2a1d0e9f",
           "uri:uuid:0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f",
           " 0f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f",
           "+f8e3a2c-5b71-4d2e-9a1f-6c3b2a1d0e9f",
       })
    EXPECT_FALSE(core::is_uuid_text(text)) << text;
}

TEST(Uuid, NewIdentifiersAreLowerCaseVersion4) {
  std::set<std::string> seen;
  // Each fresh identifier must be 36 characters and print back unchanged after parsing, so it is
  // already lower case and hyphenated.
  for (int i = 0; i < 64; ++i) {
    const std::string id = core::new_identifier();
    ASSERT_EQ(id.size(), 36u);
    const auto parsed = core::parse_uuid(id);
    ASSERT_TRUE(parsed.has_value()) << id;
    EXPECT_EQ(core::uuid_text(*parsed), id);
    // The high nibble of byte 6 is the version, which must be 4.
    EXPECT_EQ((*parsed)[6] >> 4, 4);
    // The top two bits of byte 8 must be 10, the RFC 4122 variant.
    EXPECT_EQ((*parsed)[8] & 0xc0, 0x80);
    seen.insert(id);
  }
  // All 64 identifiers must be distinct.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Subkey, NeedsA32ByteKeyAndSeparatesPurposes) {
  const std::vector<unsigned char> short_key(31), long_key(33);
  // Keys of 31 and 33 bytes are refused with "invalid_key" both by derive_subkey and by check_key.
  EXPECT_ERROR(core::derive_subkey(short_key, "purpose"), "invalid_key");
  EXPECT_ERROR(core::derive_subkey(long_key, "purpose"), "invalid_key");
  EXPECT_ERROR(core::check_key(short_key), "invalid_key");
  EXPECT_TRUE(core::check_key(kKey).has_value());

  // One purpose always gives the same 32-byte subkey, and a different purpose a different one
  // under the same key.
  const auto a = core::derive_subkey(kKey, "purpose/a");
  const auto a2 = core::derive_subkey(kKey, "purpose/a");
  const auto b = core::derive_subkey(kKey, "purpose/b");
  ASSERT_TRUE(a && a2 && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(a->equals(a2->span()));
  EXPECT_FALSE(a->equals(b->span()));
  // The subkey salt label is part of the derivation.
  const auto plain = core::hkdf_sha256({}, kKey, bytes("purpose/a"), 32);
  EXPECT_FALSE(a->equals(plain->span()));
}

TEST(RootKey, RefusesPasswordsOutsideTwelveTo1024BytesBeforeDecoding) {
  namespace f = crypto_test::root_key_fixture;
  // The 11-byte password is refused although "!" is invalid base64url for both secret and salt, so
  // password length is checked before either text is decoded.
  const std::string p11(11, 'p'), p1025(1025, 'p');
  EXPECT_ERROR(core::derive_root_key(bytes(p11), "!", "!"), "master_password_length");
  // 1025 bytes is one past the maximum, refused even with valid fixture inputs.
  EXPECT_ERROR(core::derive_root_key(bytes(p1025), f::kDeviceSecret, f::kSalt),
               "master_password_length");
  // Eleven characters but thirteen bytes: counted in bytes, so it passes the
  // length test and the next check speaks.
  const std::string multibyte =
      "\xe5\xaf\x86"
      "aaaaaaaaaa";
  EXPECT_ERROR(core::derive_root_key(bytes(multibyte), "!", f::kSalt), "invalid_encoding");
}

TEST(RootKey, ChecksSecretAndSaltTextsThenLengths) {
  namespace f = crypto_test::root_key_fixture;
  const auto pw = bytes(f::kPassword);
  const std::string secret31 = core::base64url_encode(std::vector<unsigned char>(31));
  const std::string salt17 = core::base64url_encode(std::vector<unsigned char>(17));
  // A trailing "=" on the secret and a padded salt are encoding errors, not accepted as equivalent
  // texts.
  EXPECT_ERROR(core::derive_root_key(pw, std::string(f::kDeviceSecret) + "=", f::kSalt),
               "invalid_encoding");
  EXPECT_ERROR(core::derive_root_key(pw, f::kDeviceSecret, "cXSloFfgbZ1nvJe2rEBmSQ=="),
               "invalid_encoding");
  // Both texts are checked for encoding before any length: the 31-byte secret is well-formed text,
  // yet the bad salt text is what is reported.
  EXPECT_ERROR(core::derive_root_key(pw, secret31, "+"), "invalid_encoding");
  // A 31-byte secret or a 17-byte salt decodes but is refused; the fixture's 32-byte secret and
  // 22-character, 16-byte salt are accepted.
  EXPECT_ERROR(core::derive_root_key(pw, secret31, f::kSalt), "invalid_device_or_salt");
  EXPECT_ERROR(core::derive_root_key(pw, f::kDeviceSecret, salt17), "invalid_device_or_salt");
}

TEST(RootKey, AcceptsTwelveAnd1024BytesAndEveryInputByteCounts) {
  namespace f = crypto_test::root_key_fixture;
  const std::string twelve = "\xe5\xaf\x86\xe7\xa0\x81\xe6\xb5\x8b\xe8\xaf\x95";  // 4 characters
  const std::string p1024(1024, 'q');
  // Twelve bytes and 1024 bytes are the inclusive bounds, so both must derive.
  const auto short_one = core::derive_root_key(bytes(twelve), f::kDeviceSecret, f::kSalt);
  const auto long_one = core::derive_root_key(bytes(p1024), f::kDeviceSecret, f::kSalt);
  ASSERT_TRUE(short_one.has_value()) << short_one.error().code;
  ASSERT_TRUE(long_one.has_value()) << long_one.error().code;

  std::string password(f::kPassword);
  // One bit is flipped in the last password byte, in byte 31 of the secret and in byte 0 of the
  // salt; each change alone must move the key off the reference, so no part of the input is
  // ignored or cut short.
  password.back() ^= 1;
  auto secret = *core::base64url_decode(f::kDeviceSecret);
  secret[31] ^= 1;
  auto salt = *core::base64url_decode(f::kSalt);
  salt[0] ^= 1;
  const std::string reference(f::kRootKeyHex);
  EXPECT_NE(to_hex(core::derive_root_key(bytes(password), f::kDeviceSecret, f::kSalt)->span()),
            reference);
  EXPECT_NE(to_hex(core::derive_root_key(bytes(f::kPassword), core::base64url_encode(secret.span()),
                                         f::kSalt)
                       ->span()),
            reference);
  EXPECT_NE(to_hex(core::derive_root_key(bytes(f::kPassword), f::kDeviceSecret,
                                         core::base64url_encode(salt.span()))
                       ->span()),
            reference);
}
