// Creating, opening and forgetting vaults: what each command leaves behind
// when a dialog is cancelled, when the engine refuses and when it succeeds,
// including the remembered folder and, for cloud vaults, what reached the
// service double.
#include "cloud_service_double.hpp"
#include "desktop/lock_sweep.hpp"
#include "local_commands_fixture.hpp"
#include "vault_client/cloud_client.hpp"

namespace {

using desktop_test::read_file;
using desktop_test::RecordingShell;
using desktop_test::write_file;
namespace fs = std::filesystem;

// The same code is given to the service double and written into the setup file, so the two match.
constexpr std::string_view kBootstrap = "setup-code-7f3a";
constexpr std::string_view kNewVault = "选择新保险库的保存位置";
constexpr std::string_view kVaultFolder = "选择密码管理器保险库目录";
constexpr std::string_view kDeviceFile = "选择已登记的云端设备包（不选初次设置或应急包）";
constexpr std::string_view kSetupFile = "选择初次设置文件（只读，不选设备包）";
constexpr std::string_view kDeviceFolder = "选择新云端设备的保存位置";
constexpr std::string_view kAlert = "首次云端设置";
constexpr std::string_view kUnreadable =
    "最近保险库设置无法读取或权限不符合要求。请通过「打开保险库」重新选择；没有自动重试。";
// The account double records these steps, in this order, each time a command ends every session.
const std::vector<std::string> kAccountEnded{"cache", "journal", "drop", "activity"};

// A function-local static shared by every test in the file, which is why SetUp resets it and sets
// the bootstrap code again.
testing_doubles::CloudServiceDouble& service() {
  static testing_doubles::CloudServiceDouble double_;
  return double_;
}

class VaultOpening : public desktop_test::LocalCommands {
 protected:
  void SetUp() override {
    service().reset();
    service().set_bootstrap(std::string(kBootstrap));
    // Every cloud client the engine makes points at the double's origin and trusts the double's
    // certificate, so cloud commands reach the double.
    engine().set_cloud_client_maker([](const platform::Clock& clock) {
      cloud::Settings settings;
      settings.origin = service().origin();
      settings.extra_ca_pem = service().ca_pem();
      return cloud::CloudClient::create(std::move(settings), clock);
    });
    // The setup file is written at 0600 with the double's origin and the bootstrap code under its
    // two keys.
    write_file(setup_file(),
               R"({"地址":")" + service().origin() + R"(","初始化代码":")" +
                   std::string(kBootstrap) + R"("})",
               0600);
  }
  fs::path setup_file() const { return home.path() / "setup.json"; }
  void set_data_dir(std::optional<fs::path> dir) {
    // data_dir lives in the shared native state, so it is changed only while that state's lock is
    // held.
    auto guard = context.native->lock();
    (**guard).data_dir = std::move(dir);
  }

  // A vault unlocked with an item copied to the clipboard and an account
  // session open, as the page may leave them before an opening command.
  void open_everything() {
    // Unlocks, saves one item and copies its secret, so a later command's ending of sessions shows
    // in the lock state, the account steps and the clipboard.
    ok("unlock", R"({"master":"correct horse battery"})");
    const std::string id = save(R"({"title":"mail","secret":"s3cret"})");
    ok("copy_field", R"({"id":")" + id + R"(","field":"secret"})");
    ASSERT_EQ(shell->clipboard, "s3cret");
    account->session = true;
    account->steps.clear();
    shell->dialogs.clear();
  }
  // Checks the three effects of ending every session: the vault is locked, the account steps ran
  // in order, and the clipboard is empty.
  void expect_sessions_ended() {
    EXPECT_FALSE(status()["unlocked"].get<bool>());
    EXPECT_EQ(account->steps, kAccountEnded);
    EXPECT_FALSE(shell->clipboard.has_value()) << "our copy is cleared at once";
  }
  std::vector<RecordingShell::DialogKind> dialog_kinds() {
    std::vector<RecordingShell::DialogKind> out;
    for (const auto& d : shell->dialogs) out.push_back(d.kind);
    return out;
  }
  // Returns the master and confirm fields without braces so callers can add fields; passing a
  // different confirm makes the two passwords differ.
  static std::string credentials(std::string_view confirm = desktop_test::kMaster) {
    return R"("master":"correct horse battery","confirm":")" + std::string(confirm) + "\"";
  }
};

// The alert names the host of the built-in origin, even though the client maker points at the
// double.
std::string alert_text() {
  return "将先保存新设备文件，再向 " + *desktop::parse_url(cloud::built_in_origin())->host +
         " 提交一次初始化登记。\n仅用于还没有初始化的空库。已有设备或登记结果不明确时，请取消并打开"
         "原设备核对。";
}

