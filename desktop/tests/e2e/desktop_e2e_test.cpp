// The real program under a virtual display, driven through WebKitWebDriver:
// the page from the app scheme, the command channel, the navigation lock,
// links handed over by a second launch, and the exit status of a failed
// start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "home.hpp"
#include "skip_missing.hpp"
#include "waiting.hpp"
#include "webdriver.hpp"

namespace {

using e2e::json;

constexpr const char* program = QUILLET_DESKTOP_PROGRAM;

// Each test starts the program fresh in the fixture's temporary home. It talks to the program
// through a WebDriver session that the test itself opens with start.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check looks at the test runner's own environment, not the child's. That is why
    // FailedStartExitsWith101 still runs here: it removes DISPLAY only from what it hands to the
    // program.
    REQUIRE_OR_SKIP(std::getenv("DISPLAY") != nullptr, "a display (xvfb-run)");
    ASSERT_TRUE(home.ok());
    // home_ keeps the home's path for reading the stored settings file and for running helper
    // tools.
    home_ = home.path();
  }
  // Ending the session here stops the program while its temporary home still exists.
  void TearDown() override { session_.reset(); }

  // Calling start again replaces any earlier session. The args reach the program's command line,
  // for example a link to open at launch. The readiness wait uses EXPECT, so a slow start is
  // reported and the later checks still run and fail on their own.
  e2e::Session& start(std::vector<std::string> args = {}) {
    session_ = std::make_unique<e2e::Session>(program, environment(), std::move(args));
    EXPECT_TRUE(session_->wait_for("return document.body && document.body.dataset.ready === 'true'",
                                   std::chrono::seconds(90)))
        << "the page did not come up";
    return *session_;
  }
  // Every reply is a JSON object holding either "ok" or "error", and the tests compare it whole.
  json invoke(const std::string& cmd, json args = json::object()) {
    return session_->invoke(cmd, std::move(args));
  }
  // The events the page received, as [name, payload] pairs.
  json events() {
    // The events are mapped to plain [name, payload] arrays so that a whole list can be compared
    // with one json equality.
    return session_->run("return window.quilletEvents.map((e) => [e.event, e.payload]);");
  }
  // Helper processes such as gdbus and xclip get the same environment as the program, so they
  // reach the same display and bus.
  e2e::Environment environment() { return home.environment(); }

  e2e::TempHome home;
  std::filesystem::path home_;
  std::unique_ptr<e2e::Session> session_;
};

TEST_F(Desktop, PageAndCommandChannel) {
  auto& s = start();
  EXPECT_EQ(s.current_url(), "quillet-app://localhost/index.html");
  EXPECT_TRUE(s.wait_for("return document.getElementById('app-version').textContent === 'v0.2.2'",
                         std::chrono::seconds(10)));

  EXPECT_EQ(invoke("browser_settings_get"), json({{"ok",
                                                   {{"fill_level", "balanced"},
                                                    {"manual_start", false},
                                                    {"per_origin", json::object()}}}}));
  // This call supplies manualStart, so the only thing rejected is the fill level. The next call
  // supplies a valid level but omits manualStart, so it reaches the argument error instead.
  EXPECT_EQ(invoke("browser_settings_set", {{"fillLevel", "sometimes"}, {"manualStart", true}}),
            json({{"error", "填充确认等级无效。"}}));
  EXPECT_EQ(invoke("browser_settings_set", {{"fillLevel", "strict"}}),
            json({{"error",
                   "invalid args `manualStart` for command `browser_settings_set`: command "
                   "browser_settings_set missing required key manualStart"}}));
  // Command names are matched case by case: one capital letter makes the command unknown.
  EXPECT_EQ(invoke("Browser_settings_get"),
            json({{"error", "command Browser_settings_get not found"}}));
  // After a start with no link, nothing is waiting to be taken.
  EXPECT_EQ(invoke("deeplink_take"), json({{"ok", nullptr}}));

  auto saved = invoke("browser_settings_set", {{"fillLevel", "strict"}, {"manualStart", true}});
  EXPECT_EQ(saved["ok"]["fill_level"], "strict");
  std::ifstream file(home_ / ".local/share/com.orvane.passwordmanager/browser-settings.json");
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file is compared byte for byte: compact JSON with version 1 first. Key order or added
  // whitespace would fail this check.
  EXPECT_EQ(bytes, R"({"version":1,"fill_level":"strict","manual_start":true,"per_origin":{}})");
}

