// The account face in the real window, against the account service double
// and a keyring of the test's own: the program under the driver with every
// banner recorded, and the steps a user takes (registration, unlock, a new
// item) as helpers of the fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accessibility.hpp"
#include "accessible_names.hpp"
#include "account_service_double.hpp"
#include "keyring.hpp"
#include "local_vault_fixture.hpp"
#include "page_banners.hpp"

namespace account_page_e2e {

using local_vault_e2e::app_bus_name;
using local_vault_e2e::app_object_path;
using local_vault_e2e::program;
namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

inline constexpr const char* email = "ann@example.com";
inline constexpr const char* account_master = "account master password 42";

// The window test with a keyring of its own. By default the keyring has a
// private session bus, where no accessibility bus is announced; a test that
// answers message dialogs puts the keyring on the test's own bus instead and
// joins the accessibility bus there.
class AccountPage : public e2e::WindowTest {
 protected:
  enum class Bus { keyring_own, test_own_with_accessibility };
  explicit AccountPage(Bus bus = Bus::keyring_own) : WindowTest(program), bus_(bus) {}
  void SetUp() override {
    REQUIRE_OR_SKIP(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session bus");
    saved_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    keyring_ = bus_ == Bus::keyring_own ? std::make_unique<e2e::Keyring>(home.path())
                                        : std::make_unique<e2e::Keyring>(home.path(), saved_bus_);
    REQUIRE_OR_SKIP(keyring_->running(), "gnome-keyring-daemon");
    // The program, the picker double and the bus helpers all meet on the
    // keyring's bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), 1);
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (bus_ == Bus::test_own_with_accessibility) {
      auto joined = e2e::a11y::connect();
      ASSERT_TRUE(joined) << joined.error();
    }
    // The link services wait for a manual start: the page is the subject.
    const auto data = home.path() / ".local" / "share" / "com.orvane.passwordmanager";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    std::ofstream(data / "browser-settings.json")
        << R"({"version":1,"fill_level":"strict","manual_start":true,"per_origin":{}})";
    fs::permissions(data / "browser-settings.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    WindowTest::TearDown();
    keyring_.reset();
    if (!saved_bus_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_.c_str(), 1);
  }
  e2e::Environment program_environment() override {
    return keyring_->environment(nss.environment()).set("PM_ACCOUNT_ORIGIN", service.origin());
  }

  bool quit() {
    const bool asked = e2e::activate_action(app_bus_name, app_object_path, "quit");
    const bool ended = e2e::wait_for_bus_name_gone(app_bus_name, seconds(60));
    session.reset();
    return asked && ended;
  }
  json js(const std::string& script) { return session->run(script); }
  bool visible(const std::string& id) {
    return js("const e = document.getElementById('" + id +
              "'); return !!e && e.getClientRects().length > 0;") == json(true);
  }
  bool wait_visible(const std::string& id) {
    return session->wait_for(
        "const e = document.getElementById('" + id + "'); return e.getClientRects().length > 0;",
        seconds(60));
  }
  std::string text(const std::string& id) {
    auto t = js("return document.getElementById('" + id + "').textContent;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // The program under the driver, every banner text it shows recorded as it
  // appears: a plain notice hides after 3.2 s, sooner than a loaded machine
  // may poll.
  e2e::Session& start(std::vector<std::string> args = {}) {
    auto& s = WindowTest::start(std::move(args));
    e2e::record_banners(s);
    return s;
  }
  // Waits for the banner to show `sentence` (after the ones already waited
  // for); a failure names what it showed.
  ::testing::AssertionResult banner(const std::string& sentence) {
    if (session->wait_for("const seen = window.e2eBanners; const i = seen.indexOf(" +
                              json(sentence).dump() +
                              "); if (i >= 0) { seen.splice(0, i + 1); return true; } "
                              "const m = document.getElementById('message'); "
                              "return !m.hidden && m.textContent === " +
                              json(sentence).dump() + ";",
                          seconds(60))) {
      return ::testing::AssertionSuccess();
    }
    // Enough to tell a dropped click from a late or lost answer.
    return ::testing::AssertionFailure()
           << "the banner showed " << js("return window.e2eBanners;") << "; all banners "
           << js("return window.e2eBannersSeen;") << "; an action still running: "
           << js("return !!document.querySelector('button[data-busy-off]');");
  }
  bool idle() {
    return session->wait_for("return !document.querySelector('button[data-busy-off]');",
                             seconds(60));
  }
  json device_record() { return js("return localStorage.getItem('quillet.desktop.v1.device');"); }
  json stored_key() {
    return invoke("secret_key_read", {{"email", email}}).value("ok", json("<failed>"));
  }
  // No master password or Secret Key, nor any of `others`, in the markup or
  // in any field.
  void expect_no_secrets(const std::string& where, std::vector<std::string> others = {}) {
    others.push_back(account_master);
    others.push_back(secret_key);
    auto leaked = session->run(R"JS(
      const fields = [...document.querySelectorAll('input, textarea')].map((f) => f.value);
      const all = document.documentElement.outerHTML + '\n' + fields.join('\n');
      return arguments[0].filter((t) => t && all.includes(t));
    )JS",
                               json::array({json(others)}));
    EXPECT_EQ(leaked, json::array()) << where;
  }
  // The link handed to the running program by a second launch, as the
  // system does when a link is opened.
  void hand_over(const std::string& link) {
    const pid_t second = e2e::spawn({program, link}, program_environment());
    ASSERT_GT(second, 0);
    EXPECT_EQ(e2e::wait_exit(second, seconds(60)), 0) << "the second launch hands over";
  }
  // A real Ctrl+L on the window, through GTK and the menu's accelerator.
  bool press_ctrl_l() {
    auto window = e2e::run_tool({"xdotool", "search", "--sync", "--name", "密码管理器"},
                                home.environment(), home.path());
    if (window.status != 0) return false;
    const std::string id = window.out.substr(0, window.out.find('\n'));
    return e2e::run_tool(
               {"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "ctrl+l"},
               home.environment(), home.path())
               .status == 0;
  }
  void expect_names(const std::string& where) { e2e::expect_accessible_names(*session, where); }
  // Clicks, as a user does, what shows `label`: the first element matching
  // `css` whose text is exactly that, or the button it lies in. False when
  // none is shown.
  bool click_text(const std::string& css, const std::string& label) {
    const auto marked = session->run(R"JS(
      const [css, label] = arguments;
      for (const old of document.querySelectorAll('[data-e2e-click]')) old.removeAttribute('data-e2e-click');
      const found = [...document.querySelectorAll(css)].find(
          (e) => e.textContent.trim() === label && e.getClientRects().length > 0);
      if (!found) return false;
      (found.closest('button') ?? found).setAttribute('data-e2e-click', '');
      return true;
    )JS",
                                     json::array({css, label}));
    return marked == json(true) && session->click("[data-e2e-click]");
  }
  // Picks the option `label` of the select `select_css` as a user does: on
  // the custom select's button and menu when the page built one.
  bool choose(const std::string& select_css, const std::string& label) {
    const auto custom = session->run(R"JS(
      for (const old of document.querySelectorAll('[data-e2e-select]')) old.removeAttribute('data-e2e-select');
      const wrap = document.querySelector(arguments[0])?.closest('.cselect');
      if (!wrap) return false;
      wrap.setAttribute('data-e2e-select', '');
      return true;
    )JS",
                                     json::array({select_css}));
    if (custom != json(true)) return click_text(select_css + " option", label);
    return session->click("[data-e2e-select] .cselect-btn") &&
           click_text("[data-e2e-select] .cselect-item", label);
  }
  void unlock_with_password() {
    ASSERT_TRUE(wait_visible("acct-unlock-box"));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(session->type("#acct-unlock-master", account_master));
    ASSERT_TRUE(session->click("#acct-unlock-submit"));
    ASSERT_TRUE(banner("已解锁，保险库已同步。"));
    ASSERT_TRUE(wait_visible("account-workspace"));
    ASSERT_TRUE(idle());
  }

  // Registration, step by step, with the code the double mailed, into the
  // workspace.
  void register_and_enter() {
    auto& s = *session;
    ASSERT_TRUE(s.click("#acct-to-register"));
    ASSERT_TRUE(wait_visible("acct-reg-step1"));
    EXPECT_EQ(js("return document.getElementById('acct-reg-device').value;"), "我的电脑");
    ASSERT_TRUE(s.type("#acct-reg-email", email));
    ASSERT_TRUE(s.click("#acct-reg-step1 button[type=submit]"));
    ASSERT_TRUE(banner("验证码已发送（10 分钟内有效）。"));
    auto code = service.code_for(email);
    ASSERT_TRUE(code);
    ASSERT_TRUE(s.type("#acct-reg-code", *code));
    ASSERT_TRUE(s.click("#acct-reg-step2 button[type=submit]"));
    ASSERT_TRUE(wait_visible("acct-reg-step3"));
    ASSERT_TRUE(s.type("#acct-reg-master", "too short"));
    ASSERT_TRUE(s.type("#acct-reg-confirm", "too short"));
    ASSERT_TRUE(s.click("#acct-reg-step3 button[type=submit]"));
    ASSERT_TRUE(banner("主密码至少需要 12 个字符。"));
    ASSERT_TRUE(idle());
    js("document.getElementById('acct-reg-master').value = ''; "
       "document.getElementById('acct-reg-confirm').value = ''; return true;");
    ASSERT_TRUE(s.type("#acct-reg-master", account_master));
    ASSERT_TRUE(s.type("#acct-reg-confirm", account_master));
    ASSERT_TRUE(s.click("#acct-reg-step3 button[type=submit]"));
    ASSERT_TRUE(wait_visible("acct-reg-step4"));
    ASSERT_TRUE(idle());
    secret_key = text("acct-reg-secret");
    ASSERT_FALSE(secret_key.empty());
    expect_names("registration's last step");
    // The busy lock ended; "进入保险库" waits for the kit.
    EXPECT_EQ(js("return document.getElementById('acct-reg-enter').disabled;"), true);
    EXPECT_EQ(js("return document.getElementById('acct-reg-master').value;"), "");

    portal->choose(home.path() / "kit.txt");
    ASSERT_TRUE(s.click("#acct-reg-kit"));
    ASSERT_TRUE(banner("应急包已保存。"));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(fs::exists(home.path() / "kit.txt"));
    EXPECT_EQ(js("return document.getElementById('acct-reg-enter').disabled;"), false);
    ASSERT_TRUE(s.click("#acct-reg-enter"));
    ASSERT_TRUE(banner("欢迎使用，保险库已就绪。"));
    ASSERT_TRUE(wait_visible("account-workspace"));
    ASSERT_TRUE(idle());
  }

  // A new item of `kind` with `title`; `fields` maps field keys to values.
  void add_item(const std::string& kind, const std::string& title,
                const std::vector<std::pair<std::string, std::string>>& fields) {
    ASSERT_TRUE(session->click("#acct-new"));
    ASSERT_TRUE(wait_visible("acct-form"));
    ASSERT_TRUE(idle());
    js("const k = document.getElementById('acct-f-kind'); k.value = '" + kind +
       "'; k.dispatchEvent(new Event('change', { bubbles: true })); return true;");
    ASSERT_TRUE(session->type("#acct-f-title", title));
    for (const auto& [key, value] : fields) {
      js("const f = document.getElementById('acct-field-" + key +
         "'); f.closest('.acct-field').hidden = false; return true;");
      ASSERT_TRUE(session->type("#acct-field-" + key, value)) << key;
    }
    ASSERT_TRUE(session->click("#acct-save"));
    ASSERT_TRUE(banner("已保存并同步。"));
    ASSERT_TRUE(idle());
  }

  testing_doubles::AccountServiceDouble service;
  std::unique_ptr<e2e::Keyring> keyring_;
  Bus bus_;
  std::string saved_bus_;
  std::string secret_key;
};

}  // namespace account_page_e2e
