// `account_transfer` through the dispatcher: the recording window system
// answers the dialogs, the account double holds the personal vault.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "bitwarden_sample.hpp"
#include "two_devices_fixture.hpp"

namespace {

using desktop_test::RecordingShell;
using nlohmann::json;
namespace fs = std::filesystem;

// The error text every account_transfer call gets without an unlocked session, whatever the
// operation; the last test expects it for export, import and an unknown operation, so the session
// check comes before the operation is read.
constexpr std::string_view kClosed = "账号会话未解锁。";

// The sample export written by the import tests; read by the command, it gives three items to
// create and two to skip, which the counts and titles below rely on.
constexpr std::string_view kBitwarden = testing_support::bitwarden_three_to_import_two_to_skip;

// Reads the whole file as bytes; a path that cannot be opened gives an empty string rather than an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The mode is set with chmod so that the umask cannot decide it; the temporary stream is closed at
// the end of the first statement, so the text is on disk before the mode changes.
void write_file(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Keeps only the permission, setuid, setgid and sticky bits, so 0600 compares directly; if stat
// fails the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Registers on device a when each test is built, so every test starts with an account and, as the
// idle test shows, a session open on a.
class AccountTransfer : public desktop_test::TwoDevices {
 protected:
  AccountTransfer() { register_on_a(); }

  RecordingShell& shell() { return *a.shell; }
  fs::path file(std::string_view name) const { return a.home.path() / name; }

  // Queues the picker's path and then a yes for the confirmation, in the order the import asks
  // them; ok returns the command's successful answer.
  json import(const fs::path& path) {
    shell().queue_path(path);
    shell().queue_alert(true);
    return a.ok("account_transfer", {{"operation", "import"}});
  }
  // Counts only the items the service holds with an envelope, so an item that was never pushed is
  // not counted.
  std::size_t stored() {
    std::size_t live = 0;
    for (const auto& item : service.items(vault_id)) live += item.envelope.has_value();
    return live;
  }
  // Sorted so the comparison does not depend on the order account_items lists them in.
  std::vector<std::string> listed_titles() {
    std::vector<std::string> titles;
    for (const auto& item : a.ok("account_items")) titles.push_back(item["record"]["title"]);
    std::sort(titles.begin(), titles.end());
    return titles;
  }
};

TEST_F(AccountTransfer, ImportConfirmsWhatWasReadAndCreatesEachItem) {
  write_file(file("export.json"), kBitwarden);
  const json result = import(file("export.json"));
  EXPECT_EQ(result["count"], 3);
  EXPECT_EQ(result["format"], "Bitwarden JSON");
  EXPECT_EQ(result["failed"], json::array());
  ASSERT_EQ(result["skipped"].size(), 2u);
  EXPECT_NE(result["skipped"][0].get<std::string>().find("Old"), std::string::npos);
  EXPECT_NE(result["skipped"][1].get<std::string>().find("Me"), std::string::npos);
  // An unknown operation is answered with JSON null, not an error, and shows no dialog: the count
  // below stays at two.
  EXPECT_EQ(json::parse(a.call("account_transfer", {{"operation", "bogus"}})->view()), nullptr);

  // Two dialogs: the file picker, then the confirmation that reports the read counts (3 to add, 2
  // skipped) before anything is created.
  ASSERT_EQ(shell().dialogs.size(), 2u);
  const auto& picker = shell().dialogs[0];
  EXPECT_EQ(picker.title, "选择要导入的文件（Bitwarden / KeePass / 1Password）");
  ASSERT_EQ(picker.filters.size(), 1u);
  EXPECT_EQ(picker.filters[0].name, "密码管理器导出");
  EXPECT_EQ(picker.filters[0].patterns,
            (std::vector<std::string>{"*.json", "*.csv", "*.xml", "*.1pux"}));
  EXPECT_EQ(shell().dialogs[1].kind, RecordingShell::DialogKind::alert);
  EXPECT_EQ(shell().dialogs[1].title, "导入到账号保险库");
  EXPECT_EQ(shell().dialogs[1].text,
            "识别为 Bitwarden JSON：3 条将作为新条目加入个人库，另有 2 条跳过。是否继续？");

  // One change event for the whole import, not one per created item.
  EXPECT_EQ(shell().count("vault-changed"), 1);
  EXPECT_EQ(stored(), 3u);
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"Bank", "Mail", "Note"}));
}

