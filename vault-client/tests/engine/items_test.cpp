// Item rules, listing, reading and the three writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <vector>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "vault_client/vault_files.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace {

using namespace engine_test;

// kInvalid is the single sentence that validate_record and the writers give for any kind, title or
// field-length failure; the tests compare it exactly, so it must match the engine's text.
constexpr const char* kInvalid = "条目类型、名称或字段长度不符合要求。";
// kExhausted is expected when a save would push an item's revision or the vault generation past
// its largest value; the tests also check that items.json is left byte-for-byte unchanged.
constexpr const char* kExhausted = "版本已耗尽。";
// kChanged is expected from save and delete_item once items.json no longer holds the values this
// session read; the file must keep whatever was written there by hand.
constexpr const char* kChanged = "另一个窗口已修改保险库；请锁定并重新解锁后核对，未覆盖任何内容。";

// Lengths in these tests count code points, so the unit may be several bytes; repeat("密", 200) is
// 200 characters but 600 UTF-8 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The cases come in valid/invalid pairs that pin each limit in code points, with leading and
// trailing spaces counted: title 200, url 1000, username 300, secret and notes 32000. A title must
// hold something other than whitespace, including U+3000 and tabs. The kind must be one of the
// listed lower-case words.
TEST(RecordRules, ValidationCountsCodePointsAndChecksKindAndTitle) {
  struct Case {
    const char* what;
    core::Record record;
    bool valid;
  };
  // with starts from a valid login titled "title" and applies one change, so each field case
  // differs from a valid record in that field only.
  auto with = [](auto change) {
    core::Record r = make_record("title");
    change(r);
    return r;
  };
  const std::string cjk200 = repeat("密", 200);  // 600 bytes
  Case cases[] = {
      {"plain login", make_record("title"), true},
      {"every kind", make_record("t", "api_key"), true},
      {"kind note", make_record("t", "note"), true},
      {"kind ssh", make_record("t", "ssh"), true},
      {"kind in capitals", make_record("t", "Login"), false},
      {"unknown kind", make_record("t", "card"), false},
      {"empty title", make_record(""), false},
      {"title of spaces", make_record("   "), false},
      {"title of ideographic spaces and tabs", make_record("\u3000\t\u3000"), false},
      {"one letter between spaces", make_record(" a "), true},
      {"200 CJK characters", make_record(cjk200), true},
      {"201 CJK characters", make_record(cjk200 + "密"), false},
      {"200 with spaces counted", make_record(" " + repeat("a", 199)), true},
      {"201 with spaces counted", make_record(" " + repeat("a", 199) + " "), false},
      {"url 1000", with([](core::Record& r) { r.url = secret(repeat("é", 1000)); }), true},
      {"url 1001", with([](core::Record& r) { r.url = secret(repeat("u", 1001)); }), false},
      {"username 300", with([](core::Record& r) { r.username = secret(repeat("用", 300)); }), true},
      {"username 301", with([](core::Record& r) { r.username = secret(repeat("u", 301)); }), false},
      {"secret 32000", with([](core::Record& r) { r.secret = secret(repeat("s", 32000)); }), true},
      {"secret 32001", with([](core::Record& r) { r.secret = secret(repeat("s", 32001)); }), false},
      {"notes 32000 emoji",
       with([](core::Record& r) { r.notes = secret(repeat("\U0001F511", 32000)); }), true},
      {"notes 32001", with([](core::Record& r) { r.notes = secret(repeat("n", 32001)); }), false},
  };
  for (const auto& c : cases) {
    auto result = client::validate_record(c.record);
    EXPECT_EQ(result.has_value(), c.valid) << c.what;
    // The message is checked only when a failure was expected and happened; a wrongly accepted
    // record is already reported on the line above.
    if (!c.valid && !result) {
      EXPECT_EQ(result.error(), kInvalid) << c.what;
    }
  }

  // Within every limit, control characters (six bytes each once written as
  // JSON) can make a record too large to seal: refused with its own sentence
  // rather than a core code.
  core::Record big = make_record("t");
  // Each field is within its 32000 limit, but as six-byte JSON escapes the two fields come to 2 ×
  // 32000 × 6 = 384000 bytes, which the test expects to be too large to seal.
  big.secret = secret(repeat("\x01", 32000));
  big.notes = secret(repeat("\x01", 32000));
  auto refused = client::validate_record(big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), kInvalid);
  // The core's invalid_payload code must not reach the caller; the sentence must contain the "过长"
  // wording instead.
  EXPECT_EQ(refused.error().find("invalid_payload"), std::string::npos);
  EXPECT_NE(refused.error().find("过长"), std::string::npos);
  // Notes cut to 10000 give (32000 + 10000) × 6 = 252000 escaped bytes, which the test expects to
  // be accepted.
  big.notes = secret(repeat("\x01", 10000));
  EXPECT_TRUE(client::validate_record(big));
}

