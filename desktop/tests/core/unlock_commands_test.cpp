// Unlock opens the selected vault and ends nothing else; lock ends every
// session and keeps the selection.
#include "local_commands_fixture.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNothing =
    R"({"selected":false,"unlocked":false,"location":null,"count":0,"local_only":true,)"
    R"("read_only":false})";
constexpr std::string_view kRight = R"({"master":"correct horse battery"})";
constexpr std::string_view kWrong = R"({"master":"wrong horse battery"})";

class UnlockCommands : public desktop_test::LocalCommands {};

TEST_F(UnlockCommands, LockEndsEverySessionAndIsIdempotent) {
  account->session = true;
  EXPECT_EQ(raw("lock"), kNothing);
  EXPECT_EQ(account->steps, (std::vector<std::string>{"cache", "journal", "drop", "activity"}));
  EXPECT_EQ(raw("lock"), kNothing);

  const auto folder = create_vault();
  save(R"({"title":"mail"})");
  auto locked = ok("lock");
  EXPECT_EQ(locked["location"], folder.string());
  EXPECT_FALSE(locked["unlocked"].get<bool>());
  EXPECT_EQ(locked["count"], 0);
  EXPECT_EQ(shell->count("vault-locked"), 0) << "lock emits nothing of its own";

  // An idle vault is locked by the preamble, with its event, then answered.
  ok("unlock", kRight);
  clock.advance(300s);
  EXPECT_FALSE(ok("lock")["unlocked"].get<bool>());
  EXPECT_EQ(shell->count("vault-locked"), 1);
}

TEST_F(UnlockCommands, UnlockOpensTheSelectedVaultAndEndsNothingElse) {
  EXPECT_ERROR(call("unlock", kRight), "请先选择保险库目录。");
  create_vault();
  save(R"({"title":"mail"})");
  ok("lock");
  account->session = true;
  account->steps.clear();

  auto wrong = call("unlock", kWrong);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(status()["unlocked"].get<bool>());

  auto unlocked = ok("unlock", kRight);
  EXPECT_TRUE(unlocked["unlocked"].get<bool>());
  EXPECT_EQ(unlocked["count"], 1);
  EXPECT_TRUE(account->session);
  EXPECT_TRUE(account->steps.empty());

  // A wrong password while unlocked: the open session was dropped first.
  EXPECT_ERROR(call("unlock", kWrong), wrong.error());
  EXPECT_FALSE(status()["unlocked"].get<bool>());
}

}  // namespace