TEST_F(AccountTransfer, ACancelAtAnyDialogAnswersNullAndChangesNothing) {
  write_file(file("export.json"), kBitwarden);
  const fs::path out = file("out.json");
  // Each case queues its answers: a path (none: cancelled) or an alert's.
  using Queue = std::function<void(RecordingShell&)>;
  // Import asks for the path first and then confirms; export asks its question first and then the
  // path, so the queued answers follow that order.
  const std::pair<std::string_view, Queue> cases[] = {
      {"import", [](RecordingShell& s) { s.queue_cancel(); }},  // no file chosen
      {"import",
       [&](RecordingShell& s) {  // the confirmation cancelled
         s.queue_path(file("export.json"));
         s.queue_alert(false);
       }},
      {"export", [](RecordingShell& s) { s.queue_alert(false); }},  // the question answered No
      {"export",
       [](RecordingShell& s) {  // no path chosen
         s.queue_alert(true);
         s.queue_cancel();
       }},
  };
  for (const auto& [operation, queue] : cases) {
    queue(shell());
    EXPECT_EQ(a.ok("account_transfer", {{"operation", operation}}), nullptr);
    // No queued answer is left over, so each command stopped at the dialog that was cancelled and
    // asked nothing more.
    EXPECT_TRUE(shell().replies.empty());
  }
  EXPECT_EQ(stored(), 0u);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(shell().count("vault-changed"), 0);
}

TEST_F(AccountTransfer, ExportsTheOpenItemsPrivatelyInEachFormat) {
  write_file(file("export.json"), kBitwarden);
  import(file("export.json"));
  // An item whose envelope is bound to another id does not open.
  const auto items = service.items(vault_id);
  // Adds an item under another id that carries the first item's envelope; the envelope is bound to
  // its own id, so this item does not open and the export below still counts 3, not 4.
  service.seed_items(vault_id, {{"sealed-item", 1, items[0].envelope}});
  // Pulls the added item onto device a so the export sees it.
  a.ok("account_sync");

  struct Case {
    std::optional<std::string> format;
    std::string label, name, pattern, head;
  };
  // An absent or unknown format falls back to the same output as bitwarden_json; each row gives
  // the label, suggested name, filter pattern and first bytes of that format.
  const Case cases[] = {
      {std::nullopt, "Bitwarden JSON", "Quillet-Bitwarden.json", "*.json", "{"},
      {"bitwarden_json", "Bitwarden JSON", "Quillet-Bitwarden.json", "*.json", "{"},
      {"something", "Bitwarden JSON", "Quillet-Bitwarden.json", "*.json", "{"},
      {"csv", "CSV", "Quillet-导出.csv", "*.csv", "Title,Url"},
      {"keepass_xml", "KeePass XML", "Quillet-KeePass.xml", "*.xml", "<?xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.value_or("(absent)"));
    // A separate path per format, so each case starts from its own world-readable file.
    const fs::path out = file("out-" + c.format.value_or("absent"));
    // A file already there, readable by everyone, is replaced by a private one.
    write_file(out, "old", 0644);
    shell().dialogs.clear();
    shell().queue_alert(true);
    shell().queue_path(out);
    json args = {{"operation", "export"}};
    if (c.format) args["format"] = *c.format;
    EXPECT_EQ(a.ok("account_transfer", args), json({{"count", 3}}));

    ASSERT_EQ(shell().dialogs.size(), 2u);
    // The plaintext warning comes before the save dialog, whose text is the suggested file name.
    EXPECT_EQ(shell().dialogs[0].kind, RecordingShell::DialogKind::question);
    EXPECT_EQ(shell().dialogs[0].title, "导出明文文件");
    EXPECT_EQ(
        shell().dialogs[0].text,
        c.label +
            " 文件包含全部账号、密码和验证码密钥的明文。只保存到你控制的位置，迁移完成后删除。"
            "是否继续？");
    EXPECT_EQ(shell().dialogs[1].title, "保存 " + c.label + " 明文导出");
    EXPECT_EQ(shell().dialogs[1].text, c.name);
    ASSERT_EQ(shell().dialogs[1].filters.size(), 1u);
    EXPECT_EQ(shell().dialogs[1].filters[0].name, c.label);
    EXPECT_EQ(shell().dialogs[1].filters[0].patterns, std::vector<std::string>{c.pattern});

    const std::string written = read_file(out);
    EXPECT_TRUE(written.starts_with(c.head)) << written.substr(0, 40);
    // The decrypted content of an item, looked for as the string p2, is in the file.
    EXPECT_NE(written.find("p2"), std::string::npos);
    // 0600 although the old file was 0644: the export replaces the file rather than writing into
    // it.
    EXPECT_EQ(mode_of(out), 0600);
  }
}

TEST_F(AccountTransfer, AFailedWriteLeavesTheOldFileWholeAndNoPartOfTheNew) {
  write_file(file("export.json"), kBitwarden);
  import(file("export.json"));
  const fs::path out = file("out.json");
  write_file(out, "the old file", 0600);

  // Files of this process may grow to 16 bytes: the export's write fails.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old_limit;
  // 16 bytes is far below any export of three items, so the write must fail part way.
  low.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  shell().queue_alert(true);
  shell().queue_path(out);
  // Only this call runs under the low limit; both the limit and the signal handler are restored
  // before the checks.
  auto answer = a.call("account_transfer", {{"operation", "export"}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_ERROR(answer, "写入导出文件失败。");
  // The old content is intact and, from the listing below, no temporary file is left beside it.
  EXPECT_EQ(read_file(out), "the old file");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(a.home.path())) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"data", "export.json", "out.json"}));
}

