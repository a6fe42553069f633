// Answer bodies of the account service.
#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "vault_client/account_records.hpp"

namespace {

using namespace records_test;

// OkBody is strict: exactly the key ok, or a one-element array. Unlike AccountRecord, an added key
// is refused, a repeated key fails even with an equal value, and a bare value at the top is not a
// record.
TEST(AccountOkBody, ReadRules) {
  expect_reads<account::OkBody>({
      {"true", R"({"ok":true})", true},
      {"false", R"({"ok":false})", true},
      {"array of one", "[true]", true},
      {"empty object", "{}", false},
      {"added key", R"({"ok":true,"message":"done"})", false},
      {"ok twice with equal values", R"({"ok":true,"ok":true})", false},
      {"ok null", R"({"ok":null})", false},
      {"empty array", "[]", false},
      {"two booleans", "[true,false]", false},
      {"null at top", "null", false},
      {"boolean at top", "true", false},
  });
}

// A ticket is required even when ok is false, and an empty ticket is accepted.
TEST(AccountSignUpBodies, ReadRules) {
  expect_reads<account::VerifyBody>({
      {"ok false with a ticket", R"({"ok":false,"ticket":""})", true},
      {"array", R"([true,"t"])", true},
      {"ok false without a ticket", R"({"ok":false})", false},
      {"ticket null", R"({"ok":true,"ticket":null})", false},
  });
  expect_reads<account::InitBody>({
      {"object", R"({"ok":true,"account_id":"a","vault_id":"v"})", true},
      {"array", R"([true,"a","v"])", true},
      {"vault id missing", R"({"ok":true,"account_id":"a"})", false},
  });
  // items_deleted must be a plain unsigned integer: 18446744073709551615 (2^64 - 1) reads and one
  // more fails. 2.0 and 1e3 are refused although their values are whole, so the written form of
  // the number matters.
  expect_reads<account::ResetBody>({
      {"zero", R"({"ok":true,"items_deleted":0})", true},
      {"largest", R"({"ok":true,"items_deleted":18446744073709551615})", true},
      {"negative", R"({"ok":true,"items_deleted":-1})", false},
      {"fraction", R"({"ok":true,"items_deleted":2.0})", false},
      {"exponent", R"({"ok":true,"items_deleted":1e3})", false},
      {"text", R"({"ok":true,"items_deleted":"1"})", false},
      {"beyond 64 bits", R"({"ok":true,"items_deleted":18446744073709551616})", false},
  });
  // In the array form the position count must match exactly; a fourth element fails.
  expect_reads<account::SrpStartBody>({
      {"object", R"({"id":"x","salt":"s+/=","b_pub":"B"})", true},  // decoded by the login
      {"array", R"(["x","s","B"])", true},
      {"b_pub missing", R"({"id":"x","salt":"s"})", false},
      {"array one long", R"(["x","s","B","C"])", false},
  });
}

// Object keys are matched by name, so any order reads the same; leaving out vault_id still fails.
TEST(AccountSignUpBodies, SrpFinishReadsInAnyKeyOrder) {
  auto in_order = record::read<account::SrpFinishBody>(
      R"({"token":"t","proof":"p","account_id":"a","vault_id":"v"})");
  auto reordered = record::read<account::SrpFinishBody>(
      R"({"vault_id":"v","account_id":"a","proof":"p","token":"t"})");
  ASSERT_TRUE(in_order.has_value());
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->token, "t");
  EXPECT_EQ(reordered->proof, in_order->proof);
  EXPECT_EQ(reordered->vault_id, "v");
  EXPECT_FALSE(
      record::read<account::SrpFinishBody>(R"({"token":"t","proof":"p","account_id":"a"})"));
}

