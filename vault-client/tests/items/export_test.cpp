/*
 * Tests migrate::export_records in its CSV, XML and JSON formats. It checks the exact bytes of
 * empty exports, how text is quoted or escaped, how each record kind (login, secure_note,
 * credit_card, bank_card and unknown kinds) maps onto each format's columns or members, and that
 * importing an export yields equal records. The make helper takes kind, title, username, password,
 * url, notes, then extra fields, as the CSV columns in the expected output show.
 * migrate::xml_escape is also checked on its own.
 */
#include <gtest/gtest.h>

#include "items_test_support.hpp"
#include "vault_core/record.hpp"

namespace {

using items_test::bytes;
using items_test::make;
using migrate::AccountRecord;
using migrate::ExportFormat;

// A failed export is recorded as a test failure and becomes an empty string, so the following
// comparison also fails instead of dereferencing an error.
std::string exported(const std::vector<AccountRecord>& records, ExportFormat format) {
  auto out = migrate::export_records(records, format);
  EXPECT_TRUE(out.has_value());
  return out ? std::string(out->view()) : std::string();
}

// Every XML export starts with this fixed prolog and a single named group, even when there are no
// entries.
const std::string xml_head =
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
    "<KeePassFile><Meta><Generator>Quillet</Generator></Meta><Root><Group><Name>Quillet</Name>\n";
const std::string xml_tail = "</Group></Root></KeePassFile>\n";

// Does no escaping, so the tests pass values that are already escaped.
std::string kv(std::string_view key, std::string_view value) {
  return "<String><Key>" + std::string(key) + "</Key><Value>" + std::string(value) +
         "</Value></String>";
}

TEST(Export, EmptyExportsHaveExactBytes) {
  // An empty CSV export is just the nine-column header line.
  EXPECT_EQ(exported({}, ExportFormat::csv),
            "Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes\n");
  EXPECT_EQ(exported({}, ExportFormat::keepass_xml), xml_head + xml_tail);
  // The JSON uses two-space indentation and ends without a trailing newline.
  EXPECT_EQ(exported({}, ExportFormat::bitwarden_json),
            "{\n  \"encrypted\": false,\n  \"folders\": [],\n  \"items\": []\n}");
}

TEST(Export, CsvQuotingAndColumns) {
  std::vector<AccountRecord> records;
  records.push_back(
      make("login", "a,b", "u", "p", "https://x", "say \"hi\"", {{"totp", "otpauth://t"}}));
  records.push_back(make("secure_note", "it's", "", "", "", "ignored", {{"body", "line1\nline2"}}));
  records.push_back(make("mystery", "m", "u2"));
  // Fields with commas, quotes or newlines are quoted, with inner quotes doubled, while an
  // apostrophe leaves a field unquoted. OTPAuth comes from the totp field. A secure note's Notes
  // column comes from its body field rather than its notes argument. The unknown kind "mystery"
  // gets the same tag as a login.
  EXPECT_EQ(exported(records, ExportFormat::csv),
            "Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes\n"
            "\"a,b\",https://x,u,p,otpauth://t,,,网站账号,\"say \"\"hi\"\"\"\n"
            "it's,,,,,,,安全笔记,\"line1\nline2\"\n"
            "m,,u2,,,,,网站账号,\n");
}

TEST(Export, KeePassXmlEntries) {
  std::vector<AccountRecord> records;
  // The title checks that all of & < > " are escaped while ' is kept. The password "&lt;" checks
  // that existing entities are escaped again.
  records.push_back(make("login", "T&<>\"'", "u", "&lt;", "", "", {{"totp", ""}}));
  records.push_back(make("credit_card", "Visa", "", "", "", "n",
                         {{"holder", "H"},
                          {"issuer", "I"},
                          {"cvv", "123"},
                          {"expiry", "12/27"},
                          {"card_number", "4111"}}));
  records.push_back(make("secure_note", "note", "", "", "", "x", {{"body", "b\x01\x1f\tc"}}));
  // Every entry has the same five leading Strings. Extra fields follow in key byte order
  // (card_number, cvv, expiry, holder, issuer), an empty totp is still written as otp, and control
  // bytes 0x01 and 0x1f become U+FFFD while the tab stays.
  EXPECT_EQ(exported(records, ExportFormat::keepass_xml),
            xml_head + "<Entry>" + kv("Title", "T&amp;&lt;&gt;&quot;'") + kv("UserName", "u") +
                kv("Password", "&amp;lt;") + kv("URL", "") + kv("Notes", "") + kv("otp", "") +
                "</Entry>\n<Entry>" + kv("Title", "Visa") + kv("UserName", "") +
                kv("Password", "") + kv("URL", "") + kv("Notes", "n") + kv("card_number", "4111") +
                kv("cvv", "123") + kv("expiry", "12/27") + kv("holder", "H") + kv("issuer", "I") +
                "</Entry>\n<Entry>" + kv("Title", "note") + kv("UserName", "") +
                kv("Password", "") + kv("URL", "") + kv("Notes", "b\uFFFD\uFFFD\tc") +
                "</Entry>\n" + xml_tail);
}

TEST(Export, BitwardenItems) {
  using record::Value;
  // Assumes the member exists. The checks before each use make sure of that.
  const auto text = [](const Value* v) { return std::string(v->text_view()); };
  std::vector<AccountRecord> records;
  records.push_back(make("login", "L", "u", "p", "https://x", "n", {{"totp", "T"}}));
  records.push_back(make("login", "bare"));
  records.push_back(make("credit_card", "C", "", "", "", "cn", {{"expiry", "1227"}, {"cvv", ""}}));
  records.push_back(make("credit_card", "C2", "", "", "", "", {{"expiry", "12/27"}}));
  records.push_back(make("bank_card", "B", "", "", "", "",
                         {{"holder", "h"}, {"bank_name", "bn"}, {"card_number", "62"}}));
  records.push_back(make("secure_note", "N", "", "", "", "", {{"body", "the body"}}));
  const std::string json = exported(records, ExportFormat::bitwarden_json);
  auto doc = record::parse(json);
  ASSERT_TRUE(doc.has_value());
  const auto& items = doc->find("items")->elements();
  ASSERT_EQ(items.size(), 6u);

  const Value& login = items[0];
  // Members come out in byte order of their keys.
  std::vector<std::string> keys;
  for (const auto& m : login.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"collectionIds", "favorite", "folderId", "id", "login",
                                      "name", "notes", "organizationId", "reprompt", "type"}));
  // The id is 36 characters long and differs between items.
  EXPECT_EQ(text(login.find("id")).size(), 36u);
  EXPECT_NE(text(login.find("id")), text(items[1].find("id")));
  EXPECT_EQ(login.find("type")->as_unsigned(), 1u);
  const Value* l = login.find("login");
  EXPECT_EQ(text(l->find("totp")), "T");
  EXPECT_EQ(text(l->find("uris")->elements()[0].find("uri")), "https://x");
  EXPECT_TRUE(l->find("uris")->elements()[0].find("match")->is_null());
  // A login without totp or url gets a null totp and an empty uris array rather than missing
  // members.
  EXPECT_TRUE(items[1].find("login")->find("totp")->is_null());
  EXPECT_TRUE(items[1].find("login")->find("uris")->elements().empty());

  const Value* card = items[2].find("card");
  EXPECT_EQ(items[2].find("type")->as_unsigned(), 3u);
  EXPECT_EQ(items[2].find("login"), nullptr);
  // An expiry of "1227" has no slash, so month and year come out empty. "12/27" below splits into
  // "12" and "27". An empty cvv gives code "", while a missing card_number gives a null number.
  EXPECT_EQ(text(card->find("expMonth")), "");
  EXPECT_EQ(text(card->find("expYear")), "");
  EXPECT_EQ(text(card->find("code")), "");
  EXPECT_TRUE(card->find("number")->is_null());
  EXPECT_EQ(text(items[3].find("card")->find("expMonth")), "12");
  EXPECT_EQ(text(items[3].find("card")->find("expYear")), "27");

  const Value& bank = items[4];
  // A bank card is written as a type 1 login. The kind field comes first and the other fields
  // follow in key order, whereas a plain login has no fields member at all.
  EXPECT_EQ(bank.find("type")->as_unsigned(), 1u);
  EXPECT_EQ(text(bank.find("login")->find("username")), "");
  std::vector<std::string> fields;
  for (const auto& f : bank.find("fields")->elements())
    fields.push_back(text(f.find("name")) + "=" + text(f.find("value")));
  EXPECT_EQ(fields, (std::vector<std::string>{"password_manager_kind=bank_card", "bank_name=bn",
                                              "card_number=62", "holder=h"}));
  EXPECT_EQ(items[0].find("fields"), nullptr);

  // A secure note is type 2, its body moves into notes, and secureNote carries type 0.
  EXPECT_EQ(items[5].find("type")->as_unsigned(), 2u);
  EXPECT_EQ(text(items[5].find("notes")), "the body");
  EXPECT_EQ(items[5].find("secureNote")->find("type")->as_unsigned(), 0u);
}

