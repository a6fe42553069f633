// The local vault commands through the real window: the page calls every
// command, the file pickers are answered by the portal double, the set-up
// alert is read and pressed over the accessibility bus, the copied secret is
// read from the X clipboard, and the external link reaches a handler
// registered in the test's own XDG folders.
#include "local_vault_fixture.hpp"
#include "url_recorder.hpp"

namespace {

using namespace local_vault_e2e;

TEST_F(LocalVault, EveryCommandThroughTheRealWindow) {
  start();
  EXPECT_EQ(invoke("startup"),
            ok({{"status", status(false, false, nullptr, 0)}, {"warning", nullptr}}));

  // Create, and the picker showed what the command asked.
  fs::path vault = create_vault();
  ASSERT_FALSE(vault.empty());
  EXPECT_EQ(vault.parent_path(), home.path() / "vaults");
  EXPECT_EQ(invoke("status"), ok(status(true, true, vault.string(), 0)));
  ASSERT_TRUE(portal->wait_for_requests(1, seconds(1)));
  EXPECT_EQ(portal->requests()[0],
            (e2e::ChooserRequest{"OpenFile", "", "选择新保险库的保存位置", true, false, {}, ""}));

  // Items.
  std::string id = save_login();
  EXPECT_EQ(invoke("list_entries", {{"query", "MAIL"}, {"kind", ""}}),
            ok(json::array({{{"id", id},
                             {"revision", 1},
                             {"kind", "login"},
                             {"title", "邮箱"},
                             {"url", "https://mail.example"},
                             {"username", "ann"}}})));
  EXPECT_EQ(invoke("get_entry", {{"id", id}}), ok({{"kind", "login"},
                                                   {"title", "邮箱"},
                                                   {"url", "https://mail.example"},
                                                   {"username", "ann"},
                                                   {"secret", "s3cret-Pw!"},
                                                   {"notes", ""}}));
  auto generated = invoke("generate_password", {{"length", 24}, {"symbols", true}});
  ASSERT_TRUE(generated.contains("ok")) << generated.dump();
  EXPECT_EQ(generated["ok"].get<std::string>().size(), 24u);

  // The copied secret is on the X clipboard, marked concealed; a lock empties it.
  EXPECT_EQ(invoke("copy_field", {{"id", id}, {"field", "secret"}}), ok(nullptr));
  EXPECT_EQ(clipboard(), (e2e::ToolRun{0, "s3cret-Pw!"}));
  EXPECT_NE(clipboard("TARGETS").out.find(e2e::concealed_target), std::string::npos);
  EXPECT_EQ(invoke("lock"), ok(status(true, false, vault.string(), 0)));
  EXPECT_NE(clipboard().status, 0) << "the clipboard is empty after the lock";

  EXPECT_EQ(invoke("unlock", {{"master", master}}), ok(status(true, true, vault.string(), 1)));
  EXPECT_EQ(invoke("delete_entry", {{"id", id}, {"revision", 1}}), ok(nullptr));
  EXPECT_EQ(invoke("list_entries", {{"query", ""}, {"kind", ""}}), ok(json::array()));

  // Cancelled pickers answer null; the vault stays selected, locked.
  portal->cancel();
  EXPECT_EQ(invoke("open_vault"), ok(nullptr));
  portal->cancel();
  EXPECT_EQ(invoke("open_cloud"), ok(nullptr));
  auto asked = portal->requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1],
            (e2e::ChooserRequest{"OpenFile", "", "选择密码管理器保险库目录", true, false, {}, ""}));
  EXPECT_EQ(asked[2], (e2e::ChooserRequest{"OpenFile",
                                           "",
                                           "选择已登记的云端设备包（不选初次设置或应急包）",
                                           false,
                                           false,
                                           {{"设备文件", {"*.json"}}},
                                           ""}));
  EXPECT_EQ(invoke("status"), ok(status(true, false, vault.string(), 0)));

  // The first cloud set-up: both pickers answered, then the real alert.
  std::ofstream(home.path() / "setup.json") << "{}";
  portal->choose(home.path() / "setup.json");
  portal->choose(home.path() / "devices");
  session->start_invoke("cloud", "create_cloud",
                        {{"master", master}, {"confirm", master}, {"name", "笔记本"}});
  auto alert = e2e::a11y::wait_for_alert(program_name, seconds(60));
  ASSERT_TRUE(alert) << "no alert on the accessibility bus";
  EXPECT_EQ(alert->texts,
            (std::vector<std::string>{"首次云端设置",
                                      "将先保存新设备文件，再向 " QUILLET_SERVICE_HOST
                                      " 提交一次初始化登记。\n仅用于还没有初始化的空库。已有设"
                                      "备或登记结果不明确时，请取消并打开原设备核对。"}));
  EXPECT_EQ(alert->buttons, (std::vector<std::string>{"Cancel", "OK"}));
  ASSERT_TRUE(e2e::a11y::press(program_name, "Cancel"));
  EXPECT_EQ(session->take_result("cloud", seconds(60)), ok(nullptr));
  EXPECT_TRUE(e2e::a11y::wait_for_no_alert(program_name, seconds(30)));
  EXPECT_TRUE(fs::is_empty(home.path() / "devices")) << "nothing was written";
  asked = portal->requests();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[3].title, "选择初次设置文件（只读，不选设备包）");
  EXPECT_EQ(asked[3].filters, (decltype(asked[3].filters){{"设置文件", {"*.json"}}}));
  EXPECT_EQ(asked[4].title, "选择新云端设备的保存位置");
  EXPECT_TRUE(asked[4].directory);

  // A restart with the same home finds the folder selected and locked.
  ASSERT_TRUE(quit());
  start();
  EXPECT_EQ(invoke("startup"),
            ok({{"status", status(true, false, vault.string(), 0)}, {"warning", nullptr}}));

  fs::path remembered = home.path() / ".local/share/com.orvane.passwordmanager/recent-vault.json";
  EXPECT_TRUE(fs::exists(remembered));
  EXPECT_EQ(invoke("forget_vault"), ok(status(false, false, nullptr, 0)));
  EXPECT_FALSE(fs::exists(remembered));
}