TEST(AccountVaults, SummaryOptionalValues) {
  // An optional field may be absent, null, or null in its array position, and each reads as empty.
  // In the third form the outer array is the body, its single element the vault list, and each
  // summary an eight-position array.
  for (
      std::string_view json :
      {R"({"vaults":[{"vault_id":"v","kind":"personal","role":"owner","access":"write","member_count":1}]})",
       R"({"vaults":[{"vault_id":"v","kind":"personal","name":null,"role":"owner","access":"write",
            "member_count":1,"owner_email":null,"my_wrap":null}]})",
       R"([[["v","personal",null,"owner","write",1,null,null]]])"}) {
    SCOPED_TRACE(json);
    auto body = record::read<account::VaultsBody>(json);
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(body->vaults.size(), 1u);
    const auto& v = body->vaults[0];
    EXPECT_FALSE(v.name || v.owner_email || v.my_wrap);
  }
  // Object and array summaries may be mixed in one list. member_count is signed, so -1 reads, and
  // a wrap given without key_fp leaves it empty.
  auto shared = record::read<account::VaultsBody>(
      R"({"vaults":[["v","Shared","Team","member","read",-1,"o@x",{"wrapped_key":"w"}]]})");
  ASSERT_TRUE(shared.has_value());
  const auto& v = shared->vaults[0];
  EXPECT_EQ(v.kind, "Shared");  // kept as given: only exactly "shared" is shared
  EXPECT_EQ(v.member_count, -1);
  ASSERT_TRUE(v.my_wrap.has_value());
  EXPECT_EQ(v.my_wrap->wrapped_key, "w");
  EXPECT_FALSE(v.my_wrap->key_fp.has_value());
}

TEST(AccountVaults, ReadRules) {
  // Builds a one-summary body with member_count and my_wrap inserted as raw JSON text.
  const auto summary = [](std::string_view member_count, std::string_view wrap = "null") {
    return std::string(
               R"({"vaults":[{"vault_id":"v","kind":"shared","role":"r","access":"a","member_count":)") +
           std::string(member_count) + R"(,"my_wrap":)" + std::string(wrap) + "}]}";
  };
  // "[[]]" is the array form holding an empty list. member_count fits a signed 64-bit value:
  // 9223372036854775807 reads and one more fails. A two-element wrap array supplies key_fp. The
  // array form needs all eight positions, even the optional ones.
  expect_reads<account::VaultsBody>({
      {"empty list", R"({"vaults":[]})", true},
      {"list of one value", "[[]]", true},
      {"largest member count", summary("9223372036854775807"), true},
      {"wrap with fingerprint", summary("1", R"(["w","ab"])"), true},
      {"vaults null", R"({"vaults":null})", false},
      {"member count beyond 64 bits", summary("9223372036854775808"), false},
      {"member count fraction", summary("3.0"), false},
      {"wrap with added key", summary("1", R"({"wrapped_key":"w","x":1})"), false},
      {"wrap without wrapped key", summary("1", R"({"key_fp":"f"})"), false},
      {"summary with seven positions",
       R"({"vaults":[["v","personal",null,"owner","write",1,null]]})", false},
      {"summary with added key",
       R"({"vaults":[{"vault_id":"v","kind":"k","role":"r","access":"a","member_count":1,"x":1}]})",
       false},
  });
  expect_reads<account::CreateVaultBody>({
      {"object", R"({"vault_id":"v"})", true},
      {"array", R"(["v"])", true},
      {"null", R"({"vault_id":null})", false},
  });
}

