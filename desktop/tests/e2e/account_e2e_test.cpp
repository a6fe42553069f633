// Account mode on two devices, each the real program under the driver with a
// home and a session bus of its own, against the account double in this
// process: device A signs up and saves the kit through the real save dialog,
// device B signs in with the Secret Key read from that file; both edit an
// item, B resolves the conflict, and B signs out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "account_service_double.hpp"
#include "keyring.hpp"
#include "window_test.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

constexpr const char* program = QUILLET_DESKTOP_PROGRAM;
constexpr const char* email = "ada@example.com";
constexpr const char* master = "correct horse battery staple";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value after `prefix` on the kit's line that starts with it.
std::string kit_line(const std::string& kit, const std::string& prefix) {
  std::istringstream lines(kit);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

json record_titled(const std::string& title) {
  return {{"title", title},
          {"username", "ada"},
          {"password", "hunter2-hunter2"},
          {"url", "https://mail.example"},
          {"notes", ""},
          {"updated_at", "2026-12-17T10:00:00.000Z"}};
}

// The item's title as the device's `account_get` shows it.
std::string title_of(e2e::Session& device, const std::string& id) {
  const auto item = device.invoke("account_get", {{"id", id}});
  if (!item.contains("ok")) return "error: " + item.dump();
  return item["ok"]["record"]["title"];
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

  static fs::path data_dir(const fs::path& home) {
    return home / ".local/share/com.orvane.passwordmanager";
  }

  testing_doubles::AccountServiceDouble service;
  e2e::NssHome second_home;
  std::unique_ptr<e2e::Keyring> second_bus;
  std::unique_ptr<e2e::Session> second;
};

TEST_F(AccountOnTwoDevices, SignUpKitSignInConflictAndSignOut) {
  auto& a = start();
  ASSERT_EQ(a.invoke("account_request_code", {{"email", email}}), json({{"ok", nullptr}}));
  const auto code = service.code_for(email);
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(a.invoke("account_verify_code", {{"email", email}, {"code", *code}}),
            json({{"ok", nullptr}}));
  const auto registered =
      a.invoke("account_register", {{"email", email}, {"master", master}, {"deviceName", "A"}});
  ASSERT_TRUE(registered.contains("ok")) << registered.dump();
  const std::string kit = registered["ok"]["kit"];

  // The kit through the real save dialog, answered by the portal double.
  const fs::path kit_file = home.path() / "kit.txt";
  portal->choose(kit_file);
  a.start_invoke("kit", "account_save_kit", {{"kit", kit}});
  EXPECT_EQ(a.take_result("kit", seconds(60)), json({{"ok", true}}));
  ASSERT_EQ(portal->requests().size(), 1U);
  EXPECT_EQ(portal->requests()[0].method, "SaveFile");
  EXPECT_EQ(portal->requests()[0].title, "保存应急包");
  EXPECT_EQ(portal->requests()[0].current_name, "密码管理器-应急包.txt");
  const std::string saved = read_file(kit_file);
  EXPECT_EQ(saved, kit);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 8);
  struct stat st {};
  ASSERT_EQ(::stat(kit_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  // Device B signs in with the Secret Key as the user copies it from the file.
  auto& b = start_second();
  const std::string secret_key = kit_line(saved, "Secret Key：");
  ASSERT_FALSE(secret_key.empty()) << saved;
  const auto signed_in =
      b.invoke("account_login", {{"email", email}, {"master", master}, {"secretKey", secret_key}});
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  EXPECT_EQ(signed_in["ok"]["signed_in"], true);
  EXPECT_EQ(signed_in["ok"]["vault_id"], registered["ok"]["vault_id"]);
  const fs::path b_journal = data_dir(second_home.home()) / "account-journal.json";
  EXPECT_TRUE(fs::exists(b_journal));

  // A saves an item, B sees it; both edit it, B's conflict lists both sides,
  // B keeps its own and A then shows it.
  const auto saved_item =
      a.invoke("account_save", {{"id", nullptr}, {"record", record_titled("Mail")}});
  ASSERT_TRUE(saved_item.contains("ok")) << saved_item.dump();
  const std::string id = saved_item["ok"];
  ASSERT_TRUE(b.invoke("account_sync").contains("ok"));
  EXPECT_EQ(title_of(b, id), "Mail");
  ASSERT_TRUE(
      a.invoke("account_save", {{"id", id}, {"record", record_titled("Mail (A)")}}).contains("ok"));
  ASSERT_TRUE(
      b.invoke("account_save", {{"id", id}, {"record", record_titled("Mail (B)")}}).contains("ok"));
  const auto conflicts = b.invoke("account_conflicts");
  ASSERT_EQ(conflicts["ok"].size(), 1U) << conflicts.dump();
  EXPECT_EQ(conflicts["ok"][0]["id"], id);
  EXPECT_EQ(conflicts["ok"][0]["local"]["record"]["title"], "Mail (B)");
  EXPECT_EQ(conflicts["ok"][0]["server"]["record"]["title"], "Mail (A)");
  ASSERT_TRUE(b.invoke("account_resolve", {{"id", id}, {"keepLocal", true}}).contains("ok"));
  ASSERT_TRUE(a.invoke("account_sync").contains("ok"));
  EXPECT_EQ(title_of(a, id), "Mail (B)");

  const auto tokens = service.account(email)->open_tokens;

  // B signs out: signed out, its journal gone, its token over at the service.
  EXPECT_EQ(b.invoke("account_logout"), json({{"ok", nullptr}}));
  EXPECT_EQ(b.invoke("account_status")["ok"]["signed_in"], false);
  EXPECT_FALSE(fs::exists(b_journal));
  EXPECT_EQ(service.account(email)->open_tokens, tokens - 1);
  EXPECT_EQ(a.invoke("account_status")["ok"]["signed_in"], true) << "A is not touched";
}

}  // namespace
