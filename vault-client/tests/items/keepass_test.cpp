/*
 * Tests the KeePass XML importer using the builders entry, str and doc. These nest key/value
 * String elements inside Entry, Group and Root without escaping anything, so markup placed in a
 * value reaches the parser raw. The cases cover group paths written into notes, recycle-bin
 * groups, ignored history, custom strings folded into notes, the choice of one-time-code key,
 * reference decoding, and whole-document failure on malformed input.
 */
#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "items_test_support.hpp"

namespace {

using items_test::extra;
using items_test::import;
using items_test::texts;

std::string entry(std::string_view strings) {
  return "<Entry>" + std::string(strings) + "</Entry>";
}

// Key and value are inserted verbatim; callers that want entities or CDATA write them into the
// value themselves.
std::string str(std::string_view key, std::string_view value) {
  return "<String><Key>" + std::string(key) + "</Key><Value>" + std::string(value) +
         "</Value></String>";
}

std::string doc(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeePassFile><Root>" + std::string(body) +
         "</Root></KeePassFile>";
}

TEST(ImportKeePass, GroupsRecycleBinAndHistory) {
  // The Root group's name is not part of the path, and nested names are joined with " / ". A group
  // with an empty name adds nothing, so "unnamed" keeps the path Email. Entries at any depth under
  // a group named Recycle Bin or 回收站 are skipped, quoted untrimmed. History entries are not
  // imported, and the current password is the one kept.
  const std::string xml =
      doc("<Group><Name>Root</Name>" + entry(str("Title", "top") + str("UserName", "u0")) +
          "<Group><Name>Email</Name><Group><Name>Work</Name>" +
          entry(str("Title", "work") + str("UserName", "u1") + str("Password", "new") +
                "<History>" + entry(str("Title", "old1") + str("Password", "p1")) +
                entry(str("Title", "old2") + str("Password", "p2")) + "</History>") +
          "</Group><Group><Name></Name>" + entry(str("Title", "unnamed") + str("UserName", "u2")) +
          "</Group></Group>" + "<Group><Name>Recycle Bin</Name><Group><Name>Inner</Name>" +
          entry(str("Title", " Trash me ") + str("UserName", "x")) +
          "</Group></Group><Group><Name>回收站</Name>" + entry(str("Title", "t2")) +
          "</Group></Group>");
  const auto r = import("db.xml", xml);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->format, migrate::ImportFormat::keepass_xml);
  EXPECT_EQ(texts(r->skipped),
            (std::vector<std::string>{"「 Trash me 」在回收站", "「t2」在回收站"}));
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].title.view(), "top");
  EXPECT_EQ(r->items[0].notes.view(), "");
  EXPECT_EQ(r->items[1].title.view(), "work");
  EXPECT_EQ(r->items[1].password.view(), "new");
  EXPECT_EQ(r->items[1].notes.view(), "分组: Email / Work");
  EXPECT_EQ(r->items[2].notes.view(), "分组: Email");
}

TEST(ImportKeePass, CustomStringsAndOneTimeCodes) {
  // Notes come first, then custom strings sorted by key (Alpha before Zeta) with empty values
  // dropped, and the group line last. The one-time-code keys stay out of notes. "TOTP Seed" is
  // preferred over "TOTP", and "TOTP" over lowercase "totp".
  const std::string xml =
      doc("<Group><Name>G</Name>" +
          entry(str("Title", "a") + str("Notes", "first") + str("Zeta", "z") + str("Alpha", "a") +
                str("Empty", "") + str("TOTP Settings", "30;6") + str("otp", "") +
                str("TOTP Seed", "SEED") + str("TOTP", "T1") + str("Title", "a2")) +
          entry(str("Title", "b") + str("UserName", "u") + str("TOTP", "T1") + str("totp", "t2") +
                "<String><Key>Password</Key><Value/></String>") +
          "</Group>");
  const auto r = import("db.xml", xml);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].title.view(), "a2");  // a later string with the same key wins
  EXPECT_EQ(r->items[0].notes.view(), "first\nAlpha: a\nZeta: z\n分组: G");
  EXPECT_EQ(extra(r->items[0], "totp"), "SEED");
  EXPECT_EQ(extra(r->items[1], "totp"), "T1");
  // A self-closing <Value/> gives an empty password rather than a missing one.
  EXPECT_EQ(r->items[1].password.view(), "");
}

