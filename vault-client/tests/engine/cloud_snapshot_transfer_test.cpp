// Backups, restores, Bitwarden files and the local password change with a
// read-only cloud snapshot open.
#include "cloud_engine_support.hpp"
#include "vault_client/backup.hpp"
#include "vault_client/password_change.hpp"

namespace cloud_engine_test {
namespace {

class CloudSnapshotTransferTest : public CloudEngineTest {};

// Each refusal is checked for leftovers: the refused backup creates no file, and the refused
// import leaves the snapshot unlocked.
TEST_F(CloudSnapshotTransferTest, SnapshotsExportButAreNeitherBackedUpNorWrittenInto) {
  open_a();
  const fs::path backup = dir.path() / "backup.json";
  auto backed_up = engine.backup(backup);
  ASSERT_FALSE(backed_up);
  EXPECT_EQ(backed_up.error(), "云端只读快照尚不支持备份，未创建文件。");
  EXPECT_FALSE(fs::exists(backup));

  // The backup path now exists, so the restore refusal checked next cannot come from a missing
  // file.
  write_text(backup, "{}");
  auto restore = engine.prepare_restore(backup);
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), "云端快照只读，未开始恢复。");

  const fs::path exported = dir.path() / "export.json";
  // The exported file is fed straight back into import, which must be refused without committing
  // anything.
  auto ok = engine.export_bitwarden(exported);
  ASSERT_TRUE(ok) << ok.error();
  auto imported = engine.import_bitwarden(exported);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "云端快照当前只读，未提交任何修改。");
  EXPECT_TRUE(engine.status().unlocked);

  auto change =
      engine.prepare_password_change(secret(kPassword), secret(kNewPassword), secret(kNewPassword));
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error(), "此入口仅更换本机库主密码，未修改云端设备。");
  // Unlike the refusals above, the refused password change also leaves the engine locked.
  EXPECT_FALSE(engine.status().unlocked);
}

}  // namespace
}  // namespace cloud_engine_test
