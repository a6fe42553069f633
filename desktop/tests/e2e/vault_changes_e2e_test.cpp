// Transfer, the master-password change and the cloud device commands through
// the real window: the save dialogs reach the portal double with their titles
// and default names, the restore confirmation, the plaintext warning and the
// password-change alert are read and answered over the accessibility bus.
// The real program cannot reach a cloud service double, so the cloud
// commands show their refusals on a local vault.
#include "local_vault_fixture.hpp"

namespace {

using namespace local_vault_e2e;

// Used as the replacement master by the password-change test and as the would-be new master the
// cloud commands are expected to refuse.
constexpr const char* new_master = "a brand new passphrase";

class VaultChanges : public LocalVault {
 protected:
  // Sends only the operation; any file path the command needs comes from the path queued
  // beforehand with portal->choose.
  json transfer(const std::string& operation) {
    return invoke("transfer", {{"operation", operation}});
  }
  // get<int> throws if the status answer lacks a numeric count, so a malformed answer fails the
  // test instead of reading as zero.
  int count() { return invoke("status")["ok"]["count"].get<int>(); }
};

TEST_F(VaultChanges, BackupThenRestoreAndThePlaintextExport) {
  start();
  ASSERT_FALSE(create_vault().empty());
  save_login();
  save_login();

  const fs::path backup = home.path() / "backup.json";
  portal->choose(backup);
  // Two logins were saved, so the backup reports 2.
  EXPECT_EQ(transfer("backup"), ok(2));
  // Waits up to a second for a second recorded request before indexing requests()[1], so the index
  // is in range; the backup's save dialog is expected to be the request at index 1.
  ASSERT_TRUE(portal->wait_for_requests(2, seconds(1)));
  EXPECT_EQ(portal->requests()[1],
            (e2e::ChooserRequest{
                "SaveFile", "", "保存密文备份", false, false, {}, "密码管理器-密文备份.json"}));

  // The same backup path is queued again, this time for the restore's open dialog.
  portal->choose(backup);
  // Started in the background because the restore waits on its confirmation alert, which
  // answer_alert must press before take_result can return.
  session->start_invoke("restore", "transfer", {{"operation", "restore"}});
  EXPECT_EQ(answer_alert("OK"),
            (std::vector<std::string>{
                "恢复密文备份", "从 " + backup.string() +
                                    " 追加恢复 2 条记录？\n整份备份认证及逐条验证已通过。\n现有条"
                                    "目保留，新记录使用新编号；重复恢复会重复。\n有效旧备份仍可恢"
                                    "复，此功能不证明备份新鲜性。"}));
  // The alert's numbers match the result: 2 records are appended to the 2 already there.
  EXPECT_EQ(session->take_result("restore", seconds(60)), ok(2));
  // Restore appends and does not replace: 2 existing + 2 restored = 4.
  EXPECT_EQ(count(), 4) << "the items are doubled";
  // The restore's open dialog is the third recorded request, and it filters for JSON.
  ASSERT_EQ(portal->requests().size(), 3u);
  EXPECT_EQ(portal->requests()[2].title, "选择 JSON 导入文件");
  EXPECT_EQ(portal->requests()[2].filters,
            (decltype(portal->requests()[2].filters){{"JSON", {"*.json"}}}));

  // The plaintext warning: No asks for no file, Yes leads to the save dialog.
  session->start_invoke("no", "transfer", {{"operation", "export"}});
  // The export warning asks first; answering No ends the command with ok(null).
  EXPECT_EQ(answer_alert("No"),
            (std::vector<std::string>{"导出明文文件",
                                      "Bitwarden JSON 包含所有账号和密码的明文。仅保存到你控制的安"
                                      "全位置，迁移完成后删除。是否继续？"}));
  EXPECT_EQ(session->take_result("no", seconds(60)), ok(nullptr));
  // The count is still 3 after No, so the save dialog was never requested.
  EXPECT_EQ(portal->requests().size(), 3u) << "no save dialog after No";

  const fs::path exported = home.path() / "export.json";
  portal->choose(exported);
  session->start_invoke("yes", "transfer", {{"operation", "export"}});
  answer_alert("Yes");
  // The export covers all 4 items that exist after the restore.
  EXPECT_EQ(session->take_result("yes", seconds(60)), ok(4));
  ASSERT_EQ(portal->requests().size(), 4u);
  EXPECT_EQ(portal->requests()[3].title, "保存 Bitwarden JSON 明文导出");
  EXPECT_EQ(portal->requests()[3].current_name, "密码管理器-Bitwarden.json");

  // A new vault imports the export and counts it back.
  ASSERT_FALSE(create_vault().empty());
  // The vault created just above imports the Bitwarden file, and its count comes back to the 4
  // exported items.
  portal->choose(exported);
  EXPECT_EQ(transfer("import"), ok(4));
  EXPECT_EQ(count(), 4);
}

TEST_F(VaultChanges, ChangingTheMasterPasswordThroughThePickerAndTheAlert) {
  start();
  const fs::path vault = create_vault();
  ASSERT_FALSE(vault.empty());
  const fs::path chosen = home.path() / "devices";

  // The chosen path is a directory; the command asks for a folder, as the directory flag checked
  // below confirms.
  portal->choose(chosen);
  // Runs in the background because the change blocks on the confirmation alert answered next.
  session->start_invoke("change", "change_password",
                        {{"current", master}, {"new", new_master}, {"confirm", new_master}});
  auto texts = answer_alert("OK");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "更换本机主密码");
  EXPECT_EQ(texts[1], "更换此本机保险库的主密码？\n" + vault.string() +
                          "\n先在所选位置保存新设备文件，再替换本机库的设备文件；条目密文不变。\n完"
                          "成后锁定，请用新主密码重新解锁并更新备份。旧设备文件与旧密码仍可解密旧"
                          "密文副本。");
  // Allowed 120 seconds because the change saves a new device file and then replaces the vault's
  // one before it answers.
  auto changed = session->take_result("change", seconds(120));
  ASSERT_TRUE(changed && changed->contains("ok")) << (changed ? changed->dump() : "no answer");
  EXPECT_TRUE((*changed)["ok"]["replacement_confirmed"].get<bool>());
  // The new device file is saved two levels below the chosen folder, so its grandparent directory
  // is the folder that was picked.
  EXPECT_EQ(
      fs::path((*changed)["ok"]["saved_device"].get<std::string>()).parent_path().parent_path(),
      chosen);
  EXPECT_EQ(portal->requests().back().title, "选择新设备文件的备份位置");
  EXPECT_TRUE(portal->requests().back().directory);

