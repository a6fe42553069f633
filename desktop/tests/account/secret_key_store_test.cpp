// The Secret Key store on a gnome-keyring of the test's own, and without any
// Secret Service: then nothing is stored and nothing is found, never a file.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/secret_key_store.hpp"
#include "expect_error.hpp"
#include "keyring.hpp"
#include "skip_missing.hpp"
#include "temp_dir.hpp"

namespace {

namespace sk = desktop::secret_keys;

// Points this process's Secret Service at a bus (libsecret keeps the service
// it found, so it is dropped first).
void use_session_bus(const std::string& address) {
  secret_service_disconnect();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// One command through its table row, as the dispatcher runs it.
desktop::Answer run(std::string_view name, const nlohmann::json& args) {
  for (const auto& command : desktop::secret_key_commands()) {
    if (command.name != name) continue;
    const record::Value value = record::from_json(args);
    return command.run(desktop::CommandContext{}, desktop::Args(name, value));
  }
  return std::unexpected("no such command");
}
std::string answered(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
  auto answer = run(name, args);
  EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
  return answer ? std::string(answer->view()) : "";
}

class SecretKeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(keyring.running(), "gnome-keyring-daemon");
    use_session_bus(keyring.address());
  }
  void TearDown() override { secret_service_disconnect(); }

  testing_support::TempDir home;
  e2e::Keyring keyring{home.path()};
};

TEST_F(SecretKeyStore, KeysAreKeptPerAccountUnderTheirNormalisedEmail) {
  EXPECT_EQ(answered("secret_key_emails"), "[]");
  EXPECT_EQ(answered("secret_key_read", {{"email", "ann@example.com"}}), "null");

  // Stored under a typed e-mail, found under any spelling of it.
  EXPECT_EQ(answered("secret_key_store",
                     {{"email", "  Ann@Example.COM "}, {"secretKey", "PM-AAAA-\"quoted\""}}),
            "null");
  EXPECT_EQ(answered("secret_key_store", {{"email", "bob@example.com"}, {"secretKey", "PM-BBBB"}}),
            "null");
  EXPECT_EQ(answered("secret_key_read", {{"email", "ann@example.com"}}), R"("PM-AAAA-\"quoted\"")");
  EXPECT_EQ(answered("secret_key_emails"), R"(["ann@example.com","bob@example.com"])");

  // A second store replaces the key; it does not add an entry.
  ASSERT_TRUE(sk::store("ann@example.com", core::SecretText("PM-CCCC")));
  auto read = sk::read("ANN@example.com");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->view(), "PM-CCCC");
  EXPECT_EQ(sk::emails().size(), 2u);

  // Removing one account leaves the other; removing it again still succeeds.
  EXPECT_EQ(answered("secret_key_remove", {{"email", "Ann@example.com"}}), "null");
  EXPECT_EQ(answered("secret_key_remove", {{"email", "ann@example.com"}}), "null");
  EXPECT_EQ(answered("secret_key_read", {{"email", "ann@example.com"}}), "null");
  EXPECT_EQ(answered("secret_key_emails"), R"(["bob@example.com"])");

  // The entry carries the name the page documents.
  auto entry = sk::entry_name(" Bob@Example.com");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, "quillet.desktop.v1.secret.bob@example.com");
}

TEST_F(SecretKeyStore, BadArgumentsAreRefusedWithTheirSentence) {
  EXPECT_ERROR(run("secret_key_store", {{"email", "  "}, {"secretKey", "PM-AAAA"}}),
               "请填写邮箱。");
  EXPECT_ERROR(run("secret_key_store", {{"email", "ann@example.com"}, {"secretKey", ""}}),
               "Secret Key 不能为空。");
  EXPECT_ERROR(run("secret_key_read", {{"email", ""}}), "请填写邮箱。");
  EXPECT_FALSE(run("secret_key_store", {{"email", "ann@example.com"}}));
  EXPECT_EQ(answered("secret_key_emails"), "[]") << "nothing was stored";
}

TEST(SecretKeyStoreWithoutService, NothingIsStoredAndNothingFound) {
  testing_support::TempDir home;
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before != nullptr ? before : "";
  use_session_bus("unix:path=" + (home.path() / "no-bus").string());

  EXPECT_ERROR(sk::store("ann@example.com", core::SecretText("PM-AAAA")),
               "系统钥匙串不可用，本机没有记住 Secret Key。");
  auto read = sk::read("ann@example.com");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(sk::emails().empty());
  EXPECT_ERROR(sk::remove("ann@example.com"), "系统钥匙串不可用，本机的 Secret Key 没有清除。");
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "never a file instead";

  secret_service_disconnect();
  if (before != nullptr)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
