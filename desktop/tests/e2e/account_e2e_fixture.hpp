// Account mode on two devices, each the real program under the driver with a
// home and a session bus of its own, against the account double in this
// process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "account_service_double.hpp"
#include "keyring.hpp"
#include "window_test.hpp"

namespace e2e_account {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

inline constexpr const char* program = QUILLET_DESKTOP_PROGRAM;
inline constexpr const char* master = "correct horse battery staple";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's data directory under a home.
inline fs::path data_dir(const fs::path& home) {
  return home / ".local/share/com.orvane.passwordmanager";
}

class AccountOnTwoDevices : public e2e::WindowTest {
 protected:
  AccountOnTwoDevices() : WindowTest(program) {}

  void SetUp() override {
    // Both programs find the double through the driver's environment.
    ::setenv("PM_ACCOUNT_ORIGIN", service.origin().c_str(), 1);
    WindowTest::SetUp();
  }
  void TearDown() override {
    second.reset();
    WindowTest::TearDown();
    ::unsetenv("PM_ACCOUNT_ORIGIN");
  }

  // Device B: its own home, and its own session bus (that of its keyring),
  // so that it is a second program rather than a second window of A's.
  e2e::Session& start_second() {
    second_bus = std::make_unique<e2e::Keyring>(second_home.home());
    EXPECT_TRUE(second_bus->running()) << "no private session bus for the second device";
    second =
        std::make_unique<e2e::Session>(program, second_bus->environment(second_home.environment()));
    EXPECT_TRUE(second->wait_for("return document.body && document.body.dataset.ready === 'true'",
                                 seconds(90)))
        << "the second device's page did not come up";
    return *second;
  }

  // A new account registered through the commands of `device`, which is then
  // signed in; the registration's result.
  json register_account(e2e::Session& device, const std::string& email) {
    EXPECT_EQ(device.invoke("account_request_code", {{"email", email}}), json({{"ok", nullptr}}));
    const auto code = service.code_for(email);
    EXPECT_TRUE(code.has_value());
    EXPECT_EQ(device.invoke("account_verify_code", {{"email", email}, {"code", code.value_or("")}}),
              json({{"ok", nullptr}}));
    const auto registered = device.invoke(
        "account_register", {{"email", email}, {"master", master}, {"deviceName", "device"}});
    EXPECT_TRUE(registered.contains("ok")) << registered.dump();
    return registered.value("ok", json());
  }

  testing_doubles::AccountServiceDouble service;
  e2e::NssHome second_home;
  std::unique_ptr<e2e::Keyring> second_bus;
  std::unique_ptr<e2e::Session> second;
};

}  // namespace e2e_account
