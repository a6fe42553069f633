// Backups of the open vault and their two-step restore.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "sync_recorder.hpp"
#include "vault_client/backup.hpp"
#include "vault_core/record.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

// prepare_restore returns this same text for every whole-backup refusal: one changed character, an
// unknown member, an unsupported version, a missing item, a different backup id, or text that is
// not JSON.
constexpr const char* kWholeBackup = "整份备份认证失败或格式不支持，未恢复任何条目。";
// This is returned only for an older-format backup whose vault id differs from the open vault's.
// Current-format backups fail with kWholeBackup instead.
constexpr const char* kLegacyMismatch = "备份与当前保险库不匹配，未恢复。";
// restore_confirmed returns this when a save, a new unlock or 300 s of uptime has passed since
// prepare_restore.
constexpr const char* kPlanVoid = "恢复确认已过期、保险库已重新解锁或条目已改变，未恢复。";
// This is returned at confirmation when the file's bytes differ from those prepare_restore read.
constexpr const char* kFileChanged = "所选备份文件已改变，请重新选择并核对，未恢复。";
// An older-format backup reaches this when one item's ciphertext fails to decrypt, because no
// authentication over the whole file runs first.
constexpr const char* kDecryptFailed = "解密失败；密文可能被篡改，未继续操作。";
// This is the backup's write error: a destination that already exists, or a folder flush that
// fails.
constexpr const char* kFileError = "文件操作失败，请检查位置与权限；没有自动重试。";

// Returns the permission bits of the path itself, since lstat does not follow a link. The lstat
// result is not checked, so a missing path reads as 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Changes one base64 character inside the first item's ciphertext; the text
// stays valid base64, so only the value changes.
std::string flip_ciphertext_byte(std::string text) {
  const std::string marker = "\"ciphertext\":\"";
  const auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos);
  // This picks the ninth character of the value, so the ciphertext must be at least nine
  // characters long. 'A' becomes 'B' and every other character becomes 'A', so the output always
  // differs from the input.
  char& c = text[at + marker.size() + 8];
  c = c == 'A' ? 'B' : 'A';
  return text;
}

// Builds an older-format backup from the items file on disk, copying its format and items
// unchanged and serialising them with record::write.
std::string legacy_backup_of(const fs::path& folder, std::string_view vault_id = {}) {
  const client::Disk disk = read_disk(folder);
  core::LegacyBackup legacy;
  legacy.format = disk.format;
  // An empty vault_id keeps the disk's own id. A non-empty one is written in its place to produce
  // a mismatching backup.
  legacy.vault_id = vault_id.empty() ? disk.vault_id : std::string(vault_id);
  legacy.items = disk.items;
  return std::string(record::write(legacy).view());
}

// Members are initialised in declaration order: the clock exists before the vault copy that uses
// it, and the vault exists before engine binds to it. Each test gets its own copy and its own
// output folder.
struct BackupFixture : ::testing::Test {
  testing_support::FakeClock clock;
  std::unique_ptr<OpenVault> vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  TempDir out;
  // The output file has a non-ASCII name, so every backup in these tests is written and read
  // through a UTF-8 path.
  fs::path backup_path = out.path() / "密码管理器-密文备份.json";

  // ASSERT_TRUE in a void helper returns only from the helper, so the calling test keeps running
  // after a failed backup.
  void make_backup() {
    auto ok = engine.backup(backup_path);
    ASSERT_TRUE(ok) << ok.error();
  }
  client::RestorePlan prepare() {
    auto plan = engine.prepare_restore(backup_path);
    EXPECT_TRUE(plan) << plan.error();
    // On failure an empty plan is returned, so callers continue and the EXPECT above records the
    // failure.
    return plan ? std::move(*plan) : client::RestorePlan{};
  }
  std::string prepare_error() {
    auto plan = engine.prepare_restore(backup_path);
    EXPECT_FALSE(plan);
    // An unexpected success returns an empty string, which fails the caller's comparison with a
    // message.
    return plan ? std::string() : plan.error();
  }
};

