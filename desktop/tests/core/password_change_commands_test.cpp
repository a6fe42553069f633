// The plan confirmation flow of the three commands that make a new device
// file (local password change, cloud rotation, device addition): refusals,
// cancelled dialogs, confirmations in and out of time, and what reached the
// cloud service double.
#include "cloud_vault_fixture.hpp"
#include "desktop/local_commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::cloud_service;
using Kind = desktop_test::RecordingShell::DialogKind;

// The engine's text for a locked vault, expected when the menu's lock makes a plan stale.
constexpr std::string_view kLocked = "保险库已锁定，请重新解锁。";
// The new password in every plan; the add_cloud_device rows use it for the new device.
constexpr std::string_view kNewMaster = "a brand new passphrase";

// Arguments of each command: the page's three password texts.
std::string change_args(std::string_view current, std::string_view password,
                        std::string_view confirmation) {
  // Arguments of change_password and change_cloud_password.
  return nlohmann::json{{"current", current}, {"new", password}, {"confirm", confirmation}}.dump();
}
std::string add_args(std::string_view password, std::string_view confirmation,
                     std::string_view name) {
  // Arguments of add_cloud_device.
  return nlohmann::json{{"master", password}, {"confirm", confirmation}, {"name", name}}.dump();
}

// One row per command: how to open its vault, its arguments, and the texts and reply fields each
// test expects from it.
struct PlanCommand {
  std::string_view name;
  bool cloud;  // runs on a cloud device vault
  std::string args;
  // Expected title of the folder dialog, and of the confirmation alert in the next field.
  std::string_view folder_title;
  std::string_view alert_title;
  std::string_view subfolder;  // the new device file's folder starts so
  std::string_view confirmed;  // the reply's flag for the last step
  std::string_view expired;    // the confirm call's text for a stale plan
};

// Built once on first use; tests also pick rows by index: 0 change_password, 1
// change_cloud_password, 2 add_cloud_device.
const std::vector<PlanCommand>& plan_commands() {
  static const std::vector<PlanCommand> commands{
      {"change_password", false, change_args(desktop_test::kMaster, kNewMaster, kNewMaster),
       "选择新设备文件的备份位置", "更换本机主密码", "主密码更换-", "replacement_confirmed",
       "保险库已改变、重新解锁或确认已过期；未修改设备文件。"},
      {"change_cloud_password", true, change_args(desktop_test::kMaster, kNewMaster, kNewMaster),
       "保存轮换后的云端设备文件", "更换当前云端设备主密码", "云端轮换-", "rotation_confirmed",
       "轮换确认已过期或保险库已重新解锁；未保存或提交轮换。"},
      {"add_cloud_device", true, add_args(kNewMaster, kNewMaster, "  平板  "),
       "选择新云端设备的保存位置", "添加云端设备", "云端设备-", "enrollment_acknowledged",
       "添加设备确认已过期或保险库已重新解锁；未保存或登记新设备。"},
  };
  return commands;
}

class PlanConfirmation : public desktop_test::CloudVault {
 protected:
  // The command's vault, unlocked, with our copy on the clipboard.
  void open_for(bool cloud) {
    // A cloud row needs a cloud device vault, a local row a new local vault; both are left
    // unlocked.
    if (cloud) {
      open_cloud_vault();
    } else {
      create_vault();
    }
    // Our text on the clipboard shows whether a flow clears it.
    copy_to_clipboard("s3cret");
    // Drops the dialogs of opening the vault, so expect_lock_free_dialogs sees only the command's
    // own.
    shell->dialogs.clear();
    fs::create_directories(chosen());
  }
  fs::path chosen() const { return home.path() / "chosen"; }
  bool unlocked() { return status()["unlocked"].get<bool>(); }
  // Requests that changed something on the service.
  std::size_t service_writes() {
    // Counts device registrations (POST to devices) plus every PUT in the service log; reads are
    // not counted.
    std::size_t n = 0;
    for (const auto& r : cloud_service().log()) n += r.method == "POST" && r.path == "devices";
    for (const auto& r : cloud_service().log()) n += r.method == "PUT";
    return n;
  }
  void expect_lock_free_dialogs(std::vector<Kind> kinds) {
    // The dialogs must come in this order and each be shown while the state lock is free.
    ASSERT_EQ(shell->dialogs.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      EXPECT_EQ(shell->dialogs[i].kind, kinds[i]);
      EXPECT_TRUE(shell->dialogs[i].lock_free) << "asked while the state lock was held";
    }
  }
};

