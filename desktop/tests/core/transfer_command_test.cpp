// Backups, restores and the Bitwarden files through `transfer` on the real
// engine: the activity check before any dialog, each operation's dialogs, the
// restore confirmation and its two notes, the counts, and stale restores.
#include "local_commands_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::read_file;
using desktop_test::write_file;
using Kind = desktop_test::RecordingShell::DialogKind;

// This message answers any transfer made while nothing is unlocked, before any dialog is shown.
constexpr std::string_view kLocked = "保险库已锁定，请重新解锁。";
constexpr std::string_view kWarning =
    "Bitwarden JSON 包含所有账号和密码的明文。仅保存到你控制的安全位置，迁移完成后删除。是否继续？";
// Every restore confirmation ends with this text, after the line that names the backup's kind.
constexpr std::string_view kRestoreTail =
    "\n现有条目保留，新记录使用新编号；重复恢复会重复。\n有效旧备份仍可恢复，此功能不证明备份新鲜性"
    "。";

// Builds {"operation": op}, the transfer command's only argument in these tests.
std::string operation(std::string_view op) {
  return nlohmann::json{{"operation", op}}.dump();
}

class Transfer : public desktop_test::LocalCommands {
 protected:
  // An unlocked vault of `items` logins.
  void open_with(int items) {
    create_vault();
    for (int i = 0; i < items; ++i) {
      save(R"({"title":"site )" + std::to_string(i) + R"(","username":"ann","secret":"pw"})");
    }
    // Dialogs raised while the vault was created and items were saved are cleared, so each test
    // sees only the ones its transfer raises.
    shell->dialogs.clear();
  }
  int count() { return status()["count"].get<int>(); }
  fs::path out(std::string_view name) const { return home.path() / name; }
  // A backup of the open vault written through the command.
  fs::path backup() {
    // The counter gives each backup its own file name, so two backups in one test do not overwrite
    // each other.
    const fs::path file = out("backup-" + std::to_string(++backups_) + ".json");
    shell->queue_path(file);
    // A backup answers the number of items it wrote, which equals the vault's current count.
    EXPECT_EQ(raw("transfer", operation("backup")), std::to_string(count()));
    return file;
  }

 private:
  int backups_ = 0;
};

TEST_F(Transfer, ALockedVaultIsRefusedBeforeAnyDialog) {
  EXPECT_ERROR(call("transfer", operation("backup")), kLocked);  // nothing selected
  open_with(1);
  ok("lock");
  // Even an unknown name such as "other" meets the lock check before any operation is chosen.
  for (std::string_view op : {"import", "export", "backup", "restore", "other"}) {
    SCOPED_TRACE(op);
    EXPECT_ERROR(call("transfer", operation(op)), kLocked);
  }
  EXPECT_TRUE(shell->dialogs.empty());
}

TEST_F(Transfer, AnIdleVaultIsLockedWithItsEventAndRefused) {
  open_with(1);
  // 300 seconds without activity is enough for the idle lock; the transfer triggers it, one
  // vault-locked event is emitted, and the transfer is then refused.
  clock.advance(300s);
  EXPECT_ERROR(call("transfer", operation("backup")), kLocked);
  EXPECT_EQ(shell->count("vault-locked"), 1);
  EXPECT_TRUE(shell->dialogs.empty());
}

TEST_F(Transfer, EachOperationAsksItsDialogsAndACancelAnswersNull) {
  open_with(1);
  struct Case {
    std::string_view op;
    std::vector<Kind> kinds;  // the last one is cancelled
    std::vector<std::string_view> titles;
    std::vector<std::string_view> texts;  // default names, the warning's text
  } cases[] = {
      {"backup", {Kind::save}, {"保存密文备份"}, {"密码管理器-密文备份.json"}},
      {"export", {Kind::question}, {"导出明文文件"}, {kWarning}},
      {"export",
       {Kind::question, Kind::save},
       {"导出明文文件", "保存 Bitwarden JSON 明文导出"},
       {kWarning, "密码管理器-Bitwarden.json"}},
      {"import", {Kind::file}, {"选择 JSON 导入文件"}, {""}},
      {"restore", {Kind::file}, {"选择 JSON 导入文件"}, {""}},
      {"something else", {}, {}, {}},
  };
  // An unknown operation asks no dialog, so its queued cancel is never used, and the command still
  // answers null.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " with " + std::to_string(c.kinds.size()) + " dialogs");
    shell->dialogs.clear();
    if (c.kinds.size() == 2) shell->queue_alert(true);  // Yes to the warning
    shell->queue_cancel();
    EXPECT_EQ(raw("transfer", operation(c.op)), "null");
    ASSERT_EQ(shell->dialogs.size(), c.kinds.size());
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      const auto& d = shell->dialogs[i];
      EXPECT_EQ(d.kind, c.kinds[i]);
      EXPECT_EQ(d.title, c.titles[i]);
      EXPECT_EQ(d.text, c.texts[i]);
      EXPECT_TRUE(d.lock_free) << "asked while the state lock was held";
      if (d.kind == Kind::file) {
        ASSERT_EQ(d.filters.size(), 1u);
        EXPECT_EQ(d.filters[0].name, "JSON");
        EXPECT_EQ(d.filters[0].patterns, std::vector<std::string>{"*.json"});
      }
    }
  }
  // After every cancel the vault still holds its single item, and no backup was written under the
  // default name.
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(fs::exists(out("密码管理器-密文备份.json")));
}