TEST(EngineItems, SaveGetDeleteWithRevisions) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  // Each successful save or delete raises the generation by one; refused calls leave it alone.
  const auto generation = read_disk(vault->folder).generation;

  // A new item (no id) must be saved with expected revision 0; passing 1 gets the
  // count-or-initial-revision sentence.
  auto refused = engine.save(std::nullopt, 1, make_record("new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "条目数量或初始版本无效。");
  // Validation is checked as well: revision 0 is correct here but the capitalised kind still gives
  // kInvalid.
  auto invalid = engine.save(std::nullopt, 0, make_record("x", "Login"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), kInvalid);

  auto id = engine.save(std::nullopt, 0,
                        make_record("Mail", "login", "https://mail.example", "me", "pw", "n"));
  ASSERT_TRUE(id) << id.error();
  // New ids are lower-case version-4 UUID text: the 13th hex digit is 4 and the 17th is 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(
      *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  client::Disk disk = read_disk(vault->folder);
  // The template holds three items, so the new one is appended as the fourth, at revision 1.
  EXPECT_EQ(disk.generation, generation + 1);
  ASSERT_EQ(disk.items.back().id, *id);
  EXPECT_EQ(disk.items.back().revision, 1u);
  EXPECT_EQ(engine.status().count, 4u);

  auto got = engine.get(*id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->secret, "pw");
  EXPECT_EQ(got->notes, "n");
  // Lookup is by the whole id; a 35-character prefix of a real id is unknown.
  EXPECT_ERROR(engine.get(id->substr(0, 35)), "条目不存在。");

  // An update must name the item's current revision; 2 against the stored 1 is stale and changes
  // nothing.
  auto stale = engine.save(*id, 2, make_record("Mail 2"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "条目已改变，请重新查看。");
  // With the matching revision 1 the record is replaced where it stands and its revision becomes
  // 2.
  auto updated = engine.save(*id, 1, make_record("Mail 2"));
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, *id);
  disk = read_disk(vault->folder);
  EXPECT_EQ(disk.items.size(), 4u);
  EXPECT_EQ(disk.items.back().revision, 2u);  // kept its place
  EXPECT_EQ(engine.get(*id)->title, "Mail 2");
  EXPECT_ERROR(engine.save("6fa459ea-ee8a-4ca4-894e-db77e160355e", 1, make_record("x")),
               "条目不存在。");

  // Delete also needs the current revision; the item is now at 2, so 1 is refused.
  auto wrong = engine.delete_item(*id, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "条目已改变，未删除。");
  const std::string first = disk.items[0].id;
  ASSERT_TRUE(engine.delete_item(first, 1));
  disk = read_disk(vault->folder);
  ASSERT_EQ(disk.items.size(), 3u);
  EXPECT_EQ(disk.items.back().id, *id);  // the others keep their order
  EXPECT_ERROR(engine.get(first), "条目不存在。");
  EXPECT_ERROR(engine.delete_item(first, 1), "条目不存在。");
  // Three writes succeeded (create, update, delete); every refused call left the generation alone.
  EXPECT_EQ(disk.generation, generation + 3);
}

TEST(EngineItems, RevisionAndGenerationLimits) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  // Items at revision 7 and at the largest revision, and a generation one
  // short of the end, sealed under this vault's key.
  const std::string id7 = "11111111-1111-4111-8111-111111111111";
  const std::string idmax = "22222222-2222-4222-8222-222222222222";
  // Locking first means the hand-edited file below is read fresh at the next unlock.
  engine.lock();
  client::Disk disk = read_disk(vault->folder);
  {
    auto plain = core::SecretText(R"({"kind":"login","title":"seven"})");
    // The core vault is opened straight from device.json so extra items can be sealed under the
    // same key, each bound to its id and revision.
    auto open = core::UnlockedVault::unlock(secret(kPassword).bytes(),
                                            read_text(vault->folder / "device.json"));
    ASSERT_TRUE(open);
    auto e7 = open->encrypt(id7, 7, plain.bytes());
    // 2'147'483'647 (2^31 − 1) is the largest revision this test relies on; a save of this item
    // would need one more.
    auto emax = open->encrypt(idmax, 2'147'483'647, plain.bytes());
    ASSERT_TRUE(e7 && emax);
    disk.items.push_back({id7, 7, *e7});
    disk.items.push_back({idmax, 2'147'483'647, *emax});
  }
  // One below the largest uint64: exactly one more successful write fits.
  disk.generation = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_TRUE(client::commit_items(vault->folder, disk));
  ASSERT_TRUE(engine.unlock(secret(kPassword)));

  const std::string before_max = read_text(vault->folder / "items.json");
  // The revision limit is hit first, so the generation stays at max − 1 and the file is unchanged.
  EXPECT_ERROR(engine.save(idmax, 2'147'483'647, make_record("x")), kExhausted);
  EXPECT_EQ(read_text(vault->folder / "items.json"), before_max);

  // Revision 7 → 8 and the generation reaches its maximum.
  ASSERT_TRUE(engine.save(id7, 7, make_record("eight")));
  disk = read_disk(vault->folder);
  EXPECT_EQ(disk.generation, std::numeric_limits<std::uint64_t>::max());
  const auto it = std::find_if(disk.items.begin(), disk.items.end(),
                               [&](const core::Item& i) { return i.id == id7; });
  ASSERT_NE(it, disk.items.end());
  EXPECT_EQ(it->revision, 8u);

  const std::string before = read_text(vault->folder / "items.json");
  // The revision could still grow, but the generation cannot, so the save is refused with the file
  // untouched.
  EXPECT_ERROR(engine.save(id7, 8, make_record("nine")), kExhausted);
  EXPECT_EQ(read_text(vault->folder / "items.json"), before);
}

TEST(EngineItems, ListSearchesFiltersAndSortsWithoutSecrets) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  // The template holds beta, Alpha, gamma (logins) in that order.
  ASSERT_TRUE(engine.save(std::nullopt, 0,
                          make_record("Bank", "login", "https://BANK.example/Login", "ÄRGER",
                                      "needle-secret", "needle-notes")));
  ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("alpha", "note")));
  ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("Ω note", "ssh", "", "")));

  // titles lists with the query and kind and keeps the returned order; a failed list is reported
  // and yields an empty vector.
  auto titles = [&](std::string_view query, std::string_view kind) {
    std::vector<std::string> out;
    auto rows = engine.list(query, kind);
    EXPECT_TRUE(rows) << rows.error();
    if (rows)
      for (const auto& r : *rows) out.emplace_back(r.title.view());
    return out;
  };
  using V = std::vector<std::string>;
  // Lower-cased byte order; the two "alpha" titles keep their file order.
  EXPECT_EQ(titles("", ""), (V{"Alpha", "alpha", "Bank", "beta", "gamma", "Ω note"}));
  // The kind filter is an exact match: "Note" below finds nothing.
  EXPECT_EQ(titles("", "note"), (V{"alpha"}));
  EXPECT_EQ(titles("", "ssh"), (V{"Ω note"}));
  EXPECT_EQ(titles("", "Note"), V{});
  // The query is compared case-insensitively against title, url and username.
  EXPECT_EQ(titles("LOGIN", ""), (V{"Bank"}));  // in the url
  EXPECT_EQ(titles("ärger", ""), (V{"Bank"}));  // in the username, full lower case
  EXPECT_EQ(titles("ω", ""), (V{"Ω note"}));    // in the title
  EXPECT_EQ(titles("ALPHA", "login"), (V{"Alpha"}));
  EXPECT_EQ(titles("needle", ""), V{});  // never in secrets or notes
  EXPECT_EQ(titles("zzz", ""), V{});

  // A row carries kind, url, username, id and revision; the secret comes only through get on the
  // row's id.
  auto rows = engine.list("bank", "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.kind, "login");
  EXPECT_EQ(row.url, "https://BANK.example/Login");
  EXPECT_EQ(row.username, "ÄRGER");
  EXPECT_EQ(row.revision, 1u);
  EXPECT_EQ(engine.get(row.id)->secret, "needle-secret");
}

TEST(EngineItems, AppendIsAllOrNothingUpToOneThousand) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  std::vector<core::Record> many;
  // 988 new records plus the template's three gives 991.
  for (int i = 0; i < 988; ++i) many.push_back(make_record("item " + std::to_string(i)));
  auto added = engine.append_records(many);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 988u);
  EXPECT_EQ(engine.status().count, 991u);

  std::vector<core::Record> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(make_record("more"));
  const std::string before = read_text(vault->folder / "items.json");
  // 991 + 10 = 1001 is over the limit, so none of the ten are written and items.json stays as it
  // was.
  auto refused = engine.append_records(ten);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "导入后超过 1000 条上限；没有保存任何条目。");
  EXPECT_EQ(read_text(vault->folder / "items.json"), before);

  // One invalid record refuses the whole batch before anything else.
  std::vector<core::Record> mixed;
  mixed.push_back(make_record("fine"));
  mixed.push_back(make_record("  "));
  // The blank title is found before anything is written, even though the first record is valid.
  EXPECT_ERROR(engine.append_records(mixed), kInvalid);

  // Nine records bring the vault to exactly 1000, which is still allowed.
  ten.pop_back();
  auto nine = engine.append_records(ten);
  ASSERT_TRUE(nine);
  EXPECT_EQ(*nine, 9u);
  client::Disk disk = read_disk(vault->folder);
  ASSERT_EQ(disk.items.size(), 1000u);
  // The last two records are equal "more" records, yet each gets its own new id.
  EXPECT_NE(disk.items[998].id, disk.items[999].id);  // equal records become new items
  // At 1000 items a single new save gets the same count-or-initial-revision sentence as a bad
  // initial revision.
  EXPECT_ERROR(engine.save(std::nullopt, 0, make_record("one too many")),
               "条目数量或初始版本无效。");
}