TEST(ImportKeePass, ReferencesAndMarkup) {
  // A byte-order mark, a DOCTYPE with an internal entity, a comment and a root other than
  // KeePassFile are all accepted. References are decoded once, so &amp;lt; becomes &lt;. Decimal
  // and hex references decode, and &#+65; yields A. An unknown name, the declared entity e, a
  // surrogate, a value past U+10FFFF and a bad digit all stay literal. CDATA is taken raw, and
  // whitespace inside values is preserved.
  const std::string xml =
      "\xEF\xBB\xBF<!DOCTYPE x [<!ENTITY e \"boom\">]><!-- c --><Doc><Entry>" +
      str("Title", "&amp;lt; &#x4E2D;&#20013;&#+65;&bogus;&e;&#xD800;&#x110000;&#1a;") +
      str("UserName", "<![CDATA[<raw & text>]]>&quot;&apos;&gt;") + str("Password", "  spaced\n ") +
      "<Times a=\"1\" b='&x;'/></Entry></Doc>";
  const auto r = import("db.xml", xml);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].title.view(), "&lt; 中中A&bogus;&e;&#xD800;&#x110000;&#1a;");
  EXPECT_EQ(r->items[0].username.view(), "<raw & text>\"'>");
  EXPECT_EQ(r->items[0].password.view(), "  spaced\n ");
}

TEST(ImportKeePass, MalformedDocumentsFailWhole) {
  const std::string good = entry(str("Title", "t") + str("UserName", "u"));
  // Each variant appends one fault after a good entry: a mismatched close tag, an unclosed root,
  // an extra close tag, a bare ampersand in a tag or in text, an unterminated comment or
  // attribute, or invalid UTF-8 in a name. The whole document fails, with no partial import.
  for (const std::string& xml : {
           "<KeePassFile><Root>" + good + "</Rot></KeePassFile>",
           "<KeePassFile><Root>" + good + "</Root>",
           "<KeePassFile>" + good + "</KeePassFile></KeePassFile>",
           "<KeePassFile>" + good + "<a & b></a></KeePassFile>",
           "<KeePassFile>" + good + "<a>x & y</a></KeePassFile>",
           "<KeePassFile>" + good + "<!-- open",
           "<KeePassFile>" + good + "<a b=\"1></a></KeePassFile>",
           "<KeePassFile>" + good + "<a\xFF></a></KeePassFile>",
       }) {
    EXPECT_ERROR(import("db.xml", xml), "KeePass XML 无法解析。") << xml;
  }
  // A well-formed document with groups but no entries gets its own message.
  EXPECT_ERROR(
      import("db.xml", "<KeePassFile><Root><Group><Name>x</Name></Group></Root></KeePassFile>"),
      "KeePass XML 里没有条目。");
  // Entries that appear only inside History do not count as entries.
  EXPECT_ERROR(import("db.xml", "<KeePassFile><History>" + good + "</History></KeePassFile>"),
               "KeePass XML 里没有条目。");
}

TEST(ImportKeePass, ReadsAKeePassXcExport) {
  // Read from the fixtures directory; an empty string means the file could not be read.
  const std::string xml = items_test::fixture("keepassxc_export.xml");
  ASSERT_FALSE(xml.empty());
  const auto r = import("keepassxc_export.xml", xml);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(texts(r->skipped), (std::vector<std::string>{"「Old forum」在回收站"}));
  ASSERT_EQ(r->items.size(), 2u);
  const auto& bank = r->items[0];
  EXPECT_EQ(bank.title.view(), "Bank 中文");
  EXPECT_EQ(bank.username.view(), "12345678");
  EXPECT_EQ(bank.password.view(), "bank\"pass");
  EXPECT_EQ(bank.url.view(), "https://bank.example.org");
  // Custom strings such as PIN are appended after the original notes, an entity inside a value is
  // decoded, and the group path with Root stripped comes last.
  EXPECT_EQ(bank.notes.view(),
            "PIN is on paper\nPIN: 1234\nSecurity answer: blue & green\n分组: Passwords");
  EXPECT_TRUE(bank.extra.empty());
  const auto& mail = r->items[1];
  EXPECT_EQ(mail.title.view(), "Work mail");
  EXPECT_EQ(mail.username.view(), "alice.new@example.com");
  EXPECT_EQ(mail.password.view(), "Newer&Pass");
  EXPECT_EQ(mail.url.view(), "https://mail.example.com/login");
  EXPECT_EQ(mail.notes.view(), "Main mail account\nsecond line\n分组: Passwords / Email / Work");
}

}  // namespace