TEST_F(PlanConfirmation, CancellingOrBreakingADialogStopsTheFlowAndWritesNothing) {
  for (const auto& c : plan_commands()) {
    SCOPED_TRACE(c.name);
    open_for(c.cloud);
    // The service log may already hold writes from opening the vault, so the check compares
    // against this baseline.
    const std::size_t writes = service_writes();

    // A cancelled folder dialog ends the flow with a null answer after that one dialog.
    shell->queue_cancel();
    EXPECT_EQ(raw(c.name, c.args), "null");
    expect_lock_free_dialogs({Kind::folder});
    EXPECT_EQ(shell->dialogs[0].title, c.folder_title);

    shell->dialogs.clear();
    shell->queue_path(chosen());
    // A folder chosen but the alert declined ends with null after both dialogs.
    shell->queue_alert(false);
    EXPECT_EQ(raw(c.name, c.args), "null");
    expect_lock_free_dialogs({Kind::folder, Kind::alert});
    EXPECT_EQ(shell->dialogs[1].title, c.alert_title);

    // A broken dialog answers the dialog-fault message instead of null.
    shell->queue_fault();
    EXPECT_ERROR(call(c.name, c.args), "文件选择中断。");

    // None of the three endings wrote a file, locked the vault, cleared the clipboard or wrote to
    // the service.
    EXPECT_TRUE(fs::is_empty(chosen()));
    EXPECT_TRUE(unlocked());
    EXPECT_EQ(shell->clipboard, "s3cret");
    EXPECT_EQ(service_writes(), writes);
  }
}

TEST_F(PlanConfirmation, AlertsSayWhatWillHappen) {
  const fs::path folder = create_vault();
  shell->queue_path(chosen());
  shell->queue_alert(false);
  ok("change_password", plan_commands()[0].args);
  // The alert names the vault's folder between fixed text lines, so the whole text is compared.
  EXPECT_EQ(shell->dialogs.back().text,
            "更换此本机保险库的主密码？\n" + folder.string() +
                "\n先在所选位置保存新设备文件，再替换本机库的设备文件；条目密文不变。\n完成后锁定，"
                "请用新主密码重新解锁并更新备份。旧设备文件与旧密码仍可解密旧密文副本。");

  open_cloud_vault();
  shell->queue_path(chosen());
  shell->queue_alert(false);
  ok("add_cloud_device", plan_commands()[2].args);
  const std::string& text = shell->dialogs.back().text;
  // The alert shows the device name without the spaces it was given.
  const std::string lead = "为当前云端保险库添加设备「平板」？\n设备编号：";
  ASSERT_TRUE(text.starts_with(lead)) << text;
  // The device id is the text up to the next newline; only its length, 36 characters, is checked.
  const std::string id = text.substr(lead.size(), text.find('\n', lead.size()) - lead.size());
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(text.substr(lead.size() + id.size()),
            "\n先保存新设备文件，再向 " + desktop::cloud_service_host() +
                " 提交一次登记。\n新设备可解密同一保险库，请只交给你信任的设备。原设备文件不变。\n"
                "完成后锁定，请打开保存的同一新设备核对；结果未确认时不要重新创建。");
  // The host in the alert is the host of the built-in service origin.
  EXPECT_EQ(desktop::cloud_service_host(), *desktop::parse_url(cloud::built_in_origin())->host);
}