TEST_F(BackupFixture, BackupThenRestoreAddsTheItemsAgainUnderNewIds) {
  make_backup();
  // The backup is created readable and writable by its owner only.
  EXPECT_EQ(mode_of(backup_path), 0600u);
  const auto backup = record::read<core::Backup>(read_text(backup_path));
  ASSERT_TRUE(backup);
  // 1 is the backup format accepted, and 2 the items format. Changing either makes the whole
  // backup refused.
  EXPECT_EQ(backup->backup_format, 1u);
  EXPECT_EQ(backup->format, 2u);
  EXPECT_EQ(backup->items.size(), 3u);

  // The opened copy holds three items, so the plan carries three records.
  client::RestorePlan plan = prepare();
  EXPECT_TRUE(plan.authenticated);
  ASSERT_EQ(plan.records.size(), 3u);
  auto added = engine.restore_confirmed(std::move(plan));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 3u);

  const client::Disk disk = read_disk(vault->folder);
  // The restored items follow the three originals: 3 + 3 = 6, with positions 3 to 5 holding the
  // copies in their original order.
  ASSERT_EQ(disk.items.size(), 6u);
  std::set<std::string> ids;
  for (const auto& item : disk.items) ids.insert(item.id);
  // Six distinct ids show that each copy got a new id instead of reusing its original's.
  EXPECT_EQ(ids.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    // A restored copy starts again at revision 1, whatever the original's revision was.
    EXPECT_EQ(disk.items[3 + i].revision, 1u);
    auto original = engine.get(disk.items[i].id);
    auto restored = engine.get(disk.items[3 + i].id);
    ASSERT_TRUE(original && restored);
    EXPECT_EQ(*original, *restored);
  }
}

TEST_F(BackupFixture, ARestorePastTheThousandItemLimitAddsNothing) {
  std::vector<core::Record> filler;
  // 3 items plus 996 filler gives 999. Restoring all 999 would make 1998, which is over the 1000
  // limit, so nothing is added.
  for (int i = 0; i < 996; ++i) filler.push_back(make_record("filler"));
  ASSERT_TRUE(engine.append_records(filler));
  make_backup();  // 999 items
  auto added = engine.restore_confirmed(prepare());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "导入后超过 1000 条上限；没有保存任何条目。");
  EXPECT_EQ(read_disk(vault->folder).items.size(), 999u);
}

TEST_F(BackupFixture, AnExistingDestinationIsNeverOverwritten) {
  // The file already at the destination must survive the refused backup byte for byte.
  write_text(backup_path, "keep me");
  auto ok = engine.backup(backup_path);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), kFileError);
  EXPECT_EQ(read_text(backup_path), "keep me");
}

// The new file and then its folder reach stable storage before the backup is
// reported written; a folder that cannot be flushed is reported.
TEST_F(BackupFixture, ABackupIsFlushedWithItsFolder) {
  // The expected paths are built in resolved form so they compare equal to the paths the recorder
  // lists.
  const fs::path folder = fs::canonical(out.path());
  {
    quillet_testing::SyncRecorder sync;
    ASSERT_TRUE(engine.backup(backup_path));
    // The order matters: first the new file, then its folder.
    EXPECT_EQ(sync.flushed(), (std::vector<fs::path>{folder / backup_path.filename(), folder}));
  }
  quillet_testing::SyncRecorder sync;
  sync.fail_fsync_of(folder);
  // A new name is used because backup_path already exists and would be refused for that reason
  // alone. Here the failure comes only from the folder flush.
  EXPECT_ERROR(engine.backup(out.path() / "second.json"), kFileError);
}

TEST_F(BackupFixture, AlteredOrForeignBackupsAreRefusedWhole) {
  make_backup();
  const std::string original = read_text(backup_path);
  // The original text is parsed afresh for each case, so every case differs from the real backup
  // in exactly one way.
  const auto with_json = [&](auto change) {
    auto json = nlohmann::json::parse(original);
    change(json);
    return json.dump();
  };
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"one byte of an envelope", flip_ciphertext_byte(original)},
      {"an unknown member", with_json([](auto& j) { j["extra"] = 1; })},
      {"backup format 2", with_json([](auto& j) { j["backup_format"] = 2; })},
      {"items format 3", with_json([](auto& j) { j["format"] = 3; })},
      {"an item left out", with_json([](auto& j) { j["items"].erase(0); })},
      {"another backup id",
       with_json([](auto& j) { j["backup_id"] = "00000000-0000-4000-8000-000000000000"; })},
      {"not JSON", "{\"backup_format\":"},
  };
  for (const auto& c : cases) {
    fs::remove(backup_path);
    write_text(backup_path, c.text);
    EXPECT_EQ(prepare_error(), kWholeBackup) << c.what;
  }
  // Re-indented by hand, the same values still restore.
  fs::remove(backup_path);
  // dump(2) changes every byte of layout but keeps the values, and the plan is still
  // authenticated. The check covers the parsed values, not the exact text.
  write_text(backup_path, nlohmann::json::parse(original).dump(2));
  EXPECT_TRUE(prepare().authenticated);
}

