// The fixture of the end-to-end tests of the local vault commands: the real
// program under test in a temporary home, the file chooser portal double
// answering its pickers, and the accessibility bus joined to read and press
// its alerts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accessibility.hpp"
#include "clipboard_manager.hpp"
#include "file_chooser_portal.hpp"
#include "home.hpp"
#include "session_bus.hpp"
#include "skip_missing.hpp"
#include "webdriver.hpp"

namespace local_vault_e2e {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

// The program's path comes from a compile-time definition.
inline constexpr const char* program = QUILLET_DESKTOP_PROGRAM;
// program_name is how the accessibility helpers find the program's alerts.
inline constexpr const char* program_name = "quillet-desktop";
// The bus name and object path serve both to activate menu actions and to tell when the program
// has ended.
inline constexpr const char* app_bus_name = "com.orvane.passwordmanager";
inline constexpr const char* app_object_path = "/com/orvane/passwordmanager";
// One master password creates, unlocks and confirms every vault in these tests.
inline constexpr const char* master = "correct horse battery staple";

// ok builds the success shape of a command's reply, so expected replies read as ok(value).
inline json ok(json value) {
  return json{{"ok", std::move(value)}};
}

class LocalVault : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(std::getenv("DISPLAY") != nullptr, "a display (xvfb-run)");
    REQUIRE_OR_SKIP(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session bus");
    ASSERT_TRUE(home.ok());
    // The portal double is started before any program, so every picker the program opens is
    // answered from this test's queue.
    auto started = e2e::FileChooserPortal::start();
    ASSERT_TRUE(started) << started.error();
    portal = std::move(*started);
    auto joined = e2e::a11y::connect();
    ASSERT_TRUE(joined) << joined.error();
    // Both folders must exist because the pickers answer with them as a vault location and a
    // device-file location.
    fs::create_directories(home.path() / "vaults");
    fs::create_directories(home.path() / "devices");
  }
  void TearDown() override { session.reset(); }

  e2e::Session& start() {
    // Unlike the desktop fixture, no arguments are passed: every start opens the plain page.
    session = std::make_unique<e2e::Session>(program, home.environment());
    EXPECT_TRUE(session->wait_for("return document.body && document.body.dataset.ready === 'true'",
                                  seconds(90)))
        << "the page did not come up";
    return *session;
  }
  json invoke(const std::string& cmd, json args = json::object()) {
    return session->invoke(cmd, std::move(args));
  }
  // The default target reads the text itself, while "TARGETS" lists the formats offered. A nonzero
  // status is what the tests take as an empty clipboard.
  e2e::ToolRun clipboard(const std::string& target = "UTF8_STRING") {
    return e2e::run_tool({"xclip", "-o", "-selection", "clipboard", "-t", target},
                         home.environment(), home.path());
  }
  // Closes the window as the menu's "quit" does, and waits for the program's end.
  bool quit() {
    bool asked = e2e::activate_action(app_bus_name, app_object_path, "quit");
    bool ended = e2e::wait_for_bus_name_gone(app_bus_name, seconds(60));
    // The session is dropped whatever happened, so a later start opens a new one. quit is true
    // only if the action was sent and the name went away within 60 s.
    session.reset();
    return asked && ended;
  }
  // A new vault in home/vaults, unlocked; its folder.
  fs::path create_vault() {
    // The answer is queued before the command runs, because the command opens the picker and the
    // double replies with the next queued choice.
    portal->choose(home.path() / "vaults");
    auto created = invoke("create_vault", {{"master", master}, {"confirm", master}});
    if (!created.contains("ok")) {
      // The failure is recorded without stopping the test; callers assert that the returned path
      // is not empty.
      ADD_FAILURE() << created.dump();
      return {};
    }
    return created["ok"]["status"]["location"].get<std::string>();
  }
  std::string save_login() {
    // Revision 0 saves a new item. On success "ok" holds the new id, and a missing "ok" returns an
    // empty string.
    auto saved = invoke("save_entry", {{"revision", 0},
                                       {"record",
                                        {{"title", "邮箱"},
                                         {"url", "https://mail.example"},
                                         {"username", "ann"},
                                         {"secret", "s3cret-Pw!"}}}});
    EXPECT_TRUE(saved.contains("ok") && saved["ok"].is_string()) << saved.dump();
    return saved.value("ok", json("")).get<std::string>();
  }

  e2e::TempHome home;
  std::unique_ptr<e2e::FileChooserPortal> portal;
  std::unique_ptr<e2e::Session> session;
};

// local_only and read_only are fixed to a local, writable vault. For example, status(true, false,
// path, 0) is a selected, locked vault with count 0.
inline json status(bool selected, bool unlocked, json location, int count) {
  return {{"selected", selected}, {"unlocked", unlocked}, {"location", std::move(location)},
          {"count", count},       {"local_only", true},   {"read_only", false}};
}

}  // namespace local_vault_e2e