// What an export writes, an import reads back as the same records.
TEST(Export, ReimportGivesTheSameRecords) {
  // The ASSERT inside the lambda only returns from the lambda, so later round trips still run.
  const auto roundtrip = [](const std::vector<AccountRecord>& records, ExportFormat format,
                            std::string_view name) {
    const std::string file = exported(records, format);
    auto back = items_test::import(name, file);
    EXPECT_TRUE(back.has_value()) << (back ? "" : back.error());
    if (!back) return;
    EXPECT_TRUE(back->skipped.empty());
    ASSERT_EQ(back->items.size(), records.size()) << name;
    for (std::size_t i = 0; i < records.size(); ++i)
      EXPECT_TRUE(back->items[i] == records[i]) << name << " item " << i;
  };
  std::vector<AccountRecord> logins;
  // The values mix CJK text, XML-special characters, surrounding spaces, and a comma, quotes and a
  // newline in the notes, to exercise every format's quoting.
  logins.push_back(make("login", "Mail 中文", "alice", " p&<w>\"d ", "https://mail.example",
                        "line1\nline2, \"quoted\"", {{"totp", "otpauth://totp/x?secret=AB"}}));
  logins.push_back(make("login", "Plain", "bob", "pw", "", ""));
  roundtrip(logins, ExportFormat::csv, "out.csv");
  // The XML export keeps its entries in one group named after the product,
  // which the reader records as a group line.
  std::vector<AccountRecord> grouped;
  grouped.push_back(make("login", "Mail 中文", "alice", " p&<w>\"d ", "https://mail.example",
                         "line1\nline2, \"quoted\"\n分组: Quillet",
                         {{"totp", "otpauth://totp/x?secret=AB"}}));
  grouped.push_back(make("login", "Plain", "bob", "pw", "", "分组: Quillet"));
  // The plain logins are exported to XML but compared with the grouped expectations, because the
  // reader appends the group line to each record's notes.
  const std::string xml = exported(logins, ExportFormat::keepass_xml);
  auto back = items_test::import("out.xml", xml);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->items.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(back->items[i] == grouped[i]) << i;

  std::vector<AccountRecord> mixed;
  mixed.push_back(
      make("login", "Mail", "alice", "pw", "https://mail.example", "n", {{"totp", "JBSW"}}));
  mixed.push_back(make("secure_note", "Note", "", "", "", "", {{"body", "text\nmore"}}));
  mixed.push_back(make("credit_card", "Visa", "", "", "", "cn",
                       {{"card_number", "4111"},
                        {"holder", "H"},
                        {"cvv", "1"},
                        {"issuer", "Visa"},
                        {"expiry", "03/27"}}));
  // Cards and notes round-trip only through the JSON format here.
  roundtrip(mixed, ExportFormat::bitwarden_json, "out.json");
}

TEST(Export, EscapeReplacesOnlyTheSpecialCharacters) {
  EXPECT_EQ(migrate::xml_escape("a&b<c>d\"e'f").view(), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(migrate::xml_escape("&lt;").view(), "&amp;lt;");
  // Tab, newline, carriage return, DEL and multi-byte UTF-8 pass through unchanged.
  EXPECT_EQ(migrate::xml_escape("tab\tnl\ncr\r\x7f中").view(), "tab\tnl\ncr\r\x7f中");
  // The explicit length keeps the embedded NUL. NUL, the invalid byte 0xff and the three bytes EF
  // BF BF (U+FFFF) each become one U+FFFD.
  EXPECT_EQ(migrate::xml_escape(std::string_view("\0x\xff\xef\xbf\xbf", 6)).view(),
            "\uFFFDx\uFFFD\uFFFD");
}

}  // namespace
