// Biometric unlock in the real program under the driver: the fingerprint
// reader is the fprintd double in this process (on a system bus of its own),
// the device key rests in a gnome-keyring on the test's session bus, the
// account service is the double in this process, and the prompt is the
// program's own window, read and answered over the accessibility bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accessibility.hpp"
#include "account_service_double.hpp"
#include "fprintd_double.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "window_test.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

constexpr const char* program = QUILLET_DESKTOP_PROGRAM;
constexpr const char* program_name = "quillet-desktop";
constexpr const char* email = "ada@example.com";
constexpr const char* master = "correct horse battery staple";
// The user of the program's own password database (nss_home.hpp).
constexpr const char* user = "quillet-test";
const testing_doubles::FprintdDouble::Scan match{{"verify-match", true}};

class BiometricEndToEnd : public e2e::WindowTest {
 protected:
  BiometricEndToEnd() : WindowTest(program) {}

  void SetUp() override {
    REQUIRE_OR_SKIP(fprintd.running(), "dbus-daemon");
    // The program finds the reader and the account double through the
    // driver's environment.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fprintd.address().c_str(), 1);
    ::setenv("PM_ACCOUNT_ORIGIN", service.origin().c_str(), 1);
    WindowTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    keyring = std::make_unique<e2e::Keyring>(home.path() / "keyring",
                                             std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    REQUIRE_OR_SKIP(keyring->running(), "gnome-keyring-daemon");
    fprintd.set_fingers(user, {"right-index-finger"});
  }
  void TearDown() override {
    WindowTest::TearDown();
    keyring.reset();
    ::unsetenv("PM_ACCOUNT_ORIGIN");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // A new account, signed in on this device by its registration.
  void register_account() {
    ASSERT_EQ(invoke("account_request_code", {{"email", email}}), json({{"ok", nullptr}}));
    const auto code = service.code_for(email);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(invoke("account_verify_code", {{"email", email}, {"code", *code}}),
              json({{"ok", nullptr}}));
    const auto registered =
        invoke("account_register", {{"email", email}, {"master", master}, {"deviceName", "A"}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
  }

  // A real Escape on the prompt: the program's visible window that is not
  // its main window (which is titled) gets the focus and the key.
  bool press_escape_on_prompt() {
    const auto found = e2e::run_tool(
        {"sh", "-c",
         "main=$(xdotool search --sync --onlyvisible --name '密码管理器' | head -n 1) && "
         "for w in $(xdotool search --onlyvisible --pid \"$(xdotool getwindowpid \"$main\")\"); "
         "do [ \"$w\" != \"$main\" ] && echo \"$w\"; done"},
        home.environment(), home.path());
    const std::string prompt = found.out.substr(0, found.out.find('\n'));
    if (found.status != 0 || prompt.empty()) return false;
    return e2e::run_tool(
               {"xdotool", "windowfocus", "--sync", prompt, "key", "--clearmodifiers", "Escape"},
               home.environment(), home.path())
               .status == 0;
  }

  fs::path record_file() const {
    return home.path() / ".local/share/com.orvane.passwordmanager/biometric-unlock.json";
  }
  json events() {
    return session->run("return window.quilletEvents.map((e) => [e.event, e.payload]);");
  }

  testing_doubles::FprintdDouble fprintd;
  testing_doubles::AccountServiceDouble service;
  std::unique_ptr<e2e::Keyring> keyring;
};

TEST_F(BiometricEndToEnd, EnableLockUnlockThenTheBrowsersUnlockLinkAndAFingerAdded) {
  ASSERT_TRUE(e2e::a11y::connect());
  start();
  register_account();
  const auto status = invoke("biometric_status");
  EXPECT_EQ(status["ok"]["available"], true) << status.dump();
  EXPECT_EQ(status["ok"]["enabled"], false);

  fprintd.script({match});
  const auto enabled = invoke("biometric_enable");
  EXPECT_EQ(enabled["ok"]["enabled"], true) << enabled.dump();
  EXPECT_EQ(enabled["ok"]["email"], email);
  ASSERT_TRUE(fs::exists(record_file()));

  ASSERT_TRUE(invoke("account_lock").contains("ok"));
  fprintd.script({match});
  const auto unlocked = invoke("account_unlock_biometric");
  EXPECT_EQ(unlocked["ok"]["signed_in"], true) << unlocked.dump();
  EXPECT_EQ(unlocked["ok"]["email"], email);

  // Locked again, the browser's unlock link prompts; the user answers with
  // Escape and the page is asked for the password.
  ASSERT_TRUE(invoke("account_lock").contains("ok"));
  session->run("window.quilletEvents.length = 0; return true;");
  fprintd.script({{}});  // no finger comes
  const pid_t link = e2e::spawn({program, "quillet://unlock?from=browser"}, nss.environment());
  ASSERT_GT(link, 0);
  EXPECT_EQ(e2e::wait_exit(link, seconds(60)), 0) << "the second launch hands over";
  const auto prompt = e2e::a11y::wait_for_alert(program_name, seconds(60));
  ASSERT_TRUE(prompt) << "no prompt on the accessibility bus";
  EXPECT_EQ(prompt->texts, std::vector<std::string>{"为浏览器解锁 Quillet"});
  EXPECT_EQ(prompt->buttons, std::vector<std::string>{"使用主密码"});
  ASSERT_TRUE(press_escape_on_prompt());
  EXPECT_TRUE(session->wait_for("return window.quilletEvents.length > 0", seconds(60)));
  EXPECT_EQ(events(), json::array({json::array({"unlock-use-password", nullptr})}));
  EXPECT_TRUE(e2e::a11y::wait_for_no_alert(program_name, seconds(30)));
  EXPECT_EQ(invoke("account_status")["ok"]["signed_in"], false);

  // A finger added on this machine invalidates the record.
  fprintd.set_fingers(user, {"left-thumb", "right-index-finger"});
  fprintd.script({match});
  EXPECT_EQ(
      invoke("account_unlock_biometric"),
      json({{"error",
             "生物识别已失效（生物识别信息有变动，系统代码 0），请用主密码解锁后重新开启。"}}));

  const auto disabled = invoke("biometric_disable");
  EXPECT_EQ(disabled["ok"]["enabled"], false) << disabled.dump();
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(BiometricEndToEnd, WithoutFprintdBiometricUnlockIsUnavailable) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
  start();
  EXPECT_EQ(invoke("biometric_status"), json({{"ok",
                                               {{"available", false},
                                                {"enabled", false},
                                                {"email", nullptr},
                                                {"reason", "这台设备现在无法使用生物识别解锁。"},
                                                {"kind", nullptr},
                                                {"name", "生物识别"},
                                                {"label", "用生物识别解锁"}}}}));
}

}  // namespace