TEST_F(BackupFixture, OlderBackupsAreCheckedItemByItem) {
  write_text(backup_path, legacy_backup_of(vault->folder));
  client::RestorePlan plan = prepare();
  // An older-format backup has no authentication over the whole file. Its items are accepted one
  // by one as they decrypt.
  EXPECT_FALSE(plan.authenticated);
  EXPECT_EQ(plan.records.size(), 3u);

  fs::remove(backup_path);
  write_text(backup_path, flip_ciphertext_byte(legacy_backup_of(vault->folder)));
  EXPECT_EQ(prepare_error(), kDecryptFailed);

  fs::remove(backup_path);
  write_text(backup_path, legacy_backup_of(vault->folder, "00000000-0000-4000-8000-000000000000"));
  EXPECT_EQ(prepare_error(), kLegacyMismatch);
}

TEST_F(BackupFixture, ABackupReadableByOthersIsRefused) {
  make_backup();
  ::chmod(backup_path.c_str(), 0644);
  // A backup that group and others can read is refused even though its contents are intact.
  EXPECT_EQ(prepare_error(), "保险库私有文件权限必须为 0600。");
}

TEST_F(BackupFixture, PlanIsVoidAfterASaveInBetween) {
  make_backup();
  client::RestorePlan plan = prepare();
  ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("new")));
  auto added = engine.restore_confirmed(std::move(plan));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), kPlanVoid);
  // After the one save, 3 + 1 = 4 items remain, and nothing was restored.
  EXPECT_EQ(read_disk(vault->folder).items.size(), 4u);
}

TEST_F(BackupFixture, PlanLastsLessThanThreeHundredSecondsOfUptime) {
  make_backup();
  // Keep the vault in use so that only the plan's age matters.
  const auto age_by = [&](std::chrono::nanoseconds total) {
    // The two steps for 299.9 s are 299 s and 0.9 s; for 300 s they are 299 s and 1 s. The
    // unlocked() call between them counts as use of the vault.
    clock.advance(299s);
    ASSERT_TRUE(engine.unlocked());
    clock.advance(total - 299s);
  };
  client::RestorePlan fresh = prepare();
  age_by(299'900ms);
  auto added = engine.restore_confirmed(std::move(fresh));
  // At 299.9 s the plan is still valid, and at exactly 300 s it is not, so a plan's life is
  // strictly less than 300 s.
  ASSERT_TRUE(added) << added.error();

  // This plan is prepared after the first restore saved its items, so only its age can void it.
  client::RestorePlan old = prepare();
  age_by(300s);
  auto refused = engine.restore_confirmed(std::move(old));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPlanVoid);
}

TEST_F(BackupFixture, PlanIsVoidAfterANewUnlock) {
  make_backup();
  client::RestorePlan plan = prepare();
  engine.lock();
  // Unlocking again with the same password still voids the plan, which is bound to one particular
  // unlock.
  ASSERT_TRUE(engine.unlock(secret(kPassword)));
  auto added = engine.restore_confirmed(std::move(plan));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), kPlanVoid);
}

TEST_F(BackupFixture, PlanIsVoidWhenTheBackupFileChanged) {
  make_backup();
  client::RestorePlan plan = prepare();
  // One trailing space leaves the JSON values unchanged, yet confirmation refuses it. This
  // compares the file's bytes, unlike the authentication at prepare time.
  write_text(backup_path, read_text(backup_path) + " ");
  auto added = engine.restore_confirmed(std::move(plan));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), kFileChanged);
  EXPECT_EQ(read_disk(vault->folder).items.size(), 3u);
}

TEST_F(BackupFixture, LockedVaultNeitherBacksUpNorRestores) {
  make_backup();
  engine.lock();
  EXPECT_ERROR(engine.backup(out.path() / "other.json"), "保险库已锁定，请重新解锁。");
  // The refused backup creates no file at all.
  EXPECT_FALSE(fs::exists(out.path() / "other.json"));
  EXPECT_EQ(prepare_error(), "保险库已锁定，请重新解锁。");
}

}  // namespace