  // After the change the old master no longer unlocks, and the new one opens the same vault with 0
  // items.
  EXPECT_TRUE(invoke("unlock", {{"master", master}}).contains("error"));
  EXPECT_EQ(invoke("unlock", {{"master", new_master}}), ok(status(true, true, vault.string(), 0)));
}

TEST_F(VaultChanges, TheCloudDeviceCommandsRefuseALocalVault) {
  start();
  ASSERT_FALSE(create_vault().empty());
  // A local vault lists exactly one device and marks itself local_only.
  auto devices = invoke("devices");
  ASSERT_TRUE(devices.contains("ok")) << devices.dump();
  EXPECT_TRUE(devices["ok"]["local_only"].get<bool>());
  EXPECT_EQ(devices["ok"]["devices"].size(), 1u);

  // Each cloud command answers with an error message, whether or not the vault is unlocked.
  EXPECT_EQ(invoke("revoke_device", {{"id", "4b0c2a57-9d1e-4f6a-8c3b-2e7d5a1f9c60"}}),
            json({{"error", "本机库没有可撤销的云端设备。"}}));
  EXPECT_EQ(invoke("add_cloud_device",
                   {{"master", new_master}, {"confirm", new_master}, {"name", "平板"}}),
            json({{"error", "请先解锁已登记的云端设备，本机库不能添加云端设备。"}}));
  ASSERT_TRUE(invoke("unlock", {{"master", master}}).contains("ok"));
  EXPECT_EQ(invoke("change_cloud_password",
                   {{"current", master}, {"new", new_master}, {"confirm", new_master}}),
            json({{"error", "此入口仅更换当前云端设备，本机库请使用本机更换主密码。"}}));
  // One request was recorded before these commands ran, and the count is still 1, so no refusal
  // opened a picker.
  EXPECT_EQ(portal->requests().size(), 1u) << "no picker after a refusal";
}

}  // namespace
