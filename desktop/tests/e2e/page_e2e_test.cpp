// The window's page as a user meets it: the account face at start, the local
// vault created through the folder picker, items written, drafted, copied,
// generated and deleted by clicks and typing, every lock path leaving no
// secret in the document, the keyboard, accessible names, and the layout at
// the smallest window. Each screen's picture goes to the build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "accessible_names.hpp"
#include "local_vault_fixture.hpp"
#include "page_banners.hpp"

namespace {

using namespace local_vault_e2e;

constexpr const char* secret = "Unique-Secret-4711";
constexpr const char* notes = "Private notes 9051";

class Page : public LocalVault {
 protected:
  void SetUp() override {
    LocalVault::SetUp();
    fs::create_directories(shots);
    // The page is the subject here, not the browser link (its own end-to-end
    // test covers it): the link services wait for a manual start.
    const auto data = home.path() / ".local" / "share" / "com.orvane.passwordmanager";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    const auto settings = data / "browser-settings.json";
    std::ofstream(settings)
        << R"({"version":1,"fill_level":"balanced","manual_start":true,"per_origin":{}})";
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
  }

  e2e::Session& start() {
    LocalVault::start();
    // Every text the banner shows, kept for `expect_known_banners`.
    e2e::record_banners(*session);
    return *session;
  }
  // Every banner seen was a sentence of the page or the engine: never a code,
  // an English shell message or "undefined".
  void expect_known_banners() {
    static const std::set<std::string> known = {
        "本机保险库已创建。请备份完整目录，并妥善保管主密码。",
        "条目已加密保存。",
        "已放弃未保存的修改。",
        "请先保存条目，再复制已保存的内容。",
        "已复制，30 秒后自动清理；你后来复制的其他内容会保留。",
        "条目已删除。",
        "保险库已锁定。",
        "解锁失败，请核对主密码和保险库。",
        "已忘记最近目录，保险库文件保留。",
        "首次云端设置已取消。",
        "密文备份已保存，共 1 条。",
        "恢复已完成，共 1 条。",
        "操作已取消，保险库未修改。",
    };
    const std::string changed = "主密码已更换，请用新密码解锁核对。新设备文件：";
    for (const auto& seen : js("return window.e2eBanners;")) {
      const auto text = seen.get<std::string>();
      EXPECT_TRUE(known.contains(text) || text.starts_with(changed)) << "banner: " << text;
    }
  }
  json js(const std::string& script) { return session->run(script); }
  bool visible(const std::string& id) {
    return js("const e = document.getElementById('" + id +
              "'); return !!e && e.getClientRects().length > 0;") == json(true);
  }
  std::string text(const std::string& id) {
    auto t = js("return document.getElementById('" + id + "').textContent;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // Waits for the banner to show `sentence`.
  bool banner(const std::string& sentence) {
    return session->wait_for(
        "const m = document.getElementById('message'); return !m.hidden && "
        "m.textContent === " +
            json(sentence).dump() + ";",
        seconds(30));
  }
  bool wait_visible(const std::string& id) {
    return session->wait_for(
        "const e = document.getElementById('" + id + "'); return e.getClientRects().length > 0;",
        seconds(30));
  }
  bool idle() {
    return session->wait_for("return !document.querySelector('button[data-busy-off]');",
                             seconds(30));
  }
  void shot(const std::string& name) { session->screenshot(shots / (name + ".png")); }
  // Neither the markup nor any field's value holds what was typed in secret,
  // and the ten master-password fields are empty.
  void expect_no_plaintext(const std::string& where) {
    auto result = session->run(R"JS(
      const fields = [...document.querySelectorAll('input, textarea')].map((f) => f.value);
      const all = document.documentElement.outerHTML + '\n' + fields.join('\n');
      const masters = ['create-master', 'create-confirm', 'unlock-master', 'cloud-master',
          'cloud-confirm', 'password-current', 'password-new', 'password-confirm',
          'add-device-master', 'add-device-confirm'].filter((id) => document.getElementById(id).value !== '');
      return { leaked: arguments[0].filter((t) => all.includes(t)), masters };
    )JS",
                               json::array({json::array({master, secret, notes})}));
    EXPECT_EQ(result["leaked"], json::array()) << where;
    EXPECT_EQ(result["masters"], json::array()) << where;
  }
  // Every visible field, select button and icon button has an accessible
  // name; every open dialog is a dialog named by its title.
  void expect_labels(const std::string& where) { e2e::expect_accessible_names(*session, where); }
  // "本机保险库", then a vault created from the welcome view; unlocked.
  void create_through_welcome() {
    ASSERT_TRUE(enter_local());
    ASSERT_TRUE(wait_visible("welcome"));
    portal->choose(home.path() / "vaults");
    ASSERT_TRUE(session->type("#create-master", master));
    ASSERT_TRUE(session->type("#create-confirm", master));
    ASSERT_TRUE(session->click("#create-form button[type=submit]"));
    ASSERT_TRUE(wait_visible("workspace"));
    ASSERT_TRUE(idle());
  }
  // An item typed but not saved, so the fields hold text the lock must wipe.
  void type_draft() {
    ASSERT_TRUE(session->click("#new"));
    ASSERT_TRUE(wait_visible("entry-form"));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(session->type("#secret", secret));
    ASSERT_TRUE(session->type("#notes", notes));
  }
  bool locked_screen() {
    return wait_visible("unlock-view") && text("unlock-title") == "保险库已锁定";
  }
  void unlock() {
    ASSERT_TRUE(session->type("#unlock-master", master));
    ASSERT_TRUE(session->click("#unlock-form button[type=submit]"));
    ASSERT_TRUE(wait_visible("workspace"));
    ASSERT_TRUE(idle());
  }
  bool enter_local() {
    js("document.getElementById('legacy-toggle').hidden = false; return true;");
    return session->click("#legacy-toggle") && session->click("#legacy-enter");
  }
  void add_item(const std::string& title, const std::string& user) {
    ASSERT_TRUE(session->click("#new"));
    ASSERT_TRUE(wait_visible("entry-form"));
    ASSERT_TRUE(session->type("#title", title));
    ASSERT_TRUE(session->type("#username", user));
    ASSERT_TRUE(session->type("#secret", secret));
    ASSERT_TRUE(session->type("#notes", notes));
    ASSERT_TRUE(session->click("#save"));
    ASSERT_TRUE(banner("条目已加密保存。"));
    ASSERT_TRUE(idle());
  }

  fs::path shots = QUILLET_SCREENSHOT_DIR;
};

TEST_F(Page, ALocalVaultFromWelcomeToLock) {
  auto& s = start();
  // The account face; the local toggle stays hidden.
  EXPECT_TRUE(visible("account-auth"));
  EXPECT_FALSE(visible("legacy-toggle"));
  EXPECT_EQ(text("app-version"), "v0.2.2");
  EXPECT_EQ(js("return document.getElementById('prefs-version').textContent;"), "v0.2.2");
  EXPECT_EQ(text("prefs-open"), "偏好设置 (Ctrl+,)");
  EXPECT_FALSE(visible("enclave-chip")) << "no Secure Enclave off macOS";
  shot("start");
  expect_labels("start");

  // "本机保险库" with nothing remembered: the welcome view creates one.
  ASSERT_TRUE(enter_local());
  ASSERT_TRUE(wait_visible("welcome"));
  EXPECT_EQ(text("page-title"), "Quillet");
  shot("welcome");
  expect_labels("welcome");
  portal->choose(home.path() / "vaults");
  ASSERT_TRUE(s.type("#create-master", master));
  ASSERT_TRUE(s.type("#create-confirm", master));
  ASSERT_TRUE(s.click("#create-form button[type=submit]"));
  ASSERT_TRUE(banner("本机保险库已创建。请备份完整目录，并妥善保管主密码。"));
  ASSERT_TRUE(wait_visible("workspace"));
  EXPECT_TRUE(visible("list-empty"));
  EXPECT_EQ(text("lock-pill-text"), "已解锁");

  add_item("邮箱", "ann");
  add_item("服务器", "root");
  EXPECT_EQ(
      js("return [...document.querySelectorAll('#rows .row-title')].map((e) => e.textContent);"),
      json({"服务器", "邮箱"}));
  EXPECT_EQ(text("total"), "2");
  shot("workspace");
  expect_labels("workspace");

  // A draft, then another row: "继续编辑" keeps the edits and the row closed.
  ASSERT_TRUE(s.click("#rows .row:nth-child(2)"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('detail-title').textContent === '邮箱';"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.type("#title", "（改）"));
  EXPECT_EQ(text("dirty-label"), "未保存");
  ASSERT_TRUE(s.click("#rows .row:nth-child(1)"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('draft-dialog').open;"));
  shot("draft");
  expect_labels("draft");
  ASSERT_TRUE(s.click("#draft-keep"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("return document.getElementById('title').value;"), "邮箱（改）");
  EXPECT_EQ(text("detail-title"), "邮箱");

  // Copy with unsaved edits copies nothing; after saving, the secret is copied.
  ASSERT_TRUE(s.click("#copy-secret"));
  ASSERT_TRUE(banner("请先保存条目，再复制已保存的内容。"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#save"));
  ASSERT_TRUE(banner("条目已加密保存。"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#copy-secret"));
  ASSERT_TRUE(banner("已复制，30 秒后自动清理；你后来复制的其他内容会保留。"));
  EXPECT_EQ(
      e2e::run_tool({"xclip", "-o", "-selection", "clipboard"}, home.environment(), home.path()),
      (e2e::ToolRun{0, secret}));
  ASSERT_TRUE(idle());

  // Generate: 24 characters by default, hidden, and the form marked unsaved.
  ASSERT_TRUE(s.click("#generate"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('secret').value.length === 24;"));
  EXPECT_EQ(js("return document.getElementById('secret').type;"), "password");
  EXPECT_EQ(text("dirty-label"), "未保存");
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#cancel"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('draft-dialog').open;"));
  ASSERT_TRUE(s.click("#draft-discard"));
  ASSERT_TRUE(banner("已放弃未保存的修改。"));
  ASSERT_TRUE(idle());

  // Delete through the confirmation.
  ASSERT_TRUE(s.click("#rows .row:nth-child(1)"));
  ASSERT_TRUE(
      s.wait_for("return document.getElementById('detail-title').textContent === '服务器';"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#delete"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('confirm-dialog').open;"));
  EXPECT_EQ(text("confirm-message"), "确定删除这个条目？删除后不能撤销。");
  shot("confirm");
  ASSERT_TRUE(s.click("#confirm-yes"));
  ASSERT_TRUE(banner("条目已删除。"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(text("total"), "1");

  // A kind a local vault cannot hold.
  ASSERT_TRUE(s.click(".kind-nav [data-kind=credit_card]"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('page-title').textContent === '信用卡';"));
  EXPECT_TRUE(visible("list-empty"));
  EXPECT_EQ(js("return document.querySelector('#list-empty p').textContent;"), "没有匹配的条目");
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click(".kind-nav [data-kind='']"));
  ASSERT_TRUE(idle());

  // The sidebar lock: the lock screen with its texts and the focus in the field.
  ASSERT_TRUE(s.click("#rows .row"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#lock"));
  ASSERT_TRUE(banner("保险库已锁定。"));
  ASSERT_TRUE(wait_visible("unlock-view"));
  EXPECT_EQ(text("unlock-title"), "保险库已锁定");
  EXPECT_EQ(text("forget"), "忘记此目录");
  EXPECT_EQ(text("page-title"), "保险库已锁定");
  EXPECT_EQ(text("footnote-reason"), "已手动锁定");
  EXPECT_EQ(js("return document.activeElement.id;"), "unlock-master");
  expect_no_plaintext("after the sidebar lock");
  shot("unlock");
  expect_labels("unlock");

  // Tab order on the lock screen.
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.keys({"\uE004"}));
    order.push_back(js("return document.activeElement.id || document.activeElement.textContent;"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"unlock-reveal", "解锁", "forget"}));

  // A wrong password shows the engine's sentence; the right one lists the rows.
  ASSERT_TRUE(s.type("#unlock-master", "not the password at all"));
  ASSERT_TRUE(s.click("#unlock-form button[type=submit]"));
  ASSERT_TRUE(banner("解锁失败，请核对主密码和保险库。"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.type("#unlock-master", master));
  ASSERT_TRUE(s.keys({"\uE007"}));
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('#rows .row').length === 1;"));
  ASSERT_TRUE(idle());

  // Keyboard: Ctrl+N opens a new item, Ctrl+K focuses the search.
  ASSERT_TRUE(s.keys({"\uE009", "n"}));
  ASSERT_TRUE(
      s.wait_for("return document.getElementById('detail-title').textContent === '新建条目';"));
  EXPECT_EQ(js("return document.activeElement.id;"), "title");
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.keys({"\uE009", "k"}));
  EXPECT_EQ(js("return document.activeElement.id;"), "search");

  // "忘记此目录" after unlocking leaves nothing behind either.
  ASSERT_TRUE(s.click("#rows .row"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#lock"));
  ASSERT_TRUE(wait_visible("unlock-view"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#forget"));
  ASSERT_TRUE(banner("已忘记最近目录，保险库文件保留。"));
  ASSERT_TRUE(wait_visible("welcome"));
  expect_no_plaintext("after forgetting");
  expect_known_banners();
}

TEST_F(Page, EveryLockPathLeavesNoSecretBehind) {
  auto& s = start();
  create_through_welcome();

  // A real Ctrl+L: the menu's accelerator takes it, and the vault locks once.
  type_draft();
  auto window = e2e::run_tool({"xdotool", "search", "--sync", "--name", "密码管理器"},
                              home.environment(), home.path());
  ASSERT_EQ(window.status, 0);
  std::string id = window.out.substr(0, window.out.find('\n'));
  ASSERT_EQ(
      e2e::run_tool({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "ctrl+l"},
                    home.environment(), home.path())
          .status,
      0);
  ASSERT_TRUE(banner("保险库已锁定。"));
  ASSERT_TRUE(locked_screen());
  EXPECT_EQ(
      js("return window.quilletEvents.filter((e) => e.event === 'vault-manual-locked').length;"),
      1);
  expect_no_plaintext("after a real Ctrl+L");
  unlock();

  // The menu's lock over D-Bus.
  type_draft();
  ASSERT_TRUE(e2e::activate_action("com.orvane.passwordmanager", "/com/orvane/passwordmanager",
                                   "vault-lock"));
  ASSERT_TRUE(banner("保险库已锁定。"));
  ASSERT_TRUE(locked_screen());
  expect_no_plaintext("after the menu's lock");
  unlock();

  // Opening another vault: the picker cancelled leaves the vault locked.
  type_draft();
  portal->cancel();
  ASSERT_TRUE(s.click("#open"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('draft-dialog').open;"));
  ASSERT_TRUE(s.keys({"\uE00C"}));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(visible("workspace")) << "Escape keeps editing";
  EXPECT_EQ(js("return document.getElementById('notes').value;"), notes);
  ASSERT_TRUE(s.click("#open"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('draft-dialog').open;"));
  ASSERT_TRUE(s.click("#draft-discard"));
  ASSERT_TRUE(locked_screen());
  ASSERT_TRUE(idle());
  EXPECT_TRUE(js("return document.getElementById('message').hidden;") == json(true))
      << "a cancelled picker leaves no banner";
  expect_no_plaintext("after opening another vault");
  expect_known_banners();
}

TEST_F(Page, DialogsKeepTheFocusAndTheSelectWorksFromTheKeyboard) {
  auto& s = start();
  create_through_welcome();
  ASSERT_TRUE(s.click("#new"));
  ASSERT_TRUE(idle());

  // The length select: opened, moved and chosen with keys; the select follows.
  ASSERT_TRUE(s.click("#generator .cselect-btn"));
  ASSERT_TRUE(s.keys({"\uE015"}));  // arrow down into the menu, on the chosen item
  ASSERT_TRUE(s.keys({"\uE015"}));
  ASSERT_TRUE(s.keys({"\uE007"}));
  EXPECT_EQ(js("return document.getElementById('length').value;"), "32");
  EXPECT_EQ(js("return document.querySelector('#generator .cselect-btn').textContent;"), "32");
  EXPECT_EQ(js("return document.activeElement.className;"), "cselect-btn");
  js("document.getElementById('length').value = '48'; return true;");
  EXPECT_EQ(js("return document.querySelector('#generator .cselect-btn').textContent;"), "48");

  // A modal keeps Tab inside; closing returns the focus to its opener.
  ASSERT_TRUE(s.type("#notes", notes));
  ASSERT_TRUE(s.click(".kind-nav [data-kind=login]"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('draft-dialog').open;"));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(s.keys({"\uE004"}));
    EXPECT_EQ(js("return !!document.activeElement.closest('#draft-dialog');"), true) << i;
  }
  ASSERT_TRUE(s.click("#draft-keep"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("return document.activeElement.dataset.kind;"), "login");
  EXPECT_EQ(js("return document.getElementById('notes').value;"), notes);
  EXPECT_EQ(text("page-title"), "全部条目") << "the kind did not change";

  // Ctrl+S saves the draft.
  ASSERT_TRUE(s.type("#title", "笔记"));
  ASSERT_TRUE(s.keys({"\uE009", "s"}));
  ASSERT_TRUE(banner("条目已加密保存。"));
  ASSERT_TRUE(idle());

  // Cloud set-up: the dialog's passwords go to the command, the dialog keeps
  // none, and a cancelled picker says what was not done.
  ASSERT_TRUE(s.click("#setup-cloud"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('cloud-setup-dialog').open;"));
  EXPECT_EQ(js("return document.activeElement.id;"), "cloud-name");
  EXPECT_EQ(js("return document.getElementById('cloud-name').value;"), "我的电脑");
  expect_labels("cloud set-up");
  ASSERT_TRUE(s.type("#cloud-master", master));
  ASSERT_TRUE(s.type("#cloud-confirm", master));
  portal->cancel();
  ASSERT_TRUE(s.click("#cloud-setup-form button[type=submit]"));
  ASSERT_TRUE(banner("首次云端设置已取消。"));
  ASSERT_TRUE(locked_screen());
  expect_no_plaintext("after a cancelled cloud set-up");
}

TEST_F(Page, BackupRestoreAndAPasswordChangeFromThePage) {
  auto& s = start();
  create_through_welcome();
  add_item("邮箱", "ann");
  const fs::path backup = home.path() / "backup.json";

  auto transfer = [&](const std::string& operation) {
    ASSERT_TRUE(s.click("#migration"));
    ASSERT_TRUE(s.wait_for("return document.getElementById('transfer-dialog').open;"));
    ASSERT_TRUE(s.click("#transfer-dialog .tile[data-op=" + operation + "]"));
  };
  portal->choose(backup);
  transfer("backup");
  ASSERT_TRUE(banner("密文备份已保存，共 1 条。"));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(fs::exists(backup));

  portal->choose(backup);
  transfer("restore");
  answer_alert("OK");
  ASSERT_TRUE(banner("恢复已完成，共 1 条。"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("return document.querySelectorAll('#rows .row').length;"), 2);

  portal->cancel();
  transfer("import");
  ASSERT_TRUE(banner("操作已取消，保险库未修改。"));
  ASSERT_TRUE(idle());

  // The password change from the devices dialog, to its path notice.
  ASSERT_TRUE(s.click("#devices"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('devices-dialog').open;"));
  EXPECT_EQ(text("devices-hint"), "此库只保存在本机，没有云端设备登记或撤销。");
  EXPECT_FALSE(visible("refresh-devices"));
  expect_labels("devices");
  ASSERT_TRUE(s.click("#change-password"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('password-dialog').open;"));
  EXPECT_EQ(text("password-title"), "更换本机主密码");
  EXPECT_EQ(js("return document.activeElement.id;"), "password-current");
  expect_labels("password change");
  const std::string renewed = "a brand new passphrase";
  ASSERT_TRUE(s.type("#password-current", master));
  ASSERT_TRUE(s.type("#password-new", renewed));
  ASSERT_TRUE(s.type("#password-confirm", renewed));
  portal->choose(home.path() / "devices");
  ASSERT_TRUE(s.click("#password-form button[type=submit]"));
  answer_alert("OK");
  ASSERT_TRUE(s.wait_for(
      "return document.getElementById('message').textContent.startsWith('主密码已更换');",
      seconds(120)));
  EXPECT_NE(text("message").find((home.path() / "devices").string()), std::string::npos);
  EXPECT_FALSE(js("return document.getElementById('password-dialog').open;").get<bool>());
  auto fields =
      js("return ['password-current', 'password-new', 'password-confirm']"
         ".map((id) => document.getElementById(id).value);");
  EXPECT_EQ(fields, json({"", "", ""}));
  expect_known_banners();
}

TEST_F(Page, EveryControlIsReachableAtTheSmallestWindow) {
  auto& s = start();
  ASSERT_TRUE(s.set_window_size(860, 620));
  ASSERT_TRUE(s.wait_for("return window.innerWidth < 1000;"));
  EXPECT_EQ(js("return document.querySelector('.sidebar').getBoundingClientRect().width;"), 190);
  EXPECT_FALSE(visible("enclave-chip"));
  ASSERT_TRUE(enter_local());
  portal->choose(home.path() / "vaults");
  ASSERT_TRUE(wait_visible("welcome"));
  ASSERT_TRUE(s.type("#create-master", master));
  ASSERT_TRUE(s.type("#create-confirm", master));
  ASSERT_TRUE(s.click("#create-form button[type=submit]"));
  ASSERT_TRUE(wait_visible("workspace"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#new"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(
      js("return document.querySelector('#workspace .list-column').getBoundingClientRect().width;"),
      238);
  shot("small-window");
  // Every visible control lies inside the window or in a pane that scrolls to it.
  auto unreachable = js(R"JS(
    const out = [];
    for (const e of document.querySelectorAll('button, input, textarea, .cselect-btn')) {
      if (e.getClientRects().length === 0) continue;
      e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = e.getBoundingClientRect();
      if (r.right > innerWidth + 1 || r.bottom > innerHeight + 1 || r.left < -1 || r.top < -1) {
        out.push(e.id || e.className || e.textContent);
      }
    }
    return out;
  )JS");
  EXPECT_EQ(unreachable, json::array());
}

// A list longer than the page builds at once: Tab walks on from row to row
// past the rows built first, Enter opens the row reached, and scrolled to its
// end the list shows its last row, every row named.
TEST_F(Page, ALongListReachesEveryRowByTabAndByScrolling) {
  auto& s = start();
  create_through_welcome();
  constexpr int count = 130;
  const auto title = [](int i) {
    const std::string n = std::to_string(i);
    return "Row " + std::string(3 - n.size(), '0') + n;
  };
  for (int i = 0; i < count; ++i) {
    const auto saved =
        invoke("save_entry",
               {{"revision", 0},
                {"record", {{"title", title(i)}, {"username", "user" + std::to_string(i)}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }
  // A search lists them, as the user types it.
  ASSERT_TRUE(s.type("#search", "Row"));
  ASSERT_TRUE(s.wait_for("return document.getElementById('visible-count').textContent === '" +
                         std::to_string(count) + "';"));
  ASSERT_TRUE(idle());

  const auto focused = [&] {
    return js(
        "const e = document.activeElement; const t = e && e.closest('.row') && "
        "e.querySelector('.row-title'); return t ? t.textContent : null;");
  };
  ASSERT_TRUE(s.keys({"\uE004"}));  // from the search to the first row
  EXPECT_EQ(focused(), title(0));
  constexpr int steps = 60;
  for (int i = 0; i < steps; ++i) ASSERT_TRUE(s.keys({"\uE004"}));
  EXPECT_EQ(focused(), title(steps));
  ASSERT_TRUE(s.keys({"\uE007"}));  // Enter
  EXPECT_TRUE(s.wait_for("return document.getElementById('detail-title').textContent === '" +
                         title(steps) + "';"));
  ASSERT_TRUE(idle());

  js("const list = document.getElementById('rows'); list.scrollTop = list.scrollHeight; "
     "return true;");
  EXPECT_TRUE(s.wait_for("const last = " + json(title(count - 1)).dump() + ";" + R"JS(
    const list = document.getElementById('rows').getBoundingClientRect();
    return [...document.querySelectorAll('#rows .row')].some((row) => {
      const r = row.getBoundingClientRect();
      return row.querySelector('.row-title').textContent === last && r.height > 0 &&
          r.top >= list.top && r.bottom <= list.bottom + 1;
    });
  )JS"))
      << "the last row never showed";
  expect_labels("long list");
}

}  // namespace
