// The account face as a user meets it, against the account service double and
// a keyring of the test's own: registration with the code the double mailed,
// the Secret Key kept in the keyring and the device record in page storage,
// lock by button and by a real Ctrl+L, a restart that shows the unlock screen,
// sign-out that clears both, a sign-in with the Secret Key typed, the stored
// key hiding its field until "更换", and the preferences as stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_page_fixture.hpp"
#include "url_recorder.hpp"

namespace {

using namespace account_page_e2e;

TEST_F(AccountPage, RegisterLockRestartSignOutAndSignInAgain) {
  start();
  ASSERT_TRUE(wait_visible("acct-form-login"));
  EXPECT_EQ(text("acct-auth-title"), "登录");
  EXPECT_TRUE(visible("account-register-open")) << "no device is registered";
  expect_names("sign-in");

  register_and_enter();

  // The Secret Key went to the keyring, the device record to page storage;
  // the registration forgot what it kept.
  EXPECT_EQ(stored_key(), json(secret_key));
  EXPECT_EQ(device_record(), json(std::string(R"({"email":"ann@example.com"})")));
  EXPECT_EQ(text("acct-reg-secret"), "");
  EXPECT_EQ(text("source-state"), std::string("账号保险库 · ") + email);
  EXPECT_FALSE(visible("account-register-open"));

  // Lock by button: the unlock screen, nothing secret left.
  ASSERT_TRUE(session->click("#acct-lock-btn"));
  ASSERT_TRUE(banner("账号已锁定。"));
  ASSERT_TRUE(wait_visible("acct-unlock-box"));
  EXPECT_EQ(text("acct-unlock-email"), email);
  EXPECT_EQ(text("footnote-reason"), "已手动锁定");
  expect_no_secrets("after the lock button");
  expect_names("unlock");
  unlock_with_password();

  // A real Ctrl+L goes through the menu's accelerator.
  ASSERT_TRUE(press_ctrl_l());
  ASSERT_TRUE(banner("账号已锁定。"));
  ASSERT_TRUE(wait_visible("acct-unlock-box"));
  expect_no_secrets("after Ctrl+L");

  // A restart: the registered device opens on the unlock screen.
  ASSERT_TRUE(quit());
  start();
  ASSERT_TRUE(wait_visible("acct-unlock-box"));
  EXPECT_EQ(text("acct-unlock-email"), email);
  EXPECT_FALSE(visible("account-register-open"));
  unlock_with_password();

  // Sign-out asks, then clears the keyring entry and the device record.
  ASSERT_TRUE(session->click("#acct-logout-btn"));
  ASSERT_TRUE(wait_visible("confirm-dialog"));
  EXPECT_EQ(text("confirm-message"),
            "退出账号？本机的同步日志将被删除（服务器与其它设备不受影响）。");
  expect_names("sign-out question");
  ASSERT_TRUE(session->click("#confirm-yes"));
  ASSERT_TRUE(banner("已退出账号，本机 Secret Key 已清除。"));
  ASSERT_TRUE(wait_visible("acct-form-login"));
  EXPECT_EQ(stored_key(), json(nullptr));
  EXPECT_EQ(device_record(), json(nullptr));
  EXPECT_TRUE(visible("account-register-open"));
  expect_no_secrets("after sign-out");

  // As on a new device: the Secret Key is asked for and then remembered.
  ASSERT_TRUE(idle());
  ASSERT_TRUE(session->type("#acct-login-email", email));
  EXPECT_TRUE(visible("acct-login-key"));
  ASSERT_TRUE(session->type("#acct-login-master", account_master));
  ASSERT_TRUE(session->click("#acct-login-submit"));
  ASSERT_TRUE(banner("请输入 Secret Key（新设备首次登录需要，可在应急包里找到）。"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(session->type("#acct-login-key", secret_key));
  ASSERT_TRUE(session->click("#acct-login-submit"));
  ASSERT_TRUE(banner("已登录，保险库已同步。"));
  ASSERT_TRUE(wait_visible("account-workspace"));
  EXPECT_EQ(stored_key(), json(secret_key));
  ASSERT_TRUE(idle());

  // "切换账户" from the lock screen: the known e-mail hides its Secret Key
  // field until "更换".
  ASSERT_TRUE(session->click("#acct-lock-btn"));
  ASSERT_TRUE(wait_visible("acct-unlock-box"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(session->click("#acct-unlock-switch"));
  ASSERT_TRUE(wait_visible("acct-form-login"));
  EXPECT_EQ(js("return document.getElementById('acct-login-email').value;"), email);
  EXPECT_FALSE(visible("acct-login-key"));
  EXPECT_TRUE(visible("acct-login-known"));
  ASSERT_TRUE(session->click("#acct-login-change"));
  EXPECT_TRUE(visible("acct-login-key"));
  EXPECT_EQ(js("return document.activeElement.id;"), "acct-login-key");
  expect_no_secrets("on the sign-in view");
}

TEST_F(AccountPage, ItemsOfEachKindCodesSyncDevicesResetAndPasswordChange) {
  start();
  ASSERT_TRUE(wait_visible("acct-form-login"));
  register_and_enter();
  EXPECT_TRUE(visible("acct-empty"));

  // A blank title and blank required fields name each field.
  ASSERT_TRUE(session->click("#acct-new"));
  ASSERT_TRUE(wait_visible("acct-form"));
  ASSERT_TRUE(idle());
  js("const k = document.getElementById('acct-f-kind'); k.value = 'bank_card'; "
     "k.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  ASSERT_TRUE(session->click("#acct-save"));
  ASSERT_TRUE(banner("名称不能为空。"));
  EXPECT_EQ(text("acct-err-bank_name"), "银行不能为空。");
  EXPECT_EQ(text("acct-err-card_number"), "卡号不能为空。");
  ASSERT_TRUE(idle());
  ASSERT_TRUE(session->click("#acct-cancel"));

  // One item of each kind the form offers; three logins of one site group.
  add_item("credit_card", "Travel card", {{"card_number", "4111111111111234"}, {"holder", "Ann"}});
  add_item("bank_card", "Salary", {{"bank_name", "招商银行"}, {"card_number", "6225880012345678"}});
  add_item("api_key", "OpenAI", {{"service", "OpenAI"}, {"key", "sk-test"}});
  add_item("server", "db", {{"host", "db.example"}, {"port", "22"}, {"username", "root"}});
  add_item("secure_note", "Note", {{"body", "remember the milk"}});
  for (const char* user : {"ann", "bob", "carol"}) {
    add_item("login", "Mail",
             {{"url", "https://mail.example"},
              {"username", user},
              {"password", "pw-of-" + std::string(user)}});
  }
  add_item("login", "Bank",
           {{"url", "https://bank.example"}, {"username", "ann"}, {"totp", "JBSWY3DPEHPK3PXP"}});
  EXPECT_EQ(text("acct-count"), "· 显示 9 / 9");
  EXPECT_EQ(js("return [...document.querySelectorAll('#acct-rows .row-sub')].map((e) => "
               "e.textContent);"),
            json({"ann · https://bank.example", "root@db.example:22", "3 个账号 · mail.example",
                  "remember the milk", "OpenAI", "招商银行 · ****5678", "Ann · ****1234"}))
      << "sorted by title, the three Mail logins as one closed group";

  // The open login shows its one-time code in two groups of three.
  ASSERT_TRUE(
      session->wait_for("const c = document.querySelector('.totp-code'); return !!c && /^\\d{3} "
                        "\\d{3}$/.test(c.textContent);",
                        seconds(30)));
  expect_names("item form");
  ASSERT_TRUE(session->click(".totp-code"));
  ASSERT_TRUE(banner("验证码已复制，30 秒后自动清理。"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(session->click("#acct-f-fields .acct-field[data-key=username] button"));
  ASSERT_TRUE(banner("已复制，30 秒后自动清理；你后来复制的其他内容会保留。"));
  ASSERT_TRUE(idle());

  // Sync without conflicts.
  ASSERT_TRUE(session->click("#acct-sync"));
  ASSERT_TRUE(banner("同步完成：推送 0，拉取 0，冲突 0。"));
  ASSERT_TRUE(idle());

  // Devices: the one device, not revocable by a button it does not have.
  ASSERT_TRUE(session->click("#acct-devices-btn"));
  ASSERT_TRUE(wait_visible("acct-devices-dialog"));
  EXPECT_EQ(js("return document.querySelectorAll('#acct-device-rows .device-row').length;"), 1);
  EXPECT_EQ(js("return document.querySelector('#acct-device-rows strong').textContent;"),
            "我的电脑");
  expect_names("devices");
  ASSERT_TRUE(session->click("#acct-devices-dialog .dialog-close"));
  ASSERT_TRUE(idle());

  // Reset through account security.
  ASSERT_TRUE(session->click("#acct-security-btn"));
  ASSERT_TRUE(wait_visible("acct-security-dialog"));
  EXPECT_EQ(text("acct-security-email"), std::string("当前账号：") + email);
  expect_names("security");
  ASSERT_TRUE(session->click("#sec-reset"));
  ASSERT_TRUE(wait_visible("acct-reset-dialog"));
  expect_names("reset");
  ASSERT_TRUE(session->type("#acct-reset-email", email));
  ASSERT_TRUE(session->click("#acct-reset-form button[type=submit]"));
  ASSERT_TRUE(session->wait_for(
      "return window.e2eBanners.some((t) => t.startsWith('保险库已清空（'));", seconds(60)));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(visible("acct-empty"));

  // A password change ends every session: the lock screens, nothing kept.
  ASSERT_TRUE(session->click("#acct-security-btn"));
  ASSERT_TRUE(session->click("#sec-password"));
  ASSERT_TRUE(wait_visible("acct-password-dialog"));
  expect_names("password change");
  const std::string next_master = "a brand new master password";
  ASSERT_TRUE(session->type("#acct-pw-old", account_master));
  ASSERT_TRUE(session->type("#acct-pw-key", secret_key));
  ASSERT_TRUE(session->type("#acct-pw-new", next_master));
  ASSERT_TRUE(session->type("#acct-pw-confirm", next_master));
  ASSERT_TRUE(session->click("#acct-password-form button[type=submit]"));
  ASSERT_TRUE(banner("主密码已更换，全部会话已失效，请用新主密码重新登录。"));
  ASSERT_TRUE(wait_visible("acct-unlock-box"));
  expect_no_secrets("after the password change");
  EXPECT_EQ(js("return document.getElementById('acct-pw-new').value;"), "");
}

// Links that cannot go on show their notice and open no callback.
TEST_F(AccountPage, LinksThatCannotGoOnOpenNothing) {
  e2e::UrlRecorder recorder(home.path());
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // Cold start, not signed in, no device registered.
  start(
      {"quillet://authorize?client_id=app.one&redirect_uri=com.example.ai%3A%2F%2Fcb&state=s1&"
       "approval_key=" +
       key});
  ASSERT_TRUE(banner("请先登录 Quillet 账号"));
  EXPECT_TRUE(visible("acct-form-login"));

  // A callback to a plain http host is refused before anything else.
  hand_over(
      "quillet://authorize?client_id=app.one&redirect_uri=http%3A%2F%2Fevil.example%2Fcb&"
      "state=s&approval_key=" +
      key);
  ASSERT_TRUE(banner("授权链接的回调地址不合法，没有打开。"));
  // A good address but a short approval key: the client hears nothing either.
  hand_over(
      "quillet://authorize?client_id=app.one&redirect_uri=com.example.ai%3A%2F%2Fcb&state=s&"
      "approval_key=" +
      key.substr(1));
  ASSERT_TRUE(banner("授权链接的审批钥不合法。"));
  hand_over(
      "quillet://request?client_id=app.one&redirect_uri=https%3A%2F%2Fa.example%2Fcb&state=s&"
      "id=123");
  ASSERT_TRUE(banner("链接缺少请求编号。"));
  EXPECT_EQ(invoke("account_status")["ok"]["signed_in"], false);
  EXPECT_EQ(recorder.opened(), std::vector<std::string>{});
}

TEST_F(AccountPage, PreferencesShowTheStoredSettingsAndAChangeKeepsTheOther) {
  auto& s = start();
  ASSERT_TRUE(s.click("#prefs-open"));
  ASSERT_TRUE(wait_visible("prefs-dialog"));
  EXPECT_EQ(js("return document.getElementById('browser-policy').value;"), "strict");
  EXPECT_EQ(js("return document.querySelector('#prefs-dialog .cselect-btn').textContent;"),
            "严格 · 每次确认");
  EXPECT_EQ(js("return document.getElementById('browser-manual').checked;"), true);
  expect_names("preferences");
  EXPECT_TRUE(visible("browser-query")) << "manual start shows the manual query";
  // No biometry here: the box cannot be ticked.
  EXPECT_EQ(js("return document.getElementById('bio-unlock').disabled;"), true);

  ASSERT_TRUE(s.click("#browser-manual"));
  ASSERT_TRUE(banner("浏览器设置已保存。"));
  const auto settings = invoke("browser_settings_get");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_EQ(settings["ok"]["fill_level"], "strict");
  EXPECT_EQ(settings["ok"]["manual_start"], false);
  EXPECT_FALSE(visible("browser-query"));
}

}  // namespace
