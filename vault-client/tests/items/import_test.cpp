/*
 * Exercises the migration importer through migrate::detect, migrate::import, read_csv,
 * read_entries and the record builders. Detection cases pass a file name and the start of the
 * content and expect either an ImportFormat or an exact user-facing error. Import cases then check
 * which records survive, how titles, notes and extra fields get filled, and which entries go to
 * skipped with a reason. EXPECT_ERROR compares whole message strings, so any change to a message's
 * wording must be made here too. Imports go through items_test::import, whose fixed clock makes
 * updated_at predictable.
 */
#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "heap_watch.hpp"
#include "items_test_support.hpp"

namespace {

using items_test::bytes;
using items_test::extra;
using items_test::import;
using items_test::texts;
using migrate::ImportFormat;

// The generic refusal, reached when no format marker is found; a JSON array at the top level also
// ends here, because detection rejects it before any reader runs.
const std::string unknown_file =
    "不认识这个文件。支持 Bitwarden JSON/CSV、KeePass XML/CSV、1Password CSV/1PUX。";

// Lets tests pass string literals; the view is reinterpreted as bytes, not copied, so the content
// only has to live for the call.
std::expected<ImportFormat, std::string> detect(std::string_view name, std::string_view content) {
  return migrate::detect(name, bytes(content));
}

// ---------------------------------------------------------------- detection

TEST(ImportDetect, RecognisesFormatsFromNameAndHead) {
  struct Case {
    std::string name;
    std::string content;
    ImportFormat format;
  };
  // Order of precedence shown here: a .1pux extension wins whatever its case or content, and a zip
  // local-header signature wins even over a .json name. Repeated byte-order marks, blank lines and
  // tabs are skipped before the '{'. Without a KeePassFile root, an <Entry> tag in the head still
  // marks XML. For CSV the header's column names pick the dialect, ignoring case and quotes:
  // "name,otpauth" is onepassword_csv, but adding login_uri makes it bitwarden_csv.
  const std::vector<Case> cases = {
      {"export.1PUX", "{ anything", ImportFormat::onepassword_1pux},
      {".1pux", "title,url", ImportFormat::onepassword_1pux},
      {"data.json", std::string("PK\x03\x04rest", 8), ImportFormat::onepassword_1pux},
      {"a.txt", "\xEF\xBB\xBF\xEF\xBB\xBF\n\n  \t{\"items\":[]}", ImportFormat::bitwarden_json},
      {"a", "<?xml version=\"1.0\"?><KeePassFile/>", ImportFormat::keepass_xml},
      {"a", "  <Root><Entry></Entry></Root>", ImportFormat::keepass_xml},
      {"a", "Group,Title,Username\n", ImportFormat::keepass_csv},
      {"a", "\"Account\",\"Group\",\"Login Name\"\r\n", ImportFormat::keepass_csv},
      {"a", "title,username,totp,group_name\n", ImportFormat::keepass_csv},
      {"a", "Title,URL,Username,Password\n", ImportFormat::onepassword_csv},
      {"a", "name,otpauth\n", ImportFormat::onepassword_csv},
      {"a", "name,login_uri,otpauth\n", ImportFormat::bitwarden_csv},
      {"a", "folder,login_username\n", ImportFormat::bitwarden_csv},
      {"a", "titles,urls,usernames,passwords", ImportFormat::onepassword_csv},
  };
  for (const auto& c : cases) {
    const auto got = detect(c.name, c.content);
    // ASSERT stops at the first unrecognised case and prints the error text, so a failing case is
    // named even when later cases would also fail.
    ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error();
    EXPECT_EQ(*got, c.format) << c.content;
  }
}

TEST(ImportDetect, RefusesWhatItCannotTell) {
  // An empty file is refused with the size message even under a .1pux name, so the emptiness check
  // runs before the extension check.
  EXPECT_ERROR(detect("x.1pux", ""), "文件为空或超过 64 MB。");
  EXPECT_ERROR(detect("a", "<html><body/></html>"),
               "不认识这个 XML 文件；支持 KeePass 2.x 导出的 XML。");
  // The marker has to lie within the first 4,096 bytes.
  const std::string late = "<?xml version=\"1.0\"?><a>" + std::string(5000, ' ') + "<Entry>";
  // The declaration and <a> plus 5,000 spaces push <Entry> well past the 4,096-byte window, so the
  // file reads as unknown XML rather than as the XML format.
  EXPECT_ERROR(detect("a", late), "不认识这个 XML 文件；支持 KeePass 2.x 导出的 XML。");
  // Neither column name is one any CSV dialect knows.
  EXPECT_ERROR(detect("a", "name,value\n"), unknown_file);
  EXPECT_ERROR(detect("a", "   "), unknown_file);
  // A known header on the second line does not rescue a file whose first line is unrecognised.
  EXPECT_ERROR(detect("a", "x\ntitle,url,username,password"), unknown_file);
}

// Exactly max_file_bytes is accepted, and a leading '{' alone is enough to pick JSON without
// parsing the rest. One more byte triggers the size refusal, which comes before the .1pux name is
// looked at.
TEST(ImportDetect, SizeLimitIsSixtyFourMebibytes) {
  std::vector<unsigned char> big(migrate::max_file_bytes, ' ');
  big[0] = '{';
  EXPECT_EQ(migrate::detect("a", big).value(), ImportFormat::bitwarden_json);
  big.push_back(' ');
  EXPECT_ERROR(migrate::detect("a.1pux", big), "文件为空或超过 64 MB。");
}

// ---------------------------------------------------------------- shared rules

TEST(ImportRules, TwentyThousandItemsPassAndOneMoreIsRefused) {
  // Every row carries only a title, so each one counts toward the limit but is dropped afterwards.
  // That is why 20,000 rows import to zero items, while 20,001 are refused before any item is
  // built.
  const auto csv = [](std::size_t rows) {
    std::string s = "title,url,username,password\n";
    for (std::size_t i = 0; i < rows; ++i) s += "t,,,\n";  // title-only rows, dropped later
    return s;
  };
  const auto ok = import("a.csv", csv(20000));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->items.empty());
  EXPECT_ERROR(import("a.csv", csv(20001)), "条目超过 20000 条，未开始导入。");
}

