// Start-up reopens the remembered folder once per process; status reports
// where the vault stands.
#include "local_commands_fixture.hpp"

namespace {

class StatusCommands : public desktop_test::LocalCommands {};

// create_vault leaves the new folder remembered, so the first startup selects it locked and ends
// the open account session; after an unlock, a second startup keeps the vault unlocked with no
// warning because the restore does not run again.
TEST_F(StatusCommands, StartupReopensTheRememberedFolderLockedOnlyOnce) {
  EXPECT_EQ(raw("status"), R"({"selected":false,"unlocked":false,"location":null,"count":0,)"
                           R"("local_only":true,"read_only":false})");
  const auto folder = create_vault();
  account->session = true;

  EXPECT_EQ(raw("startup"),
            R"({"status":{"selected":true,"unlocked":false,"location":)" +
                nlohmann::json(folder.string()).dump() +
                R"(,"count":0,"local_only":true,"read_only":false},"warning":null})");
  EXPECT_FALSE(account->session) << "the restore ends every session";

  // A reloaded page: the vault it unlocked stays unlocked.
  ok("unlock", R"({"master":"correct horse battery"})");
  auto second = ok("startup");
  EXPECT_TRUE(second["status"]["unlocked"].get<bool>());
  EXPECT_TRUE(second["warning"].is_null());
}

TEST_F(StatusCommands, AMovedFolderWarnsOnce) {
  const auto folder = create_vault();
  // After the move, the first startup's restore fails and warns, and the second startup answers a
  // null warning because no restore runs a second time.
  std::filesystem::rename(folder, vaults() / "moved");
  auto first = ok("startup");
  EXPECT_FALSE(first["status"]["selected"].get<bool>());
  EXPECT_EQ(first["warning"],
            "上次的保险库无法打开，可能已移动、移除或权限有变化。请通过「打开保险库」重新选择；没有"
            "修改原目录。");
  EXPECT_TRUE(ok("startup")["warning"].is_null());
}

}  // namespace