TEST_F(Desktop, NavigationAwayIsRefused) {
  auto& s = start();
  // The marker lives only in this page's JS state. If the navigation had happened, the new page
  // would not have it, so reading 42 later shows that the page never reloaded.
  s.run("window.quilletMarker = 42; location.href = 'https://example.com/'; return true;");
  s.run("window.open('https://example.com/'); return true;");
  // The page keeps running where it was: its own state survives.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(s.run("return [location.href, window.quilletMarker];"),
              json({"quillet-app://localhost/index.html", 42}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(s.current_url(), "quillet-app://localhost/index.html");
}

TEST_F(Desktop, LinksWaitForThePageThenArriveFromASecondLaunch) {
  auto& s = start({"quillet://authorize?client_id=cold"});
  EXPECT_TRUE(s.wait_for("return window.quilletEvents.length > 0", std::chrono::seconds(30)));
  EXPECT_EQ(events(),
            json::array({json::array({"quillet-deeplink", "quillet://authorize?client_id=cold"})}));
  // The launch link arrives as an event and is not kept again for deeplink_take.
  EXPECT_EQ(invoke("deeplink_take"), json({{"ok", nullptr}})) << "taken once only";

  pid_t second = e2e::spawn({program, "quillet://request?id=7"}, environment());
  ASSERT_GT(second, 0);
  // Exit status 0 means this second process passed its link to the running instance and then
  // ended.
  EXPECT_EQ(e2e::wait_exit(second, std::chrono::seconds(60)), 0) << "the second launch hands over";
  EXPECT_TRUE(s.wait_for("return window.quilletEvents.length > 1", std::chrono::seconds(30)));
  EXPECT_EQ(events()[1], json::array({"quillet-deeplink", "quillet://request?id=7"}));

  // An unlock link is never kept or passed on as a link; without biometric
  // unlock the page is asked for the password.
  pid_t unlock = e2e::spawn({program, "quillet://unlock?from=browser"}, environment());
  ASSERT_GT(unlock, 0);
  EXPECT_EQ(e2e::wait_exit(unlock, std::chrono::seconds(60)), 0);
  EXPECT_TRUE(s.wait_for("return window.quilletEvents.length > 2", std::chrono::seconds(30)));
  EXPECT_EQ(events(),
            json::array({json::array({"quillet-deeplink", "quillet://authorize?client_id=cold"}),
                         json::array({"quillet-deeplink", "quillet://request?id=7"}),
                         json::array({"unlock-use-password", nullptr})}));
  EXPECT_EQ(invoke("deeplink_take"), json({{"ok", nullptr}}));
}

// The menu's actions, activated the way the desktop does it for any
// application action: over the session bus.
TEST_F(Desktop, MenuActionsReachThePage) {
  auto& s = start();
  auto activate = [&](const std::string& action) {
    pid_t pid = e2e::spawn(
        {"gdbus", "call", "--session", "--dest", "com.orvane.passwordmanager", "--object-path",
         "/com/orvane/passwordmanager", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"},
        environment());
    // A failed spawn yields nullopt, which also makes the ASSERT_EQ against 0 fail.
    return pid > 0 ? e2e::wait_exit(pid, std::chrono::seconds(30)) : std::nullopt;
  };
  // browser-cancel runs first; the expected event list below shows that it emits nothing.
  ASSERT_EQ(activate("browser-cancel"), 0);
  ASSERT_EQ(activate("vault-lock"), 0);
  EXPECT_TRUE(s.wait_for("return window.quilletEvents.length > 0", std::chrono::seconds(30)));
  EXPECT_EQ(events(), json::array({json::array({"vault-manual-locked", nullptr})}))
      << "the sweep alone emits nothing; the lock tells the page once";
}

TEST_F(Desktop, ClosingTheWindowEndsTheProgramAndKeepsTextCopiedByHand) {
  start();
  auto owned = [&] {
    // This asks the bus daemon whether the app's name still has an owner. gdbus prints "(true,)\n"
    // or "(false,)\n", and the tests compare that text exactly.
    return e2e::run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", "com.orvane.passwordmanager"},
                         environment(), home_)
        .out;
  };
  ASSERT_EQ(owned(), "(true,)\n");
  // With -loops 1, the background xclip serves one request and exits. That request is the read
  // made after the window closes.
  ASSERT_EQ(e2e::run_tool({"sh", "-c", "printf 'by hand' | xclip -i -loops 1 -selection clipboard"},
                          environment(), home_)
                .status,
            0);

  session_->close_window();
  EXPECT_TRUE(testing_support::wait_until([&] { return owned() == "(false,)\n"; }))
      << "the program ends with its window";
  EXPECT_EQ(e2e::run_tool({"xclip", "-o", "-selection", "clipboard"}, environment(), home_),
            (e2e::ToolRun{0, "by hand"}));
}

TEST_F(Desktop, FailedStartExitsWith101) {
  // Both display variables are removed, so the program has no display to open; the test expects it
  // to end with status 101.
  pid_t pid = e2e::spawn({program}, environment().unset("DISPLAY").unset("WAYLAND_DISPLAY"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(e2e::wait_exit(pid, std::chrono::seconds(60)), 101);
}

}  // namespace