TEST_F(VaultOpening, CancellingAnyDialogAnswersNullAfterEndingEverySession) {
  const fs::path folder = create_vault();
  const std::string remembered = read_file(recent_file());
  ASSERT_NE(remembered.find("vaults"), std::string::npos);

  // For create_cloud, answered is how many dialogs get a path first; with two answered, the third
  // dialog is the alert, which is declined with No rather than cancelled.
  struct Case {
    std::string_view command;
    std::string args;
    int answered;  // dialogs answered with a path before the cancelled one
    std::vector<std::string_view> titles;
  } cases[] = {
      {"create_vault", "{" + credentials() + "}", 0, {kNewVault}},
      {"open_vault", "{}", 0, {kVaultFolder}},
      {"open_cloud", "{}", 0, {kDeviceFile}},
      {"create_cloud", "{" + credentials() + R"(,"name":"n"})", 0, {kSetupFile}},
      {"create_cloud", "{" + credentials() + R"(,"name":"n"})", 1, {kSetupFile, kDeviceFolder}},
      {"create_cloud",
       "{" + credentials() + R"(,"name":"n"})",
       2,
       {kSetupFile, kDeviceFolder, kAlert}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " cancelled after " + std::to_string(c.answered));
    open_everything();
    if (c.answered >= 1) shell->queue_path(setup_file());
    if (c.answered >= 2) shell->queue_path(vaults());
    if (c.answered == 2) {
      shell->queue_alert(false);
    } else {
      shell->queue_cancel();
    }
    EXPECT_EQ(raw(c.command, c.args), "null");

    // Every cancel still ends all sessions, but it keeps the selection and the remembered file
    // byte for byte and sends nothing to the service.
    expect_sessions_ended();
    EXPECT_EQ(status()["location"], folder.string()) << "the selection stays";
    EXPECT_EQ(read_file(recent_file()), remembered);
    EXPECT_TRUE(service().log().empty()) << "nothing reached the service";
    ASSERT_EQ(shell->dialogs.size(), c.titles.size());
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      EXPECT_EQ(shell->dialogs[i].title, c.titles[i]);
      EXPECT_TRUE(shell->dialogs[i].lock_free) << "asked while the state lock was held";
    }
  }
  // The vault is all there is in its parent: no cloud device was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(vaults()), fs::directory_iterator()), 1);
}

// A declined alert followed by a cancelled device-file dialog records four dialogs in the order
// asked: file, folder, alert, file; each file dialog has one named filter.
TEST_F(VaultOpening, DialogsAreAskedAsTheUserSeesThem) {
  create_vault();
  shell->dialogs.clear();
  shell->queue_path(setup_file());
  shell->queue_path(vaults());
  shell->queue_alert(false);
  ok("create_cloud", "{" + credentials() + R"(,"name":"n"})");
  shell->queue_cancel();
  ok("open_cloud");
  using Kind = RecordingShell::DialogKind;
  EXPECT_EQ(dialog_kinds(), (std::vector<Kind>{Kind::file, Kind::folder, Kind::alert, Kind::file}));
  const auto& setup = shell->dialogs[0];
  ASSERT_EQ(setup.filters.size(), 1u);
  EXPECT_EQ(setup.filters[0].name, "设置文件");
  EXPECT_EQ(setup.filters[0].patterns, std::vector<std::string>{"*.json"});
  EXPECT_EQ(shell->dialogs[2].text, alert_text());
  ASSERT_EQ(shell->dialogs[3].filters.size(), 1u);
  EXPECT_EQ(shell->dialogs[3].filters[0].name, "设备文件");
}

TEST_F(VaultOpening, CreateVault) {
  // Differing passwords are only found after the folder was chosen.
  shell->queue_path(vaults());
  // The confirm differs by one letter, and the folder dialog was still asked, yet no vault folder
  // and no remembered file were created.
  EXPECT_ERROR(call("create_vault", "{" + credentials("correct horse batterx") + "}"),
               "两次主密码不一致。");
  EXPECT_EQ(shell->dialog_titles(), std::vector<std::string>{std::string(kNewVault)});
  EXPECT_TRUE(fs::is_empty(vaults()));
  EXPECT_FALSE(fs::exists(recent_file()));

  // create_vault makes a new folder directly under vaults() and remembers it.
  const fs::path folder = create_vault();
  EXPECT_EQ(folder.parent_path(), vaults());
  EXPECT_NE(read_file(recent_file()).find(folder.string()), std::string::npos);
  EXPECT_EQ(status()["count"], 0);

  // A remembered-folder setting that fails its checks is never overwritten.
  ::chmod(recent_file().c_str(), 0644);
  // With the file at 0644, the next create still unlocks a new vault in another folder, but it
  // answers the save warning and leaves the refused file's bytes as they were.
  const std::string before = read_file(recent_file());
  shell->queue_path(vaults());
  auto reply = ok("create_vault", "{" + credentials() + "}");
  EXPECT_TRUE(reply["status"]["unlocked"].get<bool>());
  EXPECT_NE(reply["status"]["location"], folder.string());
  EXPECT_EQ(reply["warning"],
            "保险库已打开，但最近目录未能确认保存。下次启动请手动选择；本次库操作仍可继续，没有自动"
            "重试。");
  EXPECT_EQ(read_file(recent_file()), before);
}

