// A shared vault between two accounts, each on a program of its own: A
// creates the vault, invites B and saves an item; B lists and edits it; A
// makes B a reader, and after a new sign-in B's save is refused; A removes B.
// Then A exports its vault through the real question and save dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "accessibility.hpp"
#include "account_e2e_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

constexpr const char* program_name = "quillet-desktop";
constexpr const char* owner_email = "ada@example.com";
constexpr const char* member_email = "bob@example.com";

json login(const std::string& title) {
  return {{"title", title},
          {"username", "ada"},
          {"password", "hunter2"},
          {"url", "https://router.example"},
          {"notes", ""}};
}

std::vector<std::string> titles(const json& answer) {
  std::vector<std::string> out;
  for (const auto& item : answer.value("ok", json::array())) out.push_back(item["record"]["title"]);
  return out;
}

class SharedVaultOnTwoPrograms : public e2e_account::AccountOnTwoDevices {
 protected:
  void SetUp() override {
    AccountOnTwoDevices::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto joined = e2e::a11y::connect();
    ASSERT_TRUE(joined) << joined.error();
  }
};

TEST_F(SharedVaultOnTwoPrograms, OwnerAndMemberShareThenTheMemberLosesAccess) {
  auto& a = start();
  register_account(a, owner_email);
  auto& b = start_second();
  const json b_registered = register_account(b, member_email);
  const std::string b_secret_key = b_registered.value("secret_key", "");

  const json created = a.invoke("account_vault_create", {{"name", " Family "}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string vault = created["ok"]["vault_id"];
  EXPECT_EQ(a.invoke("account_vault_invite",
                     {{"vaultId", vault}, {"email", "Bob@Example.com"}, {"access", "write"}}),
            json({{"ok", member_email}}));
  const json saved = a.invoke("account_shared_save",
                              {{"vaultId", vault}, {"id", nullptr}, {"record", login("Router")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string item = saved["ok"];

  // B lists and edits; A sees the edit.
  EXPECT_EQ(titles(b.invoke("account_shared_items", {{"vaultId", vault}})),
            std::vector<std::string>{"Router"});
  EXPECT_EQ(b.invoke("account_shared_save",
                     {{"vaultId", vault}, {"id", item}, {"record", login("Router (B)")}}),
            json({{"ok", item}}));
  EXPECT_EQ(a.invoke("account_shared_sync", {{"vaultId", vault}})["ok"]["pulled"], 1);
  EXPECT_EQ(titles(a.invoke("account_shared_items", {{"vaultId", vault}})),
            std::vector<std::string>{"Router (B)"});

  // A makes B a reader: B keeps its access until it signs in again.
  const json detail = a.invoke("account_vault_detail", {{"vaultId", vault}});
  ASSERT_EQ(detail["ok"]["members"].size(), 2u) << detail.dump();
  const std::string b_account = detail["ok"]["members"][1]["account_id"];
  EXPECT_EQ(a.invoke("account_vault_set_access",
                     {{"vaultId", vault}, {"accountId", b_account}, {"access", "read"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(b.invoke("account_lock")["ok"]["signed_in"], false);
  const json signed_in = b.invoke(
      "account_login",
      {{"email", member_email}, {"master", e2e_account::master}, {"secretKey", b_secret_key}});
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  EXPECT_EQ(b.invoke("account_shared_save",
                     {{"vaultId", vault}, {"id", item}, {"record", login("Router (B2)")}}),
            json({{"error", "你在这个共享库里只有只读权限。"}}));

  // A removes B: A's items still open, B no longer has the vault.
  EXPECT_EQ(a.invoke("account_vault_remove_member", {{"vaultId", vault}, {"accountId", b_account}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(titles(a.invoke("account_shared_items", {{"vaultId", vault}})),
            std::vector<std::string>{"Router (B)"});
  // B's program keeps what it opened until it locks, but the service
  // answers it no more.
  EXPECT_EQ(b.invoke("account_vaults")["ok"].size(), 1u);
  EXPECT_EQ(b.invoke("account_shared_sync", {{"vaultId", vault}}),
            json({{"error", "vault_not_found"}}));
}

TEST_F(SharedVaultOnTwoPrograms, AnExportThroughTheRealDialogsIsPrivate) {
  auto& a = start();
  register_account(a, owner_email);
  ASSERT_TRUE(
      a.invoke("account_save", {{"id", nullptr}, {"record", login("Router")}}).contains("ok"));

  const fs::path out = home.path() / "export.csv";
  portal->choose(out);
  a.start_invoke("export", "account_transfer", {{"operation", "export"}, {"format", "csv"}});
  auto question = e2e::a11y::wait_for_alert(program_name, seconds(60));
  ASSERT_TRUE(question) << "no question on the accessibility bus";
  EXPECT_EQ(question->texts,
            (std::vector<std::string>{"导出明文文件",
                                      "CSV 文件包含全部账号、密码和验证码密钥的明文。只保存到你控制"
                                      "的位置，迁移完成后删除。是否继续？"}));
  EXPECT_EQ(question->buttons, (std::vector<std::string>{"No", "Yes"}));
  ASSERT_TRUE(e2e::a11y::press(program_name, "Yes"));
  EXPECT_EQ(a.take_result("export", seconds(60)), json({{"ok", {{"count", 1}}}}));

  ASSERT_EQ(portal->requests().size(), 1u);
  EXPECT_EQ(portal->requests()[0].method, "SaveFile");
  EXPECT_EQ(portal->requests()[0].title, "保存 CSV 明文导出");
  EXPECT_EQ(portal->requests()[0].current_name, "Quillet-导出.csv");
  EXPECT_EQ(portal->requests()[0].filters,
            (decltype(portal->requests()[0].filters){{"CSV", {"*.csv"}}}));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(e2e_account::read_file(out).find("hunter2"), std::string::npos);
}

}  // namespace
