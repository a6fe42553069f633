// Device packages and device files: the package check, the record forms and
// new devices.
#include <gtest/gtest.h>

#include <functional>

#include "crypto_test_support.hpp"
#include "expect_error.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/device_package.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/record.hpp"
#include "vault_core/uuid.hpp"

using crypto_test::bytes;

namespace {

// A well-formed package wrapped under a random root key: the check needs no
// password derivation.
core::DevicePackage valid_package() {
  // Format is left at its default. The "as made" case below shows the check accepts that default.
  core::DevicePackage package;
  package.vault_id = core::new_identifier();
  package.device_id = core::new_identifier();
  package.wrap_revision = 1;
  package.salt = core::base64url_encode(std::vector<unsigned char>(16, 7));
  package.public_key = core::base64url_encode(std::vector<unsigned char>(32, 9));
  // Keys are wrapped under a random root, so building a package costs no password derivation.
  const auto root = core::random_secret(32);
  const auto vault_key = core::random_secret(32);
  const auto seed = core::random_secret(32);
  if (!core::wrap_package_keys(root.span(), package, vault_key.span(), seed.span()))
    throw std::runtime_error("wrap failed");
  return package;
}

std::string check(const core::DevicePackage& package) {
  // The result collapses to "ok" or the error code, so each table row is a plain string
  // comparison.
  const auto result = core::validate_package(package);
  return result ? "ok" : result.error().code;
}

// The output is n zero bytes in base64url. Only the decoded length matters to the tests that use
// it.
std::string b64_of(std::size_t n) {
  return core::base64url_encode(std::vector<unsigned char>(n));
}

}  // namespace

