// The decrypted account item.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records_test_support.hpp"
#include "vault_client/account_item.hpp"

namespace {

using namespace records_test;
using account_session::AccountRecord;

// Absence is always allowed: an empty object, an empty array, and an object holding only unknown
// keys with nested content all read as a default record.
TEST(AccountItem, EveryKeyMayBeMissing) {
  for (std::string_view json : {"{}", "[]", R"({"future":{"a":[1,{"b":null}]}})"}) {
    SCOPED_TRACE(json);
    auto r = record::read<AccountRecord>(json);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, AccountRecord{});
  }
  auto r = record::read<AccountRecord>(R"({"title":"Mail"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->title, "Mail");
  EXPECT_TRUE(r->kind.empty() && r->extra.empty() && r->password.empty());

  // The array form is positional, and three elements fill the first three fields, so "p" lands in
  // password; positions not supplied stay empty.
  auto three = record::read<AccountRecord>(R"(["t","u","p"])");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->password, "p");
  EXPECT_TRUE(three->url.empty() && three->updated_at.empty());
}

// Eight positions are accepted and nine refused; a repeated top-level key fails even with an equal
// value; null never stands for absent in kind or extra; every extra value must be text; trailing
// data after the record fails.
TEST(AccountItem, ReadRules) {
  expect_reads<AccountRecord>({
      {"eight elements", R"(["t","u","p","w","n","login",{"totp":"x"},"2024-01-01T00:00:00.000Z"])",
       true},
      {"nine elements", R"(["t","u","p","w","n","login",{},"","x"])", false},
      {"title twice", R"({"title":"a","title":"a"})", false},
      {"kind null", R"({"kind":null})", false},
      {"extra null", R"({"extra":null})", false},
      {"number inside extra", R"({"extra":{"pin":1234}})", false},
      {"null inside extra", R"({"extra":{"pin":null}})", false},
      {"extra as a list", R"({"extra":["x"]})", false},
      {"null element in the array form", R"(["t",null])", false},
      {"text at top", R"("t")", false},
      {"anything after the record", "{} 1", false},
  });
}

// Unlike a repeated top-level key, a repeated key inside extra is not an error, and the later
// value wins.
TEST(AccountItem, ExtraKeepsTheLaterOfARepeatedKey) {
  auto r = record::read<AccountRecord>(R"({"extra":{"pin":"1","pin":"2"}})");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->extra.size(), 1u);
  EXPECT_EQ(r->extra.at("pin"), "2");
}

// Empty kind and extra are left out, while every other field is written even when empty; reading
// the output back gives an equal record.
TEST(AccountItem, LeavesOutEmptyKindAndExtra) {
  AccountRecord r;
  r.title = core::SecretText("t");
  EXPECT_EQ(written(r),
            R"({"title":"t","username":"","password":"","url":"","notes":"","updated_at":""})");
  auto back = record::read<AccountRecord>(written(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

// Extra keys come out sorted by byte value: "Z" (0x5A) before "a" (0x61), and "é", whose UTF-8
// lead byte is 0xC3, after every ASCII key. Output field order is fixed whatever the input order
// was; rewriting the output changes nothing.
TEST(AccountItem, WritesExtraInByteOrder) {
  auto r = record::read<AccountRecord>(
      R"({"updated_at":"u","extra":{"zeta":"1","Zeta":"2","alpha":"3","é":"4"},"kind":"server"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(written(*r),
            R"({"title":"","username":"","password":"","url":"","notes":"","kind":"server",)"
            R"("extra":{"Zeta":"2","alpha":"3","zeta":"1","é":"4"},"updated_at":"u"})");
  EXPECT_EQ(rewritten<AccountRecord>(written(*r)), written(*r));
}

// The already parsed json form follows the same rules: the unknown "id" is skipped and a null
// title is refused.
TEST(AccountItem, ReadsThePagesParsedValue) {
  auto r = record::read<AccountRecord>(
      nlohmann::json{{"title", "t"}, {"extra", {{"totp", "JBSWY3DP"}}}, {"id", 5}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->extra.at("totp"), "JBSWY3DP");
  EXPECT_FALSE(record::read<AccountRecord>(nlohmann::json{{"title", nullptr}}).has_value());
}

}  // namespace
