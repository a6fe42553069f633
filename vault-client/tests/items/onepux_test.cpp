/*
 * Tests the 1PUX import path end to end: each case builds a zip in memory with make_zip, passes it
 * to import under a file name, and checks either the exact error text or the parsed result.
 * Archive-level failures come first: not a zip, no entry with the exact name, malformed JSON, and
 * no items. Then come a corrupted entry and an oversized declared size. The last test shows how
 * item states, categories and section fields map onto logins and secure notes.
 */
#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "items_test_support.hpp"

namespace {

using items_test::extra;
using items_test::import;
using items_test::make_zip;
using items_test::texts;

// Wraps a comma-separated list of item objects in the nesting the importer reads: one account
// holding one vault. Passing "{}" yields a vault with a single empty item.
std::string export_data(std::string_view items) {
  return R"({"accounts":[{"vaults":[{"items":[)" + std::string(items) + "]}]}]}";
}

TEST(Import1pux, ArchiveLevelErrors) {
  EXPECT_ERROR(import("x.1pux", "not a zip"), "1PUX 文件无法打开（不是有效的 zip）。");
  const std::string missing = "1PUX 里没有 export.data。";
  EXPECT_ERROR(import("x.1pux", make_zip({{"other.data", "{}"}})), missing);
  // The entry name is matched case-sensitively, so an upper-case EXPORT.DATA counts as missing.
  EXPECT_ERROR(import("x.1pux", make_zip({{"EXPORT.DATA", "{}"}})), missing);
  // With the third make_zip field set, the entry is not accepted as export.data even under the
  // right name, so the same missing-entry text is expected.
  EXPECT_ERROR(import("x.1pux", make_zip({{"export.data", export_data("{}"), true}})), missing);
  // A .zip file name still reaches the 1PUX reader, and malformed JSON in export.data gets the
  // parse error rather than the open error.
  EXPECT_ERROR(import("x.zip", make_zip({{"export.data", "{nope"}})),
               "1PUX 的 export.data 无法解析。");
  // A vault object with no items array parses but yields the no-items error.
  EXPECT_ERROR(import("x.1pux", make_zip({{"export.data", R"({"accounts":[{"vaults":[{}]}]})"}})),
               "1PUX 里没有条目。");
}

TEST(Import1pux, DamagedEntryFailsTheRead) {
  // The ASSERT below needs the key "title" to appear as plain bytes in the archive, which this
  // entry setup is expected to give.
  std::string zip =
      make_zip({{"export.data", export_data(R"({"overview":{"title":"T"}})"), false, true}});
  // Locates the JSON key in the raw archive so that one byte of entry data can be changed in
  // place; at + 1 is the letter after the opening quote.
  const auto at = zip.find("\"title\"");
  ASSERT_NE(at, std::string::npos);
  zip[at + 1] = 'T';  // the CRC no longer matches
  // The whole read fails; no item is imported with the altered data.
  EXPECT_ERROR(import("x.1pux", zip), "1PUX 读取失败。");
}

TEST(Import1pux, DeclaredSizeOverSixtyFourMebibytesIsRefused) {
  // One byte past migrate::max_file_bytes, all spaces, so the compressed archive stays small.
  const std::string zip =
      make_zip({{"export.data", std::string(migrate::max_file_bytes + 1, ' ')}});
  // Keeping the archive under 1 MiB shows the refusal comes from the size the entry declares, not
  // from the bytes handed in.
  ASSERT_LT(zip.size(), 1u << 20);
  EXPECT_ERROR(import("x.1pux", zip), "1PUX 内容超过 64 MB。");
}

TEST(Import1pux, ItemsBecomeLoginsAndNotes) {
  // Seven items. The first two are skipped, one for its archived state and one for its trashed
  // flag. Category 001 becomes a login and 003 a secure note. Here 005 becomes a login when it has
  // a password and a secure note when it has none. The last item, a 001 with no credentials, ends
  // up in neither the items nor the skipped list.
  const std::string items = R"(
    {"state":"archived","overview":{"title":"arch"}},
    {"trashed":true,"overview":{"title":"bin"}},
    {"state":"active","trashed":false,"categoryUuid":"001",
     "overview":{"title":" Site ","url":"https://site"},
     "details":{"notesPlain":"n",
       "loginFields":[{"designation":"username","value":"u"},
                      {"designation":"password","value":"first"},
                      {"designation":"password","value":"second"}],
       "sections":[{"fields":[{"title":"PIN","value":{"concealed":"1234"}}]}]}},
    {"categoryUuid":"003","overview":{"title":"note"},
     "details":{"notesPlain":"body","loginFields":[{"designation":"username","value":"u"}]}},
    {"categoryUuid":"005","overview":{"title":"pw"},
     "details":{"notesPlain":"n","loginFields":[{"designation":"password","value":"p"}],
       "sections":[{"fields":[
         {"title":"PIN","value":{"concealed":"1234"}},
         {"title":"Count","value":{"b":"later","a":12}},
         {"title":"","value":{"string":"untitled"}},
         {"title":"code","value":{"totp":"otpauth://totp/x"}},
         {"title":"skip","value":"not an object"}]}]}},
    {"categoryUuid":"005","overview":{"title":"doc"},
     "details":{"notesPlain":"n","sections":[{"fields":[
         {"title":"PIN","value":{"concealed":"9"}},
         {"title":"code","value":{"totp":"dropped"}}]}]}},
    {"categoryUuid":"001","overview":{"title":"empty login"},
     "details":{"sections":[{"fields":[{"title":"PIN","value":{"concealed":"9"}}]}]}}
  )";
  const auto r = import("export.1pux", make_zip({{"export.data", export_data(items)}}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->format, migrate::ImportFormat::onepassword_1pux);
  EXPECT_EQ(texts(r->skipped),
            (std::vector<std::string>{"「arch」已归档或在回收站", "「bin」已归档或在回收站"}));
  ASSERT_EQ(r->items.size(), 4u);
  const auto& site = r->items[0];
  // Spaces around the title are trimmed.
  EXPECT_EQ(site.title.view(), "Site");
  EXPECT_EQ(site.username.view(), "u");
  // With two password fields, the later one wins.
  EXPECT_EQ(site.password.view(), "second");
  EXPECT_EQ(site.url.view(), "https://site");
  EXPECT_EQ(site.notes.view(), "n");  // category 001 takes no section lines
  const auto& note = r->items[1];
  EXPECT_EQ(note.kind.view(), "secure_note");
  // For a secure note, notesPlain moves into the body extra and the username is not carried over.
  EXPECT_EQ(extra(note, "body"), "body");
  EXPECT_EQ(note.username.view(), "");
  const auto& pw = r->items[2];
  EXPECT_EQ(pw.kind.view(), "login");
  // Section fields are appended as "title: value" lines after the notes. The concealed PIN gives
  // 1234, and the object holding b and a gives 12, not later. The untitled field, the totp field
  // and the non-object value add no line.
  EXPECT_EQ(pw.notes.view(), "n\nPIN: 1234\nCount: 12");
  // A totp field goes to the totp extra instead of the notes.
  EXPECT_EQ(extra(pw, "totp"), "otpauth://totp/x");
  const auto& doc = r->items[3];
  EXPECT_EQ(doc.kind.view(), "secure_note");
  EXPECT_EQ(doc.title.view(), "doc");
  // As a secure note, the notes and the PIN line go into body, and the totp field is dropped,
  // leaving a single extra.
  EXPECT_EQ(doc.notes.view(), "");
  EXPECT_EQ(doc.extra.size(), 1u);
  EXPECT_EQ(extra(doc, "body"), "n\nPIN: 9");
}

}  // namespace