// Each row changes a copy of one good package. Revisions run from 1 to 2147483647. Rows with two
// faults show which check runs first: salt encoding before public key length, and the vault key
// envelope before the signing key envelope.
TEST(PackageCheck, CodesInOrder) {
  using P = core::DevicePackage;
  struct Case {
    const char* name;
    std::function<void(P&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"as made", [](P&) {}, "ok"},
      {"revision 0", [](P& p) { p.wrap_revision = 0; }, "invalid_device_package"},
      {"revision 2147483647", [](P& p) { p.wrap_revision = 2'147'483'647; }, "ok"},
      {"revision 2147483648", [](P& p) { p.wrap_revision = 2'147'483'648u; },
       "invalid_device_package"},
      {"format 1", [](P& p) { p.format = 1; }, "invalid_device_package"},
      {"format 1, bad salt", [](P& p) { p.format = 1, p.salt = "=="; }, "invalid_device_package"},
      {"vault id abc", [](P& p) { p.vault_id = "abc"; }, "invalid_device_package"},
      {"device id empty", [](P& p) { p.device_id.clear(); }, "invalid_device_package"},
      {"upper-case ids",
       [](P& p) {
         // Ids are read leniently: upper case, braces, no dashes and a urn:uuid: prefix are all
         // accepted.
         for (auto& c : p.vault_id) c = static_cast<char>(std::toupper(c));
         p.device_id = "{" + p.device_id + "}";
       },
       "ok"},
      {"simple and URN ids",
       [](P& p) {
         std::erase(p.vault_id, '-');
         p.device_id = "urn:uuid:" + p.device_id;
       },
       "ok"},
      {"salt 15 bytes", [](P& p) { p.salt = b64_of(15); }, "invalid_device_package"},
      {"salt 17 bytes", [](P& p) { p.salt = b64_of(17); }, "invalid_device_package"},
      {"padded salt", [](P& p) { p.salt += "=="; }, "invalid_encoding"},
      {"bad salt before bad key", [](P& p) { p.salt = "+", p.public_key = b64_of(3); },
       "invalid_encoding"},
      {"public key 31 bytes", [](P& p) { p.public_key = b64_of(31); }, "invalid_device_package"},
      {"public key with /", [](P& p) { p.public_key[0] = '/'; }, "invalid_encoding"},
      {"vault key format 1", [](P& p) { p.wrapped_vault_key.format = 1; }, "invalid_key_envelope"},
      {"vault key nonce 23", [](P& p) { p.wrapped_vault_key.nonce = b64_of(23); },
       "invalid_key_envelope"},
      {"vault key nonce text", [](P& p) { p.wrapped_vault_key.nonce += "="; }, "invalid_encoding"},
      {"vault key ciphertext 47", [](P& p) { p.wrapped_vault_key.ciphertext = b64_of(47); },
       "invalid_key_envelope"},
      {"vault key ciphertext 49", [](P& p) { p.wrapped_vault_key.ciphertext = b64_of(49); },
       "invalid_key_envelope"},
      {"vault key ciphertext text", [](P& p) { p.wrapped_vault_key.ciphertext[0] = '+'; },
       "invalid_encoding"},
      {"signing key format 3", [](P& p) { p.wrapped_signing_key.format = 3; },
       "invalid_key_envelope"},
      {"signing key nonce 25", [](P& p) { p.wrapped_signing_key.nonce = b64_of(25); },
       "invalid_key_envelope"},
      {"signing key ciphertext 47", [](P& p) { p.wrapped_signing_key.ciphertext = b64_of(47); },
       "invalid_key_envelope"},
      {"signing key ciphertext text", [](P& p) { p.wrapped_signing_key.ciphertext += " "; },
       "invalid_encoding"},
      {"vault key before signing key",
       [](P& p) {
         // Both envelopes are broken; the vault key's fault is the one reported.
         p.wrapped_vault_key.format = 1;
         p.wrapped_signing_key.nonce = "=";
       },
       "invalid_key_envelope"},
  };
  // The base is built once; each row gets its own copy, so changes never leak between rows.
  const P base = valid_package();
  for (const auto& c : cases) {
    P package = base;
    c.change(package);
    EXPECT_EQ(check(package), c.code) << c.name;
  }
}

TEST(PackageCheck, WrapContextUsesIdsAsWritten) {
  core::DevicePackage package;
  package.vault_id = "{0F8E3A2C-5B71-4D2E-9A1F-6C3B2A1D0E9F}";
  package.device_id = "0f8e3a2c5b714d2e9a1f6c3b2a1d0e9f";
  package.wrap_revision = 12;
  // The wrap context uses the ids exactly as written, with no case or form normalisation. It is
  // the label followed by vault id/device id/revision/purpose.
  EXPECT_EQ(core::package_wrap_context(package, core::labels::kPurposeSigningKey),
            std::string(core::labels::kPackageWrap) +
                "{0F8E3A2C-5B71-4D2E-9A1F-6C3B2A1D0E9F}/0f8e3a2c5b714d2e9a1f6c3b2a1d0e9f/12/" +
                std::string(core::labels::kPurposeSigningKey));
}

TEST(PackageRecord, ObjectAndArrayFormsAndExactKeyOrder) {
  const core::DevicePackage package = valid_package();
  // Writing gives a fixed member order with no spaces. Reading back gives an equal package.
  const std::string json(record::write(package).view());
  const std::string expected_start =
      R"({"format":2,"vault_id":")" + package.vault_id + R"(","device_id":")" + package.device_id +
      R"(","wrap_revision":1,"salt":")" + package.salt + R"(","public_key":")" +
      package.public_key + R"(","wrapped_vault_key":{"format":2,"nonce":")";
  EXPECT_EQ(json.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(json.find(' '), std::string::npos);

  const auto back = record::read<core::DevicePackage>(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, package);

  const auto& e1 = package.wrapped_vault_key;
  const auto& e2 = package.wrapped_signing_key;
  // The array form is positional. Each envelope inside it may be an array, or an object with its
  // members in any order.
  const std::string array = "[2,\"" + package.vault_id + "\",\"" + package.device_id + "\",1,\"" +
                            package.salt + "\",\"" + package.public_key + "\",[2,\"" + e1.nonce +
                            "\",\"" + e1.ciphertext + "\"],{\"ciphertext\":\"" + e2.ciphertext +
                            "\",\"nonce\":\"" + e2.nonce + "\",\"format\":2}]";
  const auto from_array = record::read<core::DevicePackage>(array);
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_array, package);

  // 2,147,483,648 still reads (the check refuses it); 2^32 does not.
  auto with_revision = [&](std::string_view revision) {
    std::string text = json;
    // The text "\"wrap_revision\":" is 16 characters long, so find + 16 points at the digit 1, and
    // the replace swaps in the given revision text.
    text.replace(text.find("\"wrap_revision\":1") + 16, 1, revision);
    return record::read<core::DevicePackage>(text);
  };
  // 2147483648 still fits the field and reads, though the check refuses it. 2^32 and 1.0 do not
  // read at all.
  ASSERT_TRUE(with_revision("2147483648").has_value());
  EXPECT_EQ(check(*with_revision("2147483648")), "invalid_device_package");
  EXPECT_FALSE(with_revision("4294967296").has_value());
  EXPECT_FALSE(with_revision("1.0").has_value());

  std::string extra = json;
  // Inserting right after "{" adds an unknown member, and the reader refuses it.
  extra.insert(1, R"("name":"laptop",)");
  EXPECT_FALSE(record::read<core::DevicePackage>(extra).has_value());
  std::string null_salt = json;
  // The text "\"salt\":" is 7 characters, so find + 7 points at the value's opening quote. The
  // salt length + 2 covers both quotes, and the whole value becomes null.
  null_salt.replace(null_salt.find("\"salt\":\"") + 7, package.salt.size() + 2, "null");
  EXPECT_FALSE(record::read<core::DevicePackage>(null_salt).has_value());
}

TEST(DeviceFileRecord, ObjectAndArrayForms) {
  const core::DevicePackage package = valid_package();
  const std::string package_json(record::write(package).view());
  const std::string object =
      R"({"format":2,"origin":"https://o.test","device_key":"AAAA","package":)" + package_json +
      "}";
  const auto from_object = record::read<core::DeviceFile>(object);
  ASSERT_TRUE(from_object.has_value());
  // The device file is always written in object form, whether it was read from an object or from
  // an array.
  EXPECT_EQ(record::write(*from_object).view(), object);

  const auto from_array =
      record::read<core::DeviceFile>(R"([2,"https://o.test","AAAA",)" + package_json + "]");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(record::write(*from_array).view(), object);

  // An extra member, a missing device_key, a null origin or trailing text each makes the read
  // fail.
  for (const std::string& bad : std::vector<std::string>{
           R"({"format":2,"origin":"o","device_key":"AAAA","package":)" + package_json +
               R"(,"name":"x"})",
           R"({"format":2,"origin":"o","package":)" + package_json + "}",
           R"({"format":2,"origin":null,"device_key":"AAAA","package":)" + package_json + "}",
           object + "x",
       })
    EXPECT_FALSE(record::read<core::DeviceFile>(bad).has_value()) << bad;
}

// Two devices of one vault share the vault id, revision 1 and the vault key. They differ in device
// id, salt, public key, device key, signing key and both wrapped envelopes. 43 characters is 32
// bytes and 22 characters is 16 bytes, in unpadded base64url.
TEST(NewDevice, TwoDevicesOfOneVaultShareOnlyTheVault) {
  const std::string vault_id = core::new_identifier();
  const auto vault_key = core::random_secret(32);
  auto a = core::new_device_package(bytes(crypto_test::kPassword), "o", vault_id, vault_key.span());
  auto b = core::new_device_package(bytes(crypto_test::kPassword), "o", vault_id, vault_key.span());
  ASSERT_TRUE(a.has_value()) << a.error().code;
  ASSERT_TRUE(b.has_value()) << b.error().code;
  const auto& pa = a->device_file.package;
  const auto& pb = b->device_file.package;
  for (const auto* p : {&pa, &pb}) {
    EXPECT_EQ(check(*p), "ok");
    EXPECT_EQ(p->wrap_revision, 1u);
    EXPECT_EQ(p->vault_id, vault_id);
  }
  EXPECT_EQ(a->device_file.format, 2u);
  EXPECT_EQ(a->device_file.origin, "o");
  EXPECT_EQ(a->device_file.device_key.size(), 43u);
  EXPECT_EQ(pa.salt.size(), 22u);
  EXPECT_EQ(pa.public_key.size(), 43u);
  EXPECT_TRUE(a->vault_key.equals(vault_key.span()));
  EXPECT_TRUE(b->vault_key.equals(vault_key.span()));

  EXPECT_NE(pa.device_id, pb.device_id);
  EXPECT_NE(pa.salt, pb.salt);
  EXPECT_NE(pa.public_key, pb.public_key);
  EXPECT_NE(a->device_file.device_key, b->device_file.device_key);
  EXPECT_FALSE(a->signing_key.equals(b->signing_key.span()));
  EXPECT_NE(pa.wrapped_vault_key, pb.wrapped_vault_key);
  EXPECT_NE(pa.wrapped_signing_key, pb.wrapped_signing_key);

  // A short password is refused as master_password_length before any package is built.
  EXPECT_ERROR(core::new_device_package(bytes("short"), "o", vault_id, vault_key.span()),
               "master_password_length");
}
