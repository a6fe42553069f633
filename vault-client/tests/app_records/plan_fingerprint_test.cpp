// The device-file digest of a fill plan is taken over the record, not over the
// file's bytes, and an unreadable file is refused.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "vault_client/link_target_records.hpp"

namespace {

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

const std::string package =
    R"({"format":2,"vault_id":"v","device_id":"d","wrap_revision":1,"salt":"s",)"
    R"("public_key":"p","wrapped_vault_key":{"format":2,"nonce":"n","ciphertext":"c"},)"
    R"("wrapped_signing_key":{"format":2,"nonce":"n2","ciphertext":"c2"}})";
const std::string compact =
    R"({"format":2,"origin":"https://o","device_key":"k","package":)" + package + "}";

TEST(PlanFingerprint, DigestOfTheCompactRecord) {
  browser_fill::DeviceFingerprint want{};
  crypto_hash_sha256(want.data(), bytes(compact).data(), compact.size());
  auto got = browser_fill::plan_fingerprint(bytes(compact));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);

  // White space and key order do not change the record, so not the digest.
  const std::string reordered =
      "\n {\"package\": " + package + R"(, "device_key":"k","origin":"https://o","format":2} )";
  EXPECT_EQ(browser_fill::plan_fingerprint(bytes(reordered)), got);

  // Another device key does.
  std::string other = compact;
  other.replace(other.find("\"k\""), 3, "\"K\"");
  EXPECT_NE(*browser_fill::plan_fingerprint(bytes(other)), *got);
}

TEST(PlanFingerprint, UnreadableFileIsRefused) {
  for (const std::string& bad :
       {std::string(), compact + "x", compact + compact, compact.substr(0, compact.size() - 1),
        std::string(R"({"format":2,"origin":"o","device_key":"k"})")}) {
    auto got = browser_fill::plan_fingerprint(bytes(bad));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "文件格式不支持或已经损坏。");
  }
}

}  // namespace