TEST_F(PlanConfirmation, ConfirmingSavesTheNewDeviceFileInANewSubfolderAndLocks) {
  for (const auto& c : plan_commands()) {
    SCOPED_TRACE(c.name);
    open_for(c.cloud);
    shell->queue_path(chosen());
    shell->queue_alert(true);
    // A confirmed alert runs the whole plan: the reply's flag is true and the vault ends locked.
    auto reply = ok(c.name, c.args);
    EXPECT_TRUE(reply[c.confirmed].get<bool>()) << reply.dump();
    EXPECT_FALSE(reply["status"]["unlocked"].get<bool>());
    // The new device file is chosen/<subfolder name starting with the row's prefix>/device.json.
    const fs::path saved = reply["saved_device"].get<std::string>();
    EXPECT_EQ(saved.filename(), "device.json");
    EXPECT_EQ(saved.parent_path().parent_path(), chosen());
    EXPECT_TRUE(saved.parent_path().filename().string().starts_with(c.subfolder));
    EXPECT_TRUE(fs::is_regular_file(saved));
    EXPECT_FALSE(shell->clipboard.has_value()) << "the clipboard is cleared";
    // Emptied so the next row starts with an empty chosen folder.
    fs::remove_all(chosen());
  }
  EXPECT_EQ(cloud_service().devices().size(), 2u) << "the added device is registered";
}

TEST_F(PlanConfirmation, TheNewLocalPasswordUnlocksAndTheOldOneNoLonger) {
  create_vault();
  save(R"({"title":"mail","secret":"s3cret"})");
  fs::create_directories(chosen());
  shell->queue_path(chosen());
  shell->queue_alert(true);
  ok("change_password", plan_commands()[0].args);
  // After the change the old password no longer unlocks.
  EXPECT_FALSE(call("unlock", R"({"master":"correct horse battery"})").has_value());
  auto reopened = ok("unlock", nlohmann::json{{"master", kNewMaster}}.dump());
  EXPECT_TRUE(reopened["unlocked"].get<bool>());
  // The new password unlocks the same vault with its one item.
  EXPECT_EQ(reopened["count"], 1);
}

TEST_F(PlanConfirmation, AStalePlanIsRefusedByTheConfirmCallAndTheClipboardCleared) {
  struct Way {
    std::string_view what;
    std::function<void()> at_alert;
    // Picks which answer the confirm call gives.
    bool expired;  // the plan's expiry text; otherwise the engine's locked text
  };
  const std::vector<Way> ways{
      {"300 s of uptime, the vault kept in use",
       [&] {
         // At 200 s the vault is still unlocked; 300 s in all is what makes the plan's own expiry
         // text the answer rather than kLocked.
         clock.advance(200s);
         ASSERT_TRUE(engine().unlocked());
         clock.advance(100s);
       },
       true},
      {"the menu's lock",
       [&] { desktop::run_menu_action(*context.native, shell, desktop::MenuAction::lock); }, false},
  };
  for (const auto& c : plan_commands()) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(way.what));
      open_for(c.cloud);
      const std::size_t writes = service_writes();
      shell->queue_path(chosen());
      // at_alert runs while the alert is open, before the confirmation reaches the job.
      shell->queue_alert(true, way.at_alert);
      // Either way the stale plan is refused after confirmation, the vault is locked, the
      // clipboard cleared, and nothing is saved or sent.
      EXPECT_ERROR(call(c.name, c.args), way.expired ? c.expired : kLocked);
      EXPECT_FALSE(unlocked());
      EXPECT_FALSE(shell->clipboard.has_value());
      EXPECT_TRUE(fs::is_empty(chosen()));
      EXPECT_EQ(service_writes(), writes);
    }
  }
}