TEST_F(LocalVault, ExternalLinksReachTheRegisteredHandlerUnchanged) {
  // A handler for https in the test's own XDG folders records what it is given.
  e2e::UrlRecorder recorder(home.path());
  start();
  const std::string url = "https://callback.example/done?code=a%20b&state=%E4%B8%AD#frag";
  EXPECT_EQ(invoke("open_external", {{"url", url}}), ok(nullptr));
  EXPECT_EQ(recorder.wait_for(1, seconds(60)), std::vector<std::string>{url});
}

TEST_F(LocalVault, ClosingEmptiesTheClipboardManagerThatKeptTheCopiedSecret) {
  start();
  ASSERT_FALSE(create_vault().empty());
  std::string id = save_login();
  ASSERT_EQ(invoke("copy_field", {{"id", id}, {"field", "secret"}}), ok(nullptr));
  auto manager = e2e::ClipboardManager::take_over(home.environment(), home.path());
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ(manager->text(), "s3cret-Pw!");

  ASSERT_TRUE(quit()) << "the program ends with its window";
  EXPECT_TRUE(manager->wait_until_emptied(seconds(30)));
  EXPECT_NE(clipboard().status, 0);
}

TEST_F(LocalVault, ClosingWhileAPickerWaitsEndsTheProgram) {
  start();
  session->start_invoke("open", "open_vault");
  ASSERT_TRUE(portal->wait_for_requests(1, seconds(60)));
  // The portal holds its answer back; the window closes meanwhile.
  EXPECT_TRUE(quit()) << "the program ends with its window";
}

}  // namespace