TEST(EngineItems, ChangeDetectionIgnoresWhitespaceButNotValues) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  const fs::path items = vault->folder / "items.json";

  // Reformatted by hand: same values, so the write goes on.
  std::string text = read_text(items);
  // Whitespace after the opening brace and a trailing newline change the bytes but not the values,
  // and the writer still goes on.
  text.insert(1, "\n  ");
  text += "\n";
  write_text(items, text);
  ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("after reformat")));

  // A value changed by hand: refused, and the file keeps the hand change.
  client::Disk disk = read_disk(vault->folder);
  // Dropping the first item and committing gives values the session never read.
  disk.items.erase(disk.items.begin());
  ASSERT_TRUE(client::commit_items(vault->folder, disk));
  const std::string changed = read_text(items);
  auto refused = engine.save(std::nullopt, 0, make_record("lost?"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kChanged);
  // Delete is refused the same way, even for an item that still exists.
  EXPECT_ERROR(engine.delete_item(disk.items[0].id, 1), kChanged);
  EXPECT_EQ(read_text(items), changed);
  EXPECT_TRUE(engine.status().unlocked);  // a refused writer keeps the session

  // Locking and unlocking reads the current file.
  engine.lock();
  ASSERT_TRUE(engine.unlock(secret(kPassword)));
  ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("now")));
  EXPECT_EQ(read_disk(vault->folder).items.size(), disk.items.size() + 1);
}

TEST(EngineItems, WritersNeedAnUnlockedVault) {
  // A default engine has nothing selected or unlocked.
  client::Engine engine;
  EXPECT_ERROR(engine.save(std::nullopt, 0, make_record("x")), "保险库已锁定，请重新解锁。");
  EXPECT_ERROR(engine.list("", ""), "保险库已锁定，请重新解锁。");
  // Validation comes before the idle guard.
  EXPECT_ERROR(engine.save(std::nullopt, 0, make_record("")), kInvalid);
}

}  // namespace
