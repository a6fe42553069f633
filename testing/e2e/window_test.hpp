// The base of a test of the real program's window: a display and a session
// bus required, a temporary home, the file-chooser portal double on the bus,
// and the program started under the driver once its page says it is ready.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file_chooser_portal.hpp"
#include "home.hpp"
#include "nss_home.hpp"
#include "skip_missing.hpp"
#include "webdriver.hpp"

namespace e2e {

class WindowTest : public ::testing::Test {
 protected:
  explicit WindowTest(std::string program) : program_(std::move(program)) {}

  void SetUp() override {
    REQUIRE_OR_SKIP(std::getenv("DISPLAY") != nullptr, "a display (xvfb-run)");
    REQUIRE_OR_SKIP(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session bus");
    REQUIRE_OR_SKIP(NssHome::available(), "libnss-wrapper");
    ASSERT_TRUE(home.ok());
    auto started = FileChooserPortal::start();
    ASSERT_TRUE(started) << started.error();
    portal = std::move(*started);
  }
  void TearDown() override { session.reset(); }

  Session& start(std::vector<std::string> args = {}) {
    // The program reads its home from the password database (its link
    // channels live there): that answer is the temporary home too.
    session = std::make_unique<Session>(program_, program_environment(), std::move(args));
    EXPECT_TRUE(session->wait_for("return document.body && document.body.dataset.ready === 'true'",
                                  std::chrono::seconds(90)))
        << "the page did not come up";
    return *session;
  }
  // What the program runs with; a test that adds services (a keyring, a
  // service double) adds their variables here.
  virtual Environment program_environment() { return nss.environment(); }
  json invoke(const std::string& cmd, json args = json::object()) {
    return session->invoke(cmd, std::move(args));
  }

  NssHome nss;
  const TempHome& home = nss.temp_home();
  std::unique_ptr<FileChooserPortal> portal;
  std::unique_ptr<Session> session;

 private:
  std::string program_;
};

}  // namespace e2e