TEST_F(Transfer, ABrokenDialogAnswersTheDialogMessage) {
  open_with(1);
  // A fault in the warning, or in the save dialog that follows it, gives the same message, and the
  // vault stays unlocked.
  for (bool past_warning : {false, true}) {
    SCOPED_TRACE(past_warning ? "the save dialog" : "the warning");
    if (past_warning) shell->queue_alert(true);
    shell->queue_fault();
    EXPECT_ERROR(call("transfer", operation("export")), "文件选择中断。");
  }
  EXPECT_TRUE(status()["unlocked"].get<bool>());
}

TEST_F(Transfer, BackupExportAndImportAnswerTheirCounts) {
  open_with(12);
  backup();

  const fs::path exported = out("export.json");
  shell->queue_alert(true);
  shell->queue_path(exported);
  EXPECT_EQ(raw("transfer", operation("export")), "12");
  // open_with titles the items "site 0" through "site 11", so finding the last title shows that
  // all twelve were exported.
  EXPECT_NE(read_file(exported).find("site 11"), std::string::npos);

  const fs::path three = out("three.json");
  // Three type-1 login items go in an unencrypted export, so the import answers 3 and the count
  // rises from 12 to 15.
  nlohmann::json items = nlohmann::json::array();
  for (const char* name : {"a", "b", "c"}) {
    items.push_back(
        {{"type", 1}, {"name", name}, {"login", {{"username", "u"}, {"password", "p"}}}});
  }
  write_file(three, nlohmann::json{{"encrypted", false}, {"items", items}}.dump(), 0600);
  shell->queue_path(three);
  EXPECT_EQ(raw("transfer", operation("import")), "3");
  EXPECT_EQ(count(), 15);

  // The engine's refusal reaches the page unchanged: not a Bitwarden file.
  write_file(three, "{}", 0600);
  shell->queue_path(three);
  // For "{}" the engine's own non-empty message comes back, and the count stays at 15.
  auto refused = call("transfer", operation("import"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(count(), 15);
}

TEST_F(Transfer, RestoreShowsTheNoteOfItsKindAndAppendsOnlyWhenConfirmed) {
  open_with(2);
  const fs::path file = backup();
  // The older form: the items alone, without the whole-backup manifest.
  const fs::path legacy = out("legacy.json");
  // The legacy file keeps only format, vault_id and items from a real backup, and the note checked
  // below shows it is then restored as the older kind.
  auto whole = nlohmann::json::parse(read_file(file));
  write_file(
      legacy,
      nlohmann::json{
          {"format", whole["format"]}, {"vault_id", whole["vault_id"]}, {"items", whole["items"]}}
          .dump(),
      0600);

  // The cases run in order on one vault: a cancelled legacy restore leaves 2 items, and each
  // confirmed restore appends the same 2 records again, giving 4 and then 6.
  struct Case {
    fs::path file;
    std::string_view note;
    bool ok;
    std::string answer;
    int count;
  } cases[] = {
      {legacy,
       "这是旧版条目备份，只有逐条认证，无法发现完整条目被删减。仅从自己信任的来源恢复；此操作"
       "不会补证它的完整性。",
       false, "null", 2},
      {file, "整份备份认证及逐条验证已通过。", true, "2", 4},
      {legacy,
       "这是旧版条目备份，只有逐条认证，无法发现完整条目被删减。仅从自己信任的来源恢复；此操作"
       "不会补证它的完整性。",
       true, "2", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + (c.ok ? " confirmed" : " cancelled"));
    shell->dialogs.clear();
    shell->queue_path(c.file);
    shell->queue_alert(c.ok);
    EXPECT_EQ(raw("transfer", operation("restore")), c.answer);
    ASSERT_EQ(shell->dialogs.size(), 2u);
    const auto& alert = shell->dialogs[1];
    EXPECT_EQ(alert.kind, Kind::alert);
    EXPECT_TRUE(alert.lock_free);
    EXPECT_EQ(alert.title, "恢复密文备份");
    // The alert names the file and its 2 records, then the note for the file's kind, then the
    // shared tail.
    EXPECT_EQ(alert.text, "从 " + c.file.string() + " 追加恢复 2 条记录？\n" + std::string(c.note) +
                              std::string(kRestoreTail));
    EXPECT_EQ(count(), c.count);
  }
}

TEST_F(Transfer, ARestoreConfirmedAfterFiveMinutesIsRefused) {
  open_with(1);
  const fs::path file = backup();
  shell->queue_path(file);
  // The callback runs while the confirmation is shown: after 200 seconds the vault is still
  // unlocked, and 100 more make 300, after which the confirmed restore is refused and nothing is
  // appended.
  shell->queue_alert(true, [&] {
    clock.advance(200s);
    ASSERT_TRUE(engine().unlocked());  // the vault stays in use meanwhile
    clock.advance(100s);
  });
  EXPECT_ERROR(call("transfer", operation("restore")),
               "恢复确认已过期、保险库已重新解锁或条目已改变，未恢复。");
  EXPECT_EQ(count(), 1);
}

}  // namespace