TEST(AccountVaults, DetailMembersAndInvite) {
  // Builds a detail body whose members list holds the given raw member text.
  const auto detail = [](std::string_view member) {
    return R"({"vault_id":"v","kind":"shared","name":null,"role":"owner","access":"write","members":[)" +
           std::string(member) + "]}";
  };
  // A member's public_key is optional and reads as empty when its key is left out.
  auto d = record::read<account::VaultDetail>(
      detail(R"({"account_id":"a","email":"e","role":"owner","access":"write","has_wrap":false})"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->members.size(), 1u);
  EXPECT_FALSE(d->members[0].public_key.has_value());
  // members is required but may be empty, and has_wrap is required. A member array needs seven
  // positions, so six fail.
  expect_reads<account::VaultDetail>({
      {"no members", detail(""), true},
      {"array forms",
       R"(["v","shared","n","owner","write",[["a","e","member","read","pk",null,true]]])", true},
      {"member without has_wrap",
       detail(R"({"account_id":"a","email":"e","role":"r","access":"a"})"), false},
      {"member with six positions", detail(R"(["a","e","r","a",null,null])"), false},
      {"members null", R"({"vault_id":"v","kind":"k","role":"r","access":"a","members":null})",
       false},
      {"members missing", R"({"vault_id":"v","kind":"k","role":"r","access":"a"})", false},
  });
  // Unlike a vault member's key, the invitee's public_key is required and may not be null.
  expect_reads<account::InviteResult>({
      {"object", R"({"account_id":"a","email":"e","public_key":"pk","access":"read"})", true},
      {"array", R"(["a","e","pk","write"])", true},
      {"public key null", R"({"account_id":"a","email":"e","public_key":null,"access":"read"})",
       false},
      {"public key missing", R"({"account_id":"a","email":"e","access":"read"})", false},
  });
}

TEST(AccountDevices, ReadRules) {
  const auto devices = [](std::string_view entry) {
    return R"({"devices":[)" + std::string(entry) + "]}";
  };
  // last_active may be absent, null, or null in the seventh array position; each reads as empty.
  for (
      std::string_view entry :
      {R"({"id":"d","name":"","public_key":"k","wrap_revision":1,"revoked":false,"created_at":"c"})",
       R"({"id":"d","name":"","public_key":"k","wrap_revision":1,"revoked":false,"created_at":"c","last_active":null})",
       R"(["d","","k",1,false,"c",null])"}) {
    SCOPED_TRACE(entry);
    auto body = record::read<account::DevicesBody>(devices(entry));
    ASSERT_TRUE(body.has_value());
    EXPECT_FALSE(body->devices.at(0).last_active.has_value());
  }
  // wrap_revision is a signed 32-bit value from -2147483648 to 2147483647. last_active is a signed
  // 64-bit integer, so -5 reads, and created_at must be text.
  expect_reads<account::DevicesBody>({
      {"empty list", devices(""), true},
      {"largest wrap revision", devices(R"(["d","n","k",2147483647,true,"c",-5])"), true},
      {"smallest wrap revision", devices(R"(["d","n","k",-2147483648,true,"c",null])"), true},
      {"wrap revision beyond 32 bits", devices(R"(["d","n","k",2147483648,true,"c",null])"), false},
      {"created_at a number", devices(R"(["d","n","k",1,true,5,null])"), false},
      {"last_active beyond 64 bits", devices(R"(["d","n","k",1,true,"c",9223372036854775808])"),
       false},
      {"six positions", devices(R"(["d","n","k",1,true,"c"])"), false},
      {"devices null", R"({"devices":null})", false},
  });
}

// Written output carries every key in field order, including a null last_active; with last_active
// set, rewriting the output changes nothing.
TEST(AccountDevices, PageFormWritesEveryKeyInOrder) {
  account::AccountDevice d{"d", "Mac", "k", -1, true, "2024", std::nullopt};
  EXPECT_EQ(written(d),
            R"({"id":"d","name":"Mac","public_key":"k","wrap_revision":-1,"revoked":true,)"
            R"("created_at":"2024","last_active":null})");
  d.last_active = 1700000000;
  EXPECT_EQ(rewritten<account::AccountDevice>(written(d)), written(d));
}

TEST(AccountIdentity, ReadRules) {
  // identity reads as empty when absent, null, or null in the single array position.
  for (std::string_view json : {"{}", R"({"identity":null})", "[null]"}) {
    SCOPED_TRACE(json);
    auto body = record::read<account::IdentityBody>(json);
    ASSERT_TRUE(body.has_value());
    EXPECT_FALSE(body->identity.has_value());
  }
  // In the array form identity is [public_key, wrapped_private], and wrapped_private stays raw
  // text even when it holds JSON.
  auto body = record::read<account::IdentityBody>(R"([["pk","{\"format\":2}"]])");
  ASSERT_TRUE(body.has_value() && body->identity.has_value());
  EXPECT_EQ(body->identity->wrapped_private, R"({"format":2})");
  // "[]" fails because the array form needs its one position; the identity object and the body are
  // both strict about added keys.
  expect_reads<account::IdentityBody>({
      {"empty array", "[]", false},
      {"without wrapped_private", R"({"identity":{"public_key":"pk"}})", false},
      {"identity with added key", R"({"identity":{"public_key":"p","wrapped_private":"w","x":1}})",
       false},
      {"added key", R"({"identity":null,"x":1})", false},
  });
}

}  // namespace
