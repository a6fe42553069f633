// The road every account command travels: the three forms of the account
// idle rule on the uptime clock, the vault idle rule first, and the helpers
// of the account state (origin, time left, journal).
#include <gmock/gmock.h>

#include <chrono>

#include "account_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::AccountState;
using ::testing::HasSubstr;

class AccountRoad : public desktop_test::AccountCommands {
 protected:
  // Ages the session by `idle` on the uptime clock alone.
  void idle_for(std::chrono::nanoseconds idle) {
    with_state([&](AccountState& state) { state.last_activity_at = clock.uptime_now() - idle; });
  }
};

TEST_F(AccountRoad, IdleFormsEndTheSessionAt300SecondsNotBefore) {
  const auto registered = register_account();
  const std::string secret_key = registered["secret_key"];
  const std::string bad_code = args({{"email", desktop_test::kEmail}, {"code", "000000"}});
  const std::string bad_key_change =
      args({{"oldMaster", "x"}, {"newMaster", "y"}, {"secretKey", "not a key"}});
  struct Row {
    std::string_view command;
    std::string arguments;
    std::string before;  // the answer at 299.9 s (a part of it)
    std::string at_limit;
    bool ends_session;
  };
  const Row rows[] = {
      // answer ignored: the status is the signed-out one
      {"account_status", "{}", R"("signed_in":true)", R"("signed_in":false)", true},
      // applied: the body does not run
      {"account_change_password", bad_key_change, "Secret Key 格式不正确。",
       "账号会话已因闲置锁定，请重新登录。", true},
      // not run: the idle loop's business
      {"account_verify_code", bad_code, "invalid_code", "invalid_code", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    renew_session();
    idle_for(299'900ms);
    EXPECT_THAT(outcome(row.command, row.arguments), HasSubstr(row.before));
    EXPECT_TRUE(signed_in()) << "299.9 s of rest ends nothing";

    std::filesystem::remove(journal());
    idle_for(300s);
    EXPECT_THAT(outcome(row.command, row.arguments), HasSubstr(row.at_limit));
    EXPECT_EQ(signed_in(), !row.ends_session);
    EXPECT_EQ(std::filesystem::exists(journal()), row.ends_session)
        << "a session the rule ends has its journal saved first";
  }
}

TEST_F(AccountRoad, AnIdleVaultIsLockedFirstWithOneEvent) {
  create_vault();
  const auto registered = register_account();
  clock.advance(300s);

  // The account rule then ends the session in the same job.
  EXPECT_EQ(
      outcome("account_change_password", args({{"oldMaster", std::string(desktop_test::kMaster)},
                                               {"newMaster", "a new master password"},
                                               {"secretKey", registered["secret_key"]}})),
      "账号会话已因闲置锁定，请重新登录。");
  EXPECT_FALSE(status()["unlocked"].get<bool>());
  EXPECT_EQ(shell->count("vault-locked"), 1);
  EXPECT_EQ(service.count("POST", "account/password/prepare"), 0U);

  // A session already gone: the body's own answer.
  EXPECT_EQ(
      outcome(
          "account_change_password",
          args({{"oldMaster", "a"}, {"newMaster", "b"}, {"secretKey", registered["secret_key"]}})),
      "账号会话已关闭，请重新登录。");
  EXPECT_THAT(outcome("account_status"), HasSubstr(R"("signed_in":false)"));
  EXPECT_EQ(shell->count("vault-locked"), 1);
}

TEST_F(AccountRoad, IdleRemainingCountsFromTheLastActivity) {
  register_account();
  const auto remaining = [&] {
    return with_state([&](AccountState& s) { return desktop::account_idle_remaining(s, clock); });
  };
  idle_for(100s);
  EXPECT_EQ(remaining(), std::chrono::nanoseconds(200s));
  idle_for(299'900ms);
  EXPECT_EQ(remaining(), std::chrono::nanoseconds(100ms));
  idle_for(300s);
  EXPECT_EQ(remaining(), std::nullopt);

  // An uptime clock behind the last activity counts as no time passed.
  idle_for(-10s);
  EXPECT_EQ(remaining(), std::chrono::nanoseconds(300s));
  EXPECT_THAT(outcome("account_status"), HasSubstr(R"("signed_in":true)"));

  ok("account_lock");
  EXPECT_EQ(remaining(), std::nullopt);
}

TEST_F(AccountRoad, TheJournalNeedsADataDirectoryAndMakesItsOwn) {
  register_account();
  const auto nested = home.path() / "gone" / "data";
  with_state([&](AccountState& s) {
    s.set_data_dir(std::nullopt);
    std::filesystem::remove(journal());
    desktop::save_account_journal(s);
    EXPECT_ERROR(desktop::biometric_data_dir(s), "应用数据目录不可用，无法使用生物识别解锁。");

    s.set_data_dir(nested);
    desktop::save_account_journal(s);
    EXPECT_EQ(desktop::biometric_data_dir(s), nested);
  });
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_TRUE(std::filesystem::exists(nested / "account-journal.json"));
  EXPECT_EQ(desktop_test::mode_of(nested), 0700U);
  EXPECT_EQ(desktop_test::mode_of(nested.parent_path()), 0700U);
}

TEST_F(AccountRoad, TheOriginComesFromTheEnvironmentOrTheBuild) {
  struct Row {
    const char* value;  // null: unset
    std::string origin_or_error;
  };
  const Row rows[] = {
      {nullptr, "https://account.orvane.com"},      {" \t ", "https://account.orvane.com"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"}, {"http://example.com", "https_required"},
      {"not an origin", "invalid_origin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value) {
      ::setenv("PM_ACCOUNT_ORIGIN", row.value, 1);
    } else {
      ::unsetenv("PM_ACCOUNT_ORIGIN");
    }
    auto client = desktop::account_client_for_origin();
    EXPECT_EQ(client ? client->origin() : client.error(), row.origin_or_error);
  }
}

TEST_F(AccountRoad, WithoutAnAccountStateTheCommandsAnswerAsLostJobs) {
  (**context.native->lock()).account.reset();
  EXPECT_ERROR(call("account_status"), "本机操作中断，没有自动重试。");
}

}  // namespace
