// Changing the master password of an open cloud device by rotating its
// package: the plan and its text, the saved file, the update and its proof.
#include <gtest/gtest.h>

#include "cloud_engine_support.hpp"

namespace cloud_engine_test {
namespace {

class CloudRotationTest : public CloudEngineTest {
 protected:
  // Registers a3, at wrap revision 3, beside b, then selects a3's file and unlocks it with
  // kPassword before every test.
  void SetUp() override {
    CloudEngineTest::SetUp();
    chosen = dir.path() / "chosen";
    fs::create_directory(chosen);
    // This device at wrap revision 3, with b beside it.
    service().register_device(devices().a3.package(), "笔记本");
    service().register_device(devices().b.package(), "desktop");
    service().seed_items(devices().items);
    file = write_device(devices().a3);
    EXPECT_TRUE(engine.select_cloud(file));
    unlock();
  }

  client::CloudRotationPlan prepare() {
    auto plan = engine.prepare_cloud_rotation(secret(kPassword), secret(kNewPassword),
                                              secret(kNewPassword));
    if (!plan) throw std::runtime_error(plan.error());
    return std::move(*plan);
  }

  fs::path chosen;
  fs::path file;
};

TEST_F(CloudRotationTest, AConfirmedRotationLeavesTheNewPackageOnTheServiceAndLocks) {
  auto plan = prepare();
  // Both plans come from the same unlock. The second is used only after the first has succeeded,
  // to show it is then refused.
  auto second = prepare();
  const std::string id = devices().a3.device_id();
  // The text names the registered device and the revision step 3 → 4 derived from a3's wrap
  // revision.
  EXPECT_EQ(plan.description(),
            "更换当前云端设备「笔记本」的主密码？\n设备编号：" + id +
                "\n包版本：3 → 4\n先保存新设备文件，再提交一次云端轮换并核对新身份。\n"
                "原设备文件保留；成功后须打开新文件。条目密文不变，其他设备不变。\n"
                "旧包与旧密码仍可解密离线密文副本；结果未确认时不要重复更换。");
  // Taken before the plan is moved, to check that the service ends up holding exactly this
  // package.
  const core::DevicePackage rotated = plan.new_vault.package();
  const std::string old_bytes = read_text(file);

  auto result = engine.rotate_cloud_device(std::move(plan), chosen);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->rotation_confirmed);
  EXPECT_EQ(service().package_of(id), rotated);
  EXPECT_FALSE(result->status.unlocked);
  EXPECT_EQ(result->status.location, file.string());
  // The original device file is left byte for byte unchanged; the rotated device is saved in a new
  // folder under chosen.
  EXPECT_EQ(read_text(file), old_bytes);
  const fs::path saved(result->saved_device);
  EXPECT_EQ(saved.filename(), "device.json");
  EXPECT_EQ(saved.parent_path().parent_path(), chosen);
  EXPECT_TRUE(saved.parent_path().filename().string().starts_with("云端轮换-"));

  // The first rotation locked the vault, so the second plan is refused as locked, and only one
  // package update reached the service.
  auto again = engine.rotate_cloud_device(std::move(second), chosen);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kLocked);
  EXPECT_EQ(service().count("PUT", "devices/" + id + "/package"), 1u);

  // The new file opens with the new password.
  ASSERT_TRUE(engine.select_cloud(saved));
  unlock(kNewPassword);
  EXPECT_EQ(engine.status().count, 2u);
}

// Each refusal locks the vault and the loop unlocks again. No case fetched the device list, so
// every check happens before the service is asked.
TEST_F(CloudRotationTest, RefusedPreparationsLockTheVault) {
  const std::string rule =
      "新主密码需为 12 至 1024 字节，两次一致且与原密码不同；未生成或提交轮换。";
  struct Case {
    const char* what;
    std::string current, password, confirmation, message;
  };
  const std::string p(kPassword), n(kNewPassword);
  const std::vector<Case> cases = {
      {"new equals current", p, p, p, rule},
      {"confirmation mistyped", p, n, n + "x", rule},
      {"new password of 11 bytes", p, "elevenbytes", "elevenbytes", rule},
      {"wrong current password", "not the current one", n, n, "当前设备主密码不正确，未提交轮换。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = engine.prepare_cloud_rotation(secret(c.current), secret(c.password),
                                              secret(c.confirmation));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.message);
    EXPECT_FALSE(engine.status().unlocked);
    unlock();
  }
  EXPECT_EQ(service().count("GET", "devices"), 0u);
}

TEST_F(CloudRotationTest, AnUnprovedRotationIsReportedUnconfirmedAndKeepsTheNewFile) {
  auto plan = prepare();
  testing_doubles::Fault broken;
  broken.status = 500;
  // Only the item fetch used as proof fails. The package update has already landed at revision 4,
  // yet the rotation is reported unconfirmed and the new file is kept.
  service().script("GET", "items", broken);
  auto result = engine.rotate_cloud_device(std::move(plan), chosen);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->rotation_confirmed);
  EXPECT_TRUE(fs::is_regular_file(result->saved_device));
  EXPECT_FALSE(result->status.unlocked);
  EXPECT_EQ(service().package_of(devices().a3.device_id())->wrap_revision, 4u);
}

TEST_F(CloudRotationTest, AStalePlanIsRefusedBeforeAnythingIsSaved) {
  auto plan = prepare();
  // 200 s, a check that the vault is still unlocked, then 100 s more make 300 s, enough for the
  // plan to expire.
  clock.advance(200s);
  ASSERT_TRUE(engine.unlocked());
  clock.advance(100s);
  auto result = engine.rotate_cloud_device(std::move(plan), chosen);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "轮换确认已过期或保险库已重新解锁；未保存或提交轮换。");
  EXPECT_FALSE(engine.status().unlocked);
  EXPECT_EQ(entries(chosen), 0u);
}

}  // namespace
}  // namespace cloud_engine_test
