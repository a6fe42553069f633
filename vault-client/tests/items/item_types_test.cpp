/*
 * Checks the item_types catalogue: the kinds table, kind_def lookup with its login fallback,
 * parse_kind validation, and the one-line summaries built by subtitle and record_subtitle. The
 * extra and sub helpers turn literal pairs into an Extra map and the returned summary into a
 * std::string for comparison.
 */
#include <gtest/gtest.h>

#include "vault_client/item_types.hpp"

namespace {

using item_types::Extra;

// Wraps each literal value in SecretText so the map has the same shape importers and editors
// build.
Extra extra(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Extra e;
  for (auto [k, v] : pairs) e.emplace(k, core::SecretText(v));
  return e;
}

// Copies the subtitle's view into a std::string, so the comparison does not depend on how long the
// returned text lives.
std::string sub(std::string_view kind, const Extra& e) {
  return std::string(item_types::subtitle(kind, e).view());
}

TEST(ItemKinds, TableHoldsSevenKindsInOrderWithTheirFields) {
  const auto kinds = item_types::kinds();
  ASSERT_EQ(kinds.size(), 7u);
  // kinds() must list the kinds in exactly the order of kind_ids, index for index.
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i].id, item_types::kind_ids[i]);
  const auto& card = item_types::kind_def("credit_card");
  EXPECT_EQ(card.label, "信用卡");
  ASSERT_EQ(card.fields.size(), 5u);
  EXPECT_EQ(card.fields[0].id, "card_number");
  EXPECT_EQ(card.fields[0].mode, item_types::FieldMode::concealed);
  EXPECT_TRUE(card.fields[0].required);
  EXPECT_EQ(item_types::kind_def("secure_note").fields[0].mode, item_types::FieldMode::multiline);
  EXPECT_EQ(item_types::kind_def("api_key").label, "API 密钥");
}

TEST(ItemKinds, KindDefFallsBackToLogin) {
  // The lookup is exact and case-sensitive, so an empty, capitalised, unknown or padded id falls
  // back to login instead of failing.
  for (std::string_view kind : {"", "Login", "note", " server"})
    EXPECT_EQ(item_types::kind_def(kind).id, "login") << kind;
  EXPECT_EQ(item_types::kind_def("passkey").id, "passkey");
  EXPECT_EQ(item_types::kind_def("passkey").label, "通行密钥");
}

TEST(ItemKinds, ParseKindTrimsAndNamesTheUnknown) {
  // parse_kind trims whitespace, including the ideographic space U+3000, and blank input means
  // login. An unknown kind is an error that quotes the trimmed input with its case kept and lists
  // the seven ids.
  EXPECT_EQ(item_types::parse_kind(" server\u3000").value(), "server");
  EXPECT_EQ(item_types::parse_kind("   ").value(), "login");
  EXPECT_EQ(item_types::parse_kind("").value(), "login");
  const auto bad = item_types::parse_kind("  BANK_CARD ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "unknown kind 'BANK_CARD'; expected one of: login, credit_card, bank_card, api_key, "
            "server, secure_note, passkey");
}

TEST(ItemKinds, CardSubtitlesShowHolderAndTail) {
  // The holder is trimmed. The tail is the last four of the card number's digits after dropping
  // non-digits; "x4-2" keeps only 42, since fewer than four remain. With no digits, the tail and
  // its " · " separator are both left out.
  EXPECT_EQ(
      sub("credit_card", extra({{"holder", " Li Lei "}, {"card_number", "4111 1111 1111 1234"}})),
      "Li Lei · ****1234");
  EXPECT_EQ(sub("credit_card", extra({{"holder", "A"}, {"card_number", "x4-2"}})), "A · ****42");
  EXPECT_EQ(sub("credit_card", extra({{"holder", "A"}, {"card_number", "no digits"}})), "A");
  // Fullwidth digits are not counted: only the ASCII 3 and 4 remain, giving ****34. A missing
  // holder drops the separator.
  EXPECT_EQ(sub("credit_card", extra({{"card_number", "１２34５"}})), "****34");
  EXPECT_EQ(
      sub("bank_card", extra({{"bank_name", "招商银行"}, {"card_number", "6225 8888 0000 9876"}})),
      "招商银行 · ****9876");
}

TEST(ItemKinds, ServerAndOtherSubtitles) {
  // The server summary is username@host, with ":port" appended when the trimmed port is non-empty.
  // The '@' follows the username, so a bare port yields ":22", and nothing at all yields "".
  EXPECT_EQ(sub("server", extra({{"username", "root"}, {"host", "db.example"}})),
            "root@db.example");
  EXPECT_EQ(sub("server", extra({{"username", "root"}, {"host", "db"}, {"port", " 22 "}})),
            "root@db:22");
  EXPECT_EQ(sub("server", extra({{"username", "root"}})), "root@");
  EXPECT_EQ(sub("server", extra({{"port", "22"}})), ":22");
  EXPECT_EQ(sub("server", extra({})), "");
  EXPECT_EQ(sub("api_key", extra({{"service", " OpenAPI "}})), "OpenAPI");
  // Thirty CJK characters followed by ten ASCII letters; a note's summary keeps the first thirty
  // characters, counted as code points.
  const std::string forty =
      "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十abcdefghij";
  EXPECT_EQ(sub("secure_note", extra({{"body", forty.c_str()}})),
            "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(sub("secure_note", extra({{"body", "    "}})), "");
  EXPECT_EQ(sub("passkey", extra({{"rp_id", "example.com"}})), "");
}

// For a login or an unknown kind: the trimmed url alone, or "username · url" when both are set, or
// the username alone. Passkeys show nothing. Other kinds take subtitle from extra and ignore
// username.
TEST(ItemKinds, RecordSubtitle) {
  const Extra none;
  EXPECT_EQ(item_types::record_subtitle("login", "", "  https://a.example  ", none).view(),
            "https://a.example");
  EXPECT_EQ(item_types::record_subtitle("login", " bob ", "https://a", none).view(),
            "bob · https://a");
  EXPECT_EQ(item_types::record_subtitle("weird", "bob", "", none).view(), "bob");
  EXPECT_EQ(item_types::record_subtitle("passkey", "bob", "https://a", none).view(), "");
  EXPECT_EQ(item_types::record_subtitle("api_key", "bob", "", extra({{"service", "S"}})).view(),
            "S");
}

}  // namespace
