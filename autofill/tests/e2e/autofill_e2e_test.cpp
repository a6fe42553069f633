// The real quillet-autofill beside the real quillet-desktop, each in the
// test's home through the password database: a password request answered
// with a row picked over the accessibility bus, and "解锁 Quillet" starting
// the desktop program with the unlock link.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accessibility.hpp"
#include "desktop/recent_vault.hpp"
#include "nss_home.hpp"
#include "session_bus.hpp"
#include "skip_missing.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

constexpr const char* app_bus_name = "com.orvane.passwordmanager";
constexpr const char* app_object_path = "/com/orvane/passwordmanager";
constexpr const char* master = "correct horse battery staple";
constexpr const char* password_request =
    R"({"entry":"password_list","service_identifiers":[{"identifier":"example.com","type":"domain"}]})";

class AutoFillBesideDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(std::getenv("DISPLAY") != nullptr, "a display (xvfb-run)");
    REQUIRE_OR_SKIP(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session bus");
    REQUIRE_OR_SKIP(e2e::NssHome::available(), "libnss-wrapper");
    ASSERT_TRUE(nss.ok());
    auto joined = e2e::a11y::connect();
    ASSERT_TRUE(joined) << joined.error();
    std::ofstream(nss.home() / "request.json") << password_request;
  }
  void TearDown() override {
    if (autofill > 0) {
      ::kill(autofill, SIGKILL);
      e2e::wait_exit(autofill);
    }
    // A desktop program started by the test or by quillet-autofill ends
    // through its menu's "quit".
    if (e2e::bus_name_owned(app_bus_name)) {
      e2e::activate_action(app_bus_name, app_object_path, "quit");
      EXPECT_TRUE(e2e::wait_for_bus_name_gone(app_bus_name, seconds(60)));
    }
    session.reset();
  }

  // The desktop program's data folder, with `settings` as its browser settings.
  void prepare_desktop(const std::string& settings) {
    nss.make_parents_of(data);
    fs::create_directory(data);
    fs::permissions(data, fs::perms::owner_all);
    std::ofstream(data / "browser-settings.json") << settings;
    fs::permissions(data / "browser-settings.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  // quillet-autofill serving the request, its answer going to a file.
  void start_autofill() {
    autofill = e2e::spawn({QUILLET_AUTOFILL_PROGRAM}, nss.environment(),
                          nss.home() / "request.json", answer_file);
    ASSERT_GT(autofill, 0);
  }
  std::optional<int> autofill_exit() {
    auto status = e2e::wait_exit(autofill);
    if (status) autofill = -1;
    return status;
  }

  e2e::NssHome nss;
  fs::path data = nss.home() / ".local/share/com.orvane.passwordmanager";
  fs::path answer_file = nss.home() / "answer.json";
  pid_t autofill = -1;
  std::unique_ptr<e2e::Session> session;
};

TEST_F(AutoFillBesideDesktop, APasswordRequestIsAnsweredWithTheRowThePersonPicks) {
  // A remembered vault with one login of the page, unlocked in the desktop
  // program, which fills at "convenient" without a sheet.
  client::Engine engine;
  fs::create_directory(nss.home() / "vaults");
  const core::SecretText password(master);
  ASSERT_TRUE(engine.create(nss.home() / "vaults", password, password));
  core::Record login;
  login.kind = core::SecretText("login");
  login.title = core::SecretText("Mail");
  login.url = core::SecretText("https://example.com/login");
  login.username = core::SecretText("bob");
  login.secret = core::SecretText("pw-bob");
  ASSERT_TRUE(engine.save(std::nullopt, 0, login));
  prepare_desktop(
      R"({"version":1,"fill_level":"convenient","manual_start":false,"per_origin":{}})");
  ASSERT_TRUE(desktop::save_recent_vault(data, *engine.folder()));

  session = std::make_unique<e2e::Session>(QUILLET_DESKTOP_PROGRAM, nss.environment());
  ASSERT_TRUE(session->wait_for("return document.body && document.body.dataset.ready === 'true'",
                                seconds(90)));
  auto unlocked = session->invoke("unlock", {{"master", master}});
  ASSERT_TRUE(unlocked.contains("ok")) << unlocked.dump();
  const fs::path socket =
      nss.home() / ".local/share/K8WQ2ZV6RM.com.orvane.passwordmanager/autofill/link.sock";
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(socket); }));

  start_autofill();
  ASSERT_TRUE(e2e::a11y::press_button("quillet-autofill", "Mail", seconds(90)));
  EXPECT_EQ(autofill_exit(), 0);
  EXPECT_EQ(e2e::read_file(answer_file),
            R"({"completed":"password","password":"pw-bob","user":"bob"})"
            "\n");
}

TEST_F(AutoFillBesideDesktop, UnlockStartsTheDesktopProgramBesideItWithTheUnlockLink) {
  prepare_desktop(R"({"version":1,"fill_level":"balanced","manual_start":true,"per_origin":{}})");
  ASSERT_FALSE(e2e::bus_name_owned(app_bus_name));
  start_autofill();
  // No desktop program serves: the window offers to unlock it.
  ASSERT_TRUE(e2e::a11y::press_button("quillet-autofill", "解锁 Quillet", seconds(90)));
  ASSERT_TRUE(
      testing_support::wait_until([&] { return e2e::bus_name_owned(app_bus_name); }, seconds(90)));
  const unsigned pid = e2e::bus_name_owner_pid(app_bus_name);
  ASSERT_NE(pid, 0u);
  // Its arguments: the program by its absolute path, then the link.
  std::vector<std::string> arguments;
  std::istringstream command_line(e2e::read_file("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string argument; std::getline(command_line, argument, '\0');) {
    arguments.push_back(argument);
  }
  ASSERT_EQ(arguments.size(), 2u);
  EXPECT_EQ(fs::canonical(arguments[0]), fs::canonical(QUILLET_DESKTOP_PROGRAM));
  EXPECT_EQ(arguments[1], "quillet://unlock");

  // The person gives up: the request is cancelled as the user's.
  ASSERT_TRUE(e2e::a11y::press_button("quillet-autofill", "取消", seconds(30)));
  EXPECT_EQ(autofill_exit(), 0);
  EXPECT_EQ(e2e::read_file(answer_file), "{\"cancelled\":1}\n");
}

}  // namespace
