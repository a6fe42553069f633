// Shared vaults on the account page, as their owner and as a reader meet
// them: the owner creates one, invites a second account, saves an item in
// it and makes the member a reader; the member, signed in on the same
// program, sees the vault read-only.
#include <gtest/gtest.h>

#include <string>

#include "account_page_fixture.hpp"
#include "account_signup.hpp"

namespace {

using namespace account_page_e2e;

constexpr const char* member_email = "bob@example.com";

class SharedVaultPage : public AccountPage {
 protected:
  // The member's account, registered on this program through its commands
  // and signed out again, so that the owner can invite it; its Secret Key.
  std::string register_member() {
    const json registered = e2e::sign_up(*session, service, member_email, account_master, "B");
    EXPECT_TRUE(registered.contains("secret_key")) << registered.dump();
    EXPECT_EQ(invoke("account_logout"), json({{"ok", nullptr}}));
    return registered.value("secret_key", "");
  }
  json nav_lines() {
    return js(
        "return [...document.querySelectorAll('#vault-nav .vault-row')].map((r) => "
        "r.textContent);");
  }
  json member_lines() {
    return js(
        "return [...document.querySelectorAll('#vault-member-rows .device-text')].map((r) => "
        "r.textContent);");
  }
};

TEST_F(SharedVaultPage, TheOwnerSharesAnItemAndAReaderSeesItReadOnly) {
  start();
  ASSERT_TRUE(wait_visible("acct-form-login"));
  const std::string member_key = register_member();
  ASSERT_FALSE(member_key.empty());
  register_and_enter();

  // A new shared vault, shown at once.
  ASSERT_TRUE(wait_visible("vault-create-btn"));
  ASSERT_TRUE(session->click("#vault-create-btn"));
  ASSERT_TRUE(wait_visible("vault-create-dialog"));
  expect_names("new shared vault");
  ASSERT_TRUE(session->type("#vault-create-name", "  研发组 "));
  ASSERT_TRUE(session->click("#vault-create-form button[type=submit]"));
  ASSERT_TRUE(banner("共享库「研发组」已创建，去「成员」邀请同事。"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(text("crumb-root"), "研发组");
  EXPECT_TRUE(
      session->wait_for("return [...document.querySelectorAll('#vault-nav .vault-row')].map((r) => "
                        "r.textContent).join('|') === '个人库|研发组1 人';",
                        seconds(30)))
      << nav_lines();
  EXPECT_TRUE(visible("acct-empty"));

  // The owner invites the member, who can write at first.
  ASSERT_TRUE(session->click("#vault-members-btn"));
  ASSERT_TRUE(wait_visible("vault-members-dialog"));
  EXPECT_EQ(text("vault-members-title"), "研发组 · 成员");
  EXPECT_EQ(member_lines(), json({"ann@example.com（我）所有者"}));
  EXPECT_FALSE(visible("vault-leave"));
  expect_names("members, owner");
  ASSERT_TRUE(session->type("#vault-invite-email", "Bob@Example.com"));
  ASSERT_TRUE(session->click("#vault-invite-form button[type=submit]"));
  ASSERT_TRUE(banner("已邀请 bob@example.com。"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(member_lines(), json({"ann@example.com（我）所有者", "bob@example.com可编辑"}));
  expect_names("members with an invited member");
  ASSERT_TRUE(session->click("#vault-members-dialog .dialog-close"));

  // An item saved in the shared vault lands in that vault on the service.
  add_item("login", "Router",
           {{"url", "https://router.example"}, {"username", "admin"}, {"password", "router-pass"}});
  const auto vaults = invoke("account_vaults")["ok"];
  std::string vault_id;
  for (const auto& v : vaults) {
    if (v["kind"] == "shared") vault_id = v["vault_id"];
  }
  ASSERT_FALSE(vault_id.empty()) << vaults.dump();
  EXPECT_EQ(service.items(vault_id).size(), 1u);
  EXPECT_EQ(invoke("account_items")["ok"], json::array()) << "the personal vault holds nothing";

  // The owner makes the member a reader.
  ASSERT_TRUE(session->click("#vault-members-btn"));
  ASSERT_TRUE(wait_visible("vault-members-dialog"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("return !!document.querySelector('#vault-member-rows select').closest('.cselect');"),
            true)
      << "built after the start, still the page's own select";
  ASSERT_TRUE(choose("#vault-member-rows select", "只读"));
  ASSERT_TRUE(banner("权限已更新。"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(session->click("#vault-members-dialog .dialog-close"));

  // The owner signs out; the member signs in with the Secret Key typed.
  ASSERT_TRUE(session->click("#acct-logout-btn"));
  ASSERT_TRUE(wait_visible("confirm-dialog"));
  ASSERT_TRUE(session->click("#confirm-yes"));
  ASSERT_TRUE(banner("已退出账号，本机 Secret Key 已清除。"));
  ASSERT_TRUE(wait_visible("acct-form-login"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(session->type("#acct-login-email", member_email));
  ASSERT_TRUE(session->type("#acct-login-master", account_master));
  ASSERT_TRUE(session->type("#acct-login-key", member_key));
  ASSERT_TRUE(session->click("#acct-login-submit"));
  ASSERT_TRUE(banner("已登录，保险库已同步。"));
  ASSERT_TRUE(wait_visible("account-workspace"));
  ASSERT_TRUE(idle());

  // The reader's view: the vault marked read-only, no new item, the item's
  // form without save, delete or generator.
  ASSERT_TRUE(session->wait_for(
      "return [...document.querySelectorAll('#vault-nav .vault-row')].some((r) => "
      "r.textContent === '研发组2 人 · 只读');",
      seconds(30)))
      << nav_lines();
  ASSERT_TRUE(click_text("#vault-nav .vault-row span", "研发组"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(text("crumb-root"), "研发组");
  EXPECT_FALSE(visible("acct-new"));
  ASSERT_TRUE(click_text("#acct-rows .row-title", "Router"));
  ASSERT_TRUE(wait_visible("acct-form"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("return document.getElementById('acct-field-username').value;"), "admin");
  EXPECT_EQ(js("return document.getElementById('acct-f-title').readOnly;"), true);
  EXPECT_EQ(js("return [...document.querySelectorAll('#acct-f-fields input, #acct-f-fields "
               "textarea')].every((f) => f.readOnly);"),
            true);
  EXPECT_EQ(js("return document.getElementById('acct-save').disabled;"), true);
  EXPECT_FALSE(visible("acct-delete"));
  EXPECT_EQ(js("return [...document.querySelectorAll('#acct-f-fields button')].filter((b) => "
               "b.getClientRects().length > 0 && b.textContent === '生成').length;"),
            0);
  expect_names("a read-only shared item");

  // The member may only leave.
  ASSERT_TRUE(session->click("#vault-members-btn"));
  ASSERT_TRUE(wait_visible("vault-members-dialog"));
  EXPECT_EQ(member_lines(), json({"ann@example.com所有者", "bob@example.com（我）只读"}));
  EXPECT_TRUE(visible("vault-leave"));
  EXPECT_FALSE(visible("vault-invite-form"));
  EXPECT_FALSE(visible("vault-delete"));
  EXPECT_EQ(js("return document.querySelectorAll('#vault-member-rows select').length;"), 0);
  expect_names("members, reader");
  e2e::expect_banners_are_sentences(*session, "shared vault screens");
}

}  // namespace