// The service fails every push from the third imported item on: every item
// is staged and counted, the later ones without a round of their own, and
// the next sync pushes them once.
TEST_F(AccountTransfer, ItemsWhoseRoundFailedCountAndArePushedByTheNextSync) {
  write_file(file("export.json"), kBitwarden);
  testing_doubles::Fault down = desktop_test::service_refuses(503, R"({"error":"down"})");
  // Pushes one and two succeed and the third fails, so three requests, two stored items; the
  // failed list is still empty because the third item is staged, not lost.
  down.first = 3;
  service.script("POST", "sync/push", down);
  const json result = import(file("export.json"));
  EXPECT_EQ(result["count"], 3);
  EXPECT_EQ(result["failed"], json::array());
  EXPECT_EQ(service.count("POST", "sync/push"), 3u) << "no round after the first that failed";
  EXPECT_EQ(stored(), 2u);

  service.clear_faults();
  const json round = a.ok("account_sync");
  // The sync sends exactly the one staged item, bringing the count to 3.
  EXPECT_EQ(round["pushed"], 1);
  EXPECT_EQ(stored(), 3u);
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"Bank", "Mail", "Note"}));
}

TEST_F(AccountTransfer, FilesThatCannotBeImportedAreToldWithTheirSentence) {
  const fs::path huge = file("huge.json");
  write_file(huge, "{");
  // 64 MiB plus one byte (67108865 bytes), one byte over the limit, so it is refused by size
  // although it begins with a brace.
  fs::resize_file(huge, (64u << 20) + 1);  // sparse: costs no disk
  write_file(file("empty.json"), "");
  write_file(file("notes.txt"), "hello");
  struct Case {
    fs::path path;
    std::string_view error;
  };
  // An empty file gets the same sentence as an oversized one; a missing path and a directory both
  // fail as a read.
  const Case cases[] = {
      {huge, "文件为空或超过 64 MB。"},
      {file("empty.json"), "文件为空或超过 64 MB。"},
      {file("missing.json"), "读取文件失败。"},
      {a.home.path(), "读取文件失败。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    shell().queue_path(c.path);
    EXPECT_ERROR(a.call("account_transfer", {{"operation", "import"}}), c.error);
  }
  // Four dialogs are the four file pickers; no case got as far as the confirmation.
  EXPECT_EQ(shell().dialogs.size(), 4u) << "no confirmation was asked";
}

TEST_F(AccountTransfer, WithoutAnUnlockedSessionNoDialogIsShown) {
  // An idle session is ended and told like a missing one.
  clock.advance(std::chrono::seconds(300));
  // The 300 s idle rule ends the session inside this call, before the export's question is asked.
  EXPECT_ERROR(a.call("account_transfer", {{"operation", "export"}}), kClosed);
  a.with_state([](desktop::AccountState& s) { EXPECT_FALSE(s.session.has_value()); });
  // An unknown operation is refused the same way, so the session check runs before the operation
  // is looked at.
  for (const auto* operation : {"import", "bogus"}) {
    EXPECT_ERROR(a.call("account_transfer", {{"operation", operation}}), kClosed);
  }
  EXPECT_TRUE(shell().dialogs.empty());
}

}  // namespace