TEST_F(PlanConfirmation, RefusedPreparationsShowNoDialogAndClearTheClipboard) {
  struct Case {
    std::string_view command;
    bool cloud;
    std::string args;
    std::string_view message;
  };
  // m is the fixture's password, n the new one; n + "x" gives a mismatched confirmation.
  const std::string m(desktop_test::kMaster), n(kNewMaster);
  // Wrong current password, mismatch, the wrong vault kind for the command, a blank device name,
  // and an 11-byte new password.
  const std::vector<Case> cases{
      {"change_password", false, change_args("wrong current one", n, n),
       "当前主密码不正确，未修改任何文件。"},
      {"change_password", false, change_args(m, n, n + "x"),
       "两次新主密码不一致，未修改任何文件。"},
      {"change_password", true, change_args(m, n, n), "此入口仅更换本机库主密码，未修改云端设备。"},
      {"change_cloud_password", false, change_args(m, n, n),
       "此入口仅更换当前云端设备，本机库请使用本机更换主密码。"},
      {"change_cloud_password", true, change_args("wrong current one", n, n),
       "当前设备主密码不正确，未提交轮换。"},
      {"add_cloud_device", false, add_args(n, n, "平板"),
       "请先解锁已登记的云端设备，本机库不能添加云端设备。"},
      {"add_cloud_device", true, add_args(n, n, "   "),
       "设备名称需为 1 至 50 字符、最多 100 字节，不能包含控制字符。"},
      {"add_cloud_device", true, add_args("elevenbytes", "elevenbytes", "平板"),
       "新设备主密码需为 12 至 1024 字节，且两次输入一致；未生成或登记设备。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ": " + std::string(c.message));
    open_for(c.cloud);
    // Each refusal comes before any dialog, yet still locks, clears the clipboard and leaves the
    // service log without writes.
    EXPECT_ERROR(call(c.command, c.args), c.message);
    EXPECT_TRUE(shell->dialogs.empty());
    EXPECT_FALSE(unlocked()) << "a refused preparation locks";
    EXPECT_FALSE(shell->clipboard.has_value());
    EXPECT_EQ(service_writes(), 0u);
  }
}

TEST_F(PlanConfirmation, AStepTheServiceDidNotConfirmIsAFalseFlagWithTheSavedFile) {
  struct Case {
    const PlanCommand& command;
    std::string method, path;
    int status;
  };
  // The service fails one request made after the plan is confirmed: the item read for the
  // rotation, the health check for the added device.
  const std::vector<Case> cases{
      {plan_commands()[1], "GET", "items", 500},  // the new identity is not proved
      {plan_commands()[2], "GET", "health", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.name);
    open_for(c.command.cloud);
    shell->queue_path(chosen());
    // The service breaks down while the alert is open.
    shell->queue_alert(true, [&] {
      testing_doubles::Fault fault;
      fault.status = c.status;
      cloud_service().script(c.method, c.path, fault);
    });
    auto reply = ok(c.command.name, c.command.args);
    // The unconfirmed step gives a false flag, not an error, and the saved device file stays in
    // place.
    EXPECT_FALSE(reply[c.command.confirmed].get<bool>()) << reply.dump();
    EXPECT_TRUE(fs::is_regular_file(reply["saved_device"].get<std::string>()));
    EXPECT_FALSE(reply["status"]["unlocked"].get<bool>());
    EXPECT_FALSE(shell->clipboard.has_value());
    // Faults and the chosen folder are reset so the next case starts clean.
    cloud_service().clear_faults();
    fs::remove_all(chosen());
  }
}

TEST_F(PlanConfirmation, ArgumentsAreReadBeforeAnyJob) {
  create_vault();
  shell->dialogs.clear();
  // Decoding fails before any job runs: no dialog, and the vault stays unlocked, unlike a refused
  // preparation.
  EXPECT_ERROR(call("change_password", R"({"current":"a","new":"b"})"),
               "invalid args `confirm` for command `change_password`: command change_password "
               "missing required key confirm");
  EXPECT_ERROR(call("add_cloud_device", R"({"master":"a","confirm":"a","name":7})"),
               "invalid args `name` for command `add_cloud_device`: invalid type: integer, "
               "expected a string");
  EXPECT_TRUE(unlocked());
  EXPECT_TRUE(shell->dialogs.empty());
}

}  // namespace