TEST_F(VaultOpening, OpenVault) {
  const fs::path folder = create_vault();
  ok("lock");
  fs::remove(recent_file());

  // The home directory is not a vault, so the engine refuses it with its own message after the old
  // selection has already been dropped, and no remembered file is written.
  shell->queue_path(home.path());
  auto refused = call("open_vault");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(status()["selected"].get<bool>()) << "the old selection was forgotten first";
  EXPECT_FALSE(fs::exists(recent_file()));

  // A real vault folder opens locked, with no warning, and becomes the remembered folder.
  shell->queue_path(folder);
  auto opened = ok("open_vault");
  EXPECT_EQ(opened["status"]["location"], folder.string());
  EXPECT_FALSE(opened["status"]["unlocked"].get<bool>());
  EXPECT_TRUE(opened["warning"].is_null());
  EXPECT_NE(read_file(recent_file()).find(folder.string()), std::string::npos);
}

TEST_F(VaultOpening, CloudSetupThenOpeningAndForgettingTheDevice) {
  const fs::path folder = create_vault();
  const std::string remembered = read_file(recent_file());
  open_everything();

  // The engine refuses after all three dialogs: nothing is sent.
  shell->queue_path(setup_file());
  shell->queue_path(vaults());
  shell->queue_alert(true);
  // The confirm "x" differs, so the engine refuses after all three dialogs; the service log stays
  // empty and the sessions still end.
  EXPECT_ERROR(call("create_cloud", "{" + credentials("x") + R"(,"name":"n"})"),
               "两次主密码不一致，未开始设置。");
  EXPECT_TRUE(service().log().empty());
  expect_sessions_ended();

  shell->queue_path(setup_file());
  shell->queue_path(vaults());
  shell->queue_alert(true);
  // Matching passwords enroll: the reply acknowledges enrollment and selects the new device
  // locked, read-only and not local-only, two levels below vaults().
  auto created = ok("create_cloud", "{" + credentials() + R"(,"name":"笔记本"})");
  EXPECT_TRUE(created["enrollment_acknowledged"].get<bool>());
  const auto& status = created["status"];
  EXPECT_TRUE(status["selected"].get<bool>());
  EXPECT_FALSE(status["unlocked"].get<bool>());
  EXPECT_TRUE(status["read_only"].get<bool>());
  EXPECT_FALSE(status["local_only"].get<bool>());
  const fs::path device = status["location"].get<std::string>();
  EXPECT_EQ(device.parent_path().parent_path(), vaults());
  EXPECT_FALSE(service().log().empty());
  EXPECT_EQ(read_file(recent_file()), remembered) << "cloud devices are not remembered";

  // A file that is not a device file: the engine's message.
  shell->queue_path(setup_file());
  // The setup file is not a device file, so open_cloud is refused; the device path then opens
  // read-only and unlocks with the same master.
  EXPECT_FALSE(call("open_cloud").has_value());
  shell->queue_path(device);
  auto opened = ok("open_cloud");
  EXPECT_EQ(opened["location"], device.string());
  EXPECT_TRUE(opened["read_only"].get<bool>());
  ok("unlock", R"({"master":"correct horse battery"})");
  EXPECT_TRUE(ok("status")["unlocked"].get<bool>());

  // Forgetting a cloud device keeps the remembered folder for the next start.
  account->steps.clear();
  // Forgetting the cloud device answers the empty status and ends every session, while the
  // remembered file still names the local folder.
  EXPECT_EQ(raw("forget_vault"), R"({"selected":false,"unlocked":false,"location":null,"count":0,)"
                                 R"("local_only":true,"read_only":false})");
  EXPECT_EQ(account->steps, kAccountEnded);
  EXPECT_EQ(read_file(recent_file()), remembered);
  EXPECT_NE(remembered.find(folder.string()), std::string::npos);
}

TEST_F(VaultOpening, ForgetVault) {
  // Nothing selected, nothing remembered.
  EXPECT_FALSE(ok("forget_vault")["selected"].get<bool>());

  // With the remembered file at 0644, forget fails with the unreadable-settings error after ending
  // the sessions, and the selection stays.
  const fs::path folder = create_vault();
  ::chmod(recent_file().c_str(), 0644);
  account->steps.clear();
  EXPECT_ERROR(call("forget_vault"), kUnreadable);
  EXPECT_EQ(account->steps, kAccountEnded) << "the sessions are closed all the same";
  EXPECT_EQ(status()["location"], folder.string());
  EXPECT_FALSE(status()["unlocked"].get<bool>());

  ::chmod(recent_file().c_str(), 0600);
  // Without a data directory, forget fails with a different message and keeps the selection; the
  // fixture's data_dir() is then put back.
  set_data_dir(std::nullopt);
  EXPECT_ERROR(call("forget_vault"), "最近目录设置不可用，未能清除。");
  EXPECT_TRUE(status()["selected"].get<bool>());
  set_data_dir(data_dir());

  // With the file back at 0600 and the directory restored, forget clears the selection and deletes
  // the file.
  EXPECT_FALSE(ok("forget_vault")["selected"].get<bool>());
  EXPECT_FALSE(fs::exists(recent_file()));
}

}  // namespace