TEST(ImportRules, EmptyLoginsDroppedAndTitlesFilledIn) {
  // Rows holding only a title are dropped. When the title is empty it is filled from the first
  // field present. A URL gives its lowercased host without port or path, scheme-less text is kept
  // whole, IPv6 keeps its brackets, and an IDN host becomes its ASCII xn-- form. A non-web scheme
  // is kept whole, otherwise the username is used, and a password alone gets the placeholder. An
  // otpauth value alone keeps its row.
  const auto r = import("a.csv",
                        "title,url,username,password,otpauth\n"
                        "only a title,,,,\n"
                        ",https://Sub.Example.com:8443/path?q,,,\n"
                        ",example.com/no-scheme,,,\n"
                        ",http://[::1]:80/x,,,\n"
                        ",https://例子.测试/页,,,\n"
                        ",mailto:someone@example.com,,,\n"
                        ",,bob,,\n"
                        ",,,pw,\n"
                        "code only,,,,otpauth://totp/x\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->skipped.empty());
  std::vector<std::string> titles;
  for (const auto& item : r->items) titles.emplace_back(item.title.view());
  EXPECT_EQ(titles,
            (std::vector<std::string>{"sub.example.com", "example.com/no-scheme", "[::1]",
                                      "xn--fsqu00a.xn--0zwm56d", "mailto:someone@example.com",
                                      "bob", "未命名条目", "code only"}));
  // The capitalised Title/URL/Username/Password header with otpauth routes this file to the
  // onepassword_csv reader.
  EXPECT_EQ(r->format, ImportFormat::onepassword_csv);
  // updated_at comes from the injected clock, not from the file.
  EXPECT_EQ(r->items[0].updated_at.view(), items_test::fake_now);
}

// 250 copies of a three-byte UTF-8 character: cutting at 200 characters leaves 600 bytes. This
// shows the limit counts code points and never splits a character.
TEST(ImportRules, LongTitlesAreCutToTwoHundredCharacters) {
  std::string title;
  for (int i = 0; i < 250; ++i) title += "中";
  const auto r = import("a.csv", "title,url,username,password\n" + title + ",,u,\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->items[0].title.view(), title.substr(0, 600));
}

TEST(ImportRules, RecordBuildersTrimWhatTheyShould) {
  // login_record trims title, username and url but leaves password and notes exactly as given. A
  // blank sixth argument adds nothing to extra.
  const auto login = migrate::login_record(" T ", " u ", " p ", " https://x ", " n ", "  ", "now");
  EXPECT_EQ(login.title.view(), "T");
  EXPECT_EQ(login.username.view(), "u");
  EXPECT_EQ(login.password.view(), " p ");
  EXPECT_EQ(login.url.view(), "https://x");
  EXPECT_EQ(login.notes.view(), " n ");
  EXPECT_TRUE(login.extra.empty());
  EXPECT_EQ(login.kind.view(), "login");
  // Trimming also removes the no-break space U+00A0. An empty body still creates the body key with
  // an empty value, since extra() returns "" rather than "<absent>".
  const auto note = migrate::note_record("\u00A0N ", "", "now");
  EXPECT_EQ(note.title.view(), "N");
  EXPECT_EQ(extra(note, "body"), "");
  EXPECT_EQ(note.kind.view(), "secure_note");
  // A wall time before the epoch is clamped to the epoch, not printed as a negative timestamp.
  EXPECT_EQ(migrate::utc_timestamp(platform::WallTime(std::chrono::seconds(-5))),
            "1970-01-01T00:00:00.000Z");
}

// ---------------------------------------------------------------- CSV

std::vector<std::vector<std::string>> rows(std::string_view csv) {
  // Parses with read_csv and flattens the header, then each row, into plain strings. On a parse
  // failure it records a non-fatal failure and returns an empty table, so the EXPECT_EQ that
  // follows fails too.
  auto table = migrate::read_csv(bytes(csv));
  EXPECT_TRUE(table.has_value()) << table.error();
  std::vector<std::vector<std::string>> out;
  if (!table) return out;
  const auto cells = [](const migrate::CsvRow& row) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < row.size(); ++i) texts.emplace_back(row[i]);
    return texts;
  };
  out.push_back(cells(table->header));
  for (const auto& row : table->rows) out.push_back(cells(row));
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(ImportCsv, QuotingRules) {
  // Inside quotes a doubled quote becomes one quote. A quote in the middle of an unquoted cell is
  // kept literally. In "ab"c the quotes are removed and the trailing text is appended, giving abc.
  EXPECT_EQ(rows("h\n\"a\"\"b\"\"\",ab\"c,\"ab\"c\n"), (Rows{{"h"}, {"a\"b\"", "ab\"c", "abc"}}));
  // Quoted cells keep newlines and commas, and CRLF ends a row. A bare CR is dropped from an
  // unquoted cell ("y\rz" becomes yz) but kept inside quotes.
  EXPECT_EQ(rows("h\n\"line1\nline2, still\",x\r\ny\rz,\"keep\rcr\"\n"),
            (Rows{{"h"}, {"line1\nline2, still", "x"}, {"yz", "keep\rcr"}}));
  // A trailing comma yields one empty last cell. A final newline, as the next case shows, adds no
  // empty row.
  EXPECT_EQ(rows("h\nlast,"), (Rows{{"h"}, {"last", ""}}));
  EXPECT_EQ(rows("h\nlast\n"), (Rows{{"h"}, {"last"}}));
  // A byte-order mark, blank lines and rows whose cells are all blank (" , " and ",,") are skipped
  // before and after the header. Leading spaces in a data cell are kept.
  EXPECT_EQ(rows("\xEF\xBB\xBF\n\n , \nh\n\na\n,,\n b"), (Rows{{"h"}, {"a"}, {" b"}}));
  // Header cells are trimmed outside the quotes and lowercased. The quote left inside the second
  // cell after unquoting is stripped, but the space that was inside the quotes stays.
  EXPECT_EQ(rows("  \"Title\" ,\"\"\" Title\"\n"), (Rows{{"title", " title"}}));
  EXPECT_EQ(rows("\"a\"\"\""), (Rows{{"a"}}));  // header: quote kept inside, stripped at the end
}

// A 1Password export written without its header line is still recognised by
// an otpauth address in its first row, which then stands as the header: that
// row's password (a short one, which a string would keep inside itself) must
// be wiped with it, in every block the import frees.
TEST(ImportCsv, HeaderRowIsWiped) {
  // The headerless first row becomes the header and is lowercased like any header, secret
  // included.
  EXPECT_EQ(rows("Mail,https://mail.example,ann,Secret-1,otpauth://totp/x\n"),
            (Rows{{"mail", "https://mail.example", "ann", "secret-1", "otpauth://totp/x"}}));
  const core::SecretText headerless(
      "Mail,https://mail.example,ann,pw-7xq2,otpauth://totp/x\nA,,bob,pw,\n");
  EXPECT_EQ(migrate::detect("a.csv", headerless.bytes()), ImportFormat::onepassword_csv);
  // Watches memory blocks as they are freed for the given text. The inner scope makes the import's
  // result and temporaries free their blocks before hits() is read.
  quillet_testing::FreedMemoryScan scan("pw-7xq2");
  {
    static const testing_support::FakeClock clock;
    const auto result = migrate::import("a.csv", headerless.bytes(), clock);
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  // Zero hits means no freed block still held the first row's password.
  EXPECT_EQ(scan.hits(), 0u);
}

TEST(ImportCsv, Errors) {
  // A cell whose closing quote never comes fails the whole file.
  EXPECT_ERROR(migrate::read_csv(bytes("h\n\"open")), "CSV 引号没有闭合。");
  // 0xC3 opens a two-byte UTF-8 sequence, and '(' is not a continuation byte.
  EXPECT_ERROR(migrate::read_csv(bytes("h\n\xC3(")), "CSV 不是 UTF-8 编码。");
  // Only blank rows remain after skipping, so there is not even a header.
  EXPECT_ERROR(migrate::read_csv(bytes(" ,\n\n")), "CSV 没有内容。");
  // A header with no rows is not an error; it imports to no items.
  const auto header_only = import("a.csv", "title,url,username,password\n");
  ASSERT_TRUE(header_only.has_value());
  EXPECT_TRUE(header_only->items.empty());
}

TEST(ImportCsv, BitwardenColumns) {
  // The name is trimmed, and a quoted login_uri holding several comma-separated URLs keeps only
  // the first. An empty type counts as a login, and "note" becomes a secure note whose body comes
  // from the notes column. The type match is case-sensitive, so "Login" is skipped like "card",
  // each with its reason.
  const auto r = import("bw.csv",
                        "folder,favorite,type,name,notes,fields,login_uri,login_username,"
                        "login_password,login_totp\n"
                        ",,login, Site ,n1,,\"https://a.example,https://b.example\",u1,p1,JBSW\n"
                        ",,,Empty type,,,,u2,,\n"
                        ",,note,My note,secret text,,,,,\n"
                        ",,Login,Capital,,,,u3,,\n"
                        ",,card,Visa,,,,,,\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].title.view(), "Site");
  EXPECT_EQ(r->items[0].url.view(), "https://a.example");
  EXPECT_EQ(r->items[0].notes.view(), "n1");
  EXPECT_EQ(extra(r->items[0], "totp"), "JBSW");
  EXPECT_EQ(r->items[1].username.view(), "u2");
  EXPECT_EQ(r->items[2].kind.view(), "secure_note");
  EXPECT_EQ(extra(r->items[2], "body"), "secret text");
  EXPECT_EQ(texts(r->skipped),
            (std::vector<std::string>{"「Capital」（Login，CSV 里只能迁移登录和笔记）",
                                      "「Visa」（card，CSV 里只能迁移登录和笔记）"}));
}

TEST(ImportCsv, KeePassColumnsAndGroups) {
  // Leading Root segments of the group path are stripped, even when repeated, so Root/Root/X
  // yields X. A group that is only Root adds no notes line. Otherwise "分组: <path>" is appended
  // after any existing notes, separated by a newline.
  const auto r = import("kp.csv",
                        "\"Group\",\"Account\",\"Login Name\",\"Password\",\"Web Site\","
                        "\"Comments\",\"TOTP\"\n"
                        "\"Root\",\"A\",\"u\",\"p\",\"https://a\",\"\",\"\"\n"
                        "\"Root/Work\",\"B\",\"u\",\"p\",\"\",\"\",\"\"\n"
                        "\"Work\",\"C\",\"u\",\"p\",\"\",\"note\",\"seed\"\n"
                        "\"Root/Root/X\",\"D\",\"u\",\"\",\"\",\"\",\"\"\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->format, ImportFormat::keepass_csv);
  ASSERT_EQ(r->items.size(), 4u);
  EXPECT_EQ(r->items[0].notes.view(), "");
  EXPECT_EQ(r->items[0].url.view(), "https://a");
  EXPECT_EQ(r->items[1].notes.view(), "分组: Work");
  EXPECT_EQ(r->items[2].notes.view(), "note\n分组: Work");
  EXPECT_EQ(extra(r->items[2], "totp"), "seed");
  EXPECT_EQ(r->items[3].notes.view(), "分组: X");
}

TEST(ImportCsv, OnePasswordColumnsAndArchive) {
  // Website maps to url and NotesPlain to notes. Only the unpadded TRUE marks a row archived here;
  // "yes" and a space-padded " true" are imported.
  const auto r = import("1p.csv",
                        "Title,Website,Username,Password,OTPAuth,NotesPlain,Archived\n"
                        "A,https://a,u,p,otpauth://x,n,TRUE\n"
                        "B,https://b,u,p,,n,yes\n"
                        "C,https://c,u,p,,n, true\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(texts(r->skipped), (std::vector<std::string>{"「A」已归档"}));
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].url.view(), "https://b");
  EXPECT_EQ(r->items[1].notes.view(), "n");
}

// ---------------------------------------------------------------- Bitwarden JSON

TEST(ImportBitwarden, DocumentLevelErrors) {
  // Only a JSON boolean true in "encrypted" refuses the file; the string "true" does not. A
  // byte-order mark and a newline before the object are accepted.
  EXPECT_ERROR(import("a.json", R"({"encrypted": true, "items": []})"),
               "这是加密的 Bitwarden 导出；请在 Bitwarden 里选「未加密 .json」重新导出。");
  EXPECT_TRUE(import("a.json", R"({"encrypted": "true", "items": []})").has_value());
  EXPECT_TRUE(import("a.json", "\xEF\xBB\xBF\n{\"items\": []}").has_value());
  // The flag counts wherever it stands, also after the items.
  EXPECT_ERROR(import("a.json", R"({"items": [{"type": 2, "name": "n"}], "encrypted": true})"),
               "这是加密的 Bitwarden 导出；请在 Bitwarden 里选「未加密 .json」重新导出。");
  // A syntax error after the items fails the whole import; no partial result is returned.
  EXPECT_ERROR(import("a.json", R"({"items": [{"type": 2, "name": "n"}], "x": [}])"),
               "Bitwarden JSON 无法解析。");
  // A 0xFF byte inside a JSON string is invalid UTF-8 and fails parsing.
  EXPECT_ERROR(import("a.json", "{\"items\": [{\"name\": \"\xff\"}]}"),
               "Bitwarden JSON 无法解析。");
  // Anything other than whitespace after the top-level object is a parse error.
  EXPECT_ERROR(import("a.json", R"({"items": []} x)"), "Bitwarden JSON 无法解析。");
  EXPECT_ERROR(import("a.json", "[1]"),
               "不认识这个文件。支持 Bitwarden JSON/CSV、KeePass XML/CSV、1Password CSV/1PUX。");
  // Calling read_entries directly skips detection, so the same array now reaches the JSON reader
  // and is reported as lacking items.
  EXPECT_ERROR(migrate::read_entries(ImportFormat::bitwarden_json, bytes("[1]"), "now"),
               "Bitwarden JSON 里没有 items。");
  // items must be an array; an object in its place counts as missing.
  EXPECT_ERROR(import("a.json", R"({"items": {}})"), "Bitwarden JSON 里没有 items。");
}

TEST(ImportBitwarden, EntriesByType) {
  // A type must be a non-negative integer: 1.0, -1, a missing type and a non-object element are
  // all skipped as typeless, the last one with an empty name. Type 4 has its own reason. A
  // non-null deletedDate means trash, while null is kept. fido2Credentials add a skip note quoting
  // the untrimmed name, yet the login itself still imports.
  const auto r = import("a.json", R"({"items": [
    {"type": 1.0, "name": "float"},
    {"type": -1, "name": "negative"},
    {"name": "none"},
    {"type": 4, "name": "identity"},
    {"type": 4, "name": "gone", "deletedDate": "2024-01-01"},
    {"type": 1, "name": " kept ", "deletedDate": null, "notes": "n",
     "login": {"username": "u", "password": "p", "totp": " T ",
               "uris": [{"uri": "https://first"}, {"uri": "https://second"}],
               "fido2Credentials": [{}]},
     "fields": [{"name": "a", "value": "1"}, {"name": "b", "value": "2"},
                {"name": "c", "value": null}, 7]},
    {"type": 1, "name": "nulluri", "login": {"username": "u", "uris": [{"uri": null}, {"uri": "https://x"}]}},
    {"type": 2, "name": "note", "notes": "body text", "login": {"username": "ignored"}},
    {"type": 3, "name": " card ", "notes": "cn",
     "card": {"number": "4111", "cardholderName": "H", "code": "", "brand": "Visa",
              "expMonth": "3", "expYear": "2027"}},
    {"type": 3, "name": "year only", "card": {"number": "", "expYear": "2027"}},
    {"type": 3, "name": "no expiry", "card": {"expMonth": 3}},
    "not an object"
  ]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(texts(r->skipped),
            (std::vector<std::string>{
                "「float」没有类型", "「negative」没有类型", "「none」没有类型",
                "「identity」（Bitwarden 类型 4，如身份信息，暂不支持）", "「gone」已在回收站",
                "「 kept 」的通行密钥（Bitwarden 导出里的通行密钥无法迁移，请在网站上重新创建）",
                "「」没有类型"}));
  // Six items survive: kept, nulluri, note and the three cards, in file order.
  ASSERT_EQ(r->items.size(), 6u);
  const auto& login = r->items[0];
  EXPECT_EQ(login.title.view(), "kept");
  EXPECT_EQ(login.url.view(), "https://first");
  // Custom fields are appended to notes as "name: value" lines. A null value and the non-object
  // element 7 are dropped.
  EXPECT_EQ(login.notes.view(), "n\na: 1\nb: 2");
  EXPECT_EQ(extra(login, "totp"), "T");
  // Only the first uri is used: when it is null the url stays empty, and the second uri is not
  // taken.
  EXPECT_EQ(r->items[1].url.view(), "");
  // For type 2 the login object is ignored and notes become the body.
  EXPECT_EQ(r->items[2].kind.view(), "secure_note");
  EXPECT_EQ(extra(r->items[2], "body"), "body text");
  const auto& card = r->items[3];
  EXPECT_EQ(card.kind.view(), "credit_card");
  // Unlike a login, a card keeps its title untrimmed.
  EXPECT_EQ(card.title.view(), " card ");
  EXPECT_EQ(card.notes.view(), "cn");
  // The expiry is the month zero-padded to two digits, a slash, then the year's last two digits,
  // so "3" and "2027" give 03/27. An empty code leaves no cvv key at all.
  EXPECT_EQ(extra(card, "expiry"), "03/27");
  EXPECT_EQ(extra(card, "card_number"), "4111");
  EXPECT_EQ(extra(card, "holder"), "H");
  EXPECT_EQ(extra(card, "issuer"), "Visa");
  EXPECT_EQ(extra(card, "cvv"), "<absent>");
  // With no month the expiry pads to 00/27, and an empty number leaves no card_number key.
  EXPECT_EQ(extra(r->items[4], "expiry"), "00/27");
  EXPECT_EQ(extra(r->items[4], "card_number"), "<absent>");
  // With no expYear, and with expMonth given as a number, no expiry is written.
  EXPECT_EQ(extra(r->items[5], "expiry"), "<absent>");
}

}  // namespace
