// Adding a device to an open cloud vault: the plan, its deadline and checks,
// the new device file and the registration.
#include <gtest/gtest.h>

#include "cloud_engine_support.hpp"
#include "vault_core/uuid.hpp"

namespace cloud_engine_test {
namespace {

constexpr const char* kNameRule = "设备名称需为 1 至 50 字符、最多 100 字节，不能包含控制字符。";
constexpr const char* kExpired = "添加设备确认已过期或保险库已重新解锁；未保存或登记新设备。";
constexpr const char* kChanged = "原设备选择或文件已改变，请重新解锁核对；未保存或登记新设备。";

// Fills the service's list with listed devices that never log in.
void seed_up_to(std::size_t total) {
  // Counting starts from the current list size, so the list ends at exactly total entries, and
  // nothing is added if it already holds that many.
  for (std::size_t n = service().devices().size(); n < total; ++n) {
    // Each filler gets a fresh identifier, reuses b's public key, sits at revision 1 and has its
    // last field, revoked, set to false.
    service().seed_listed(
        {core::new_identifier(), "filler", devices().b.package().public_key, 1, false});
  }
}

// Adds a real directory, chosen, inside the temporary directory, where the tests save new device
// files.
class CloudAdditionTest : public CloudEngineTest {
 protected:
  void SetUp() override {
    CloudEngineTest::SetUp();
    chosen = dir.path() / "chosen";
    fs::create_directory(chosen);
  }

  // Throws with the engine's own message on refusal, so a test that expects success fails with
  // that text rather than with an empty result.
  client::DeviceAdditionPlan prepare(std::string_view name = "平板") {
    auto plan = engine.prepare_device_addition(secret(kNewPassword), secret(kNewPassword), name);
    if (!plan) throw std::runtime_error(plan.error());
    return std::move(*plan);
  }

  fs::path chosen;
};

// The cases share one engine and one service and run in order. After each refusal the loop
// restores a's file and unlocks again. The 256-device case comes last because seed_up_to leaves
// its fillers on the service for the rest of the test.
TEST_F(CloudAdditionTest, RefusedPreparationsLockTheVault) {
  struct Case {
    const char* what;
    std::string password;
    std::string confirmation;
    std::string name;
    std::function<void()> before;
    std::string message;
  };
  // Declared before the cases so the replacing lambda can capture it by reference; it is only
  // assigned, by open_a, just before the loop.
  fs::path file;
  const std::string p(kNewPassword);
  std::string cjk50;
  // "字" takes 3 bytes in UTF-8, so 50 of them make 50 characters but 150 bytes, over the 100-byte
  // limit.
  for (int i = 0; i < 50; ++i) cjk50 += "字";
  const std::vector<Case> cases = {
      {"confirmation mistyped", p, p + "x", "n", nullptr,
       "新设备主密码需为 12 至 1024 字节，且两次输入一致；未生成或登记设备。"},
      {"password of 11 bytes", "elevenbytes", "elevenbytes", "n", nullptr,
       "新设备主密码需为 12 至 1024 字节，且两次输入一致；未生成或登记设备。"},
      {"50 Chinese characters are 150 bytes", p, p, cjk50, nullptr, kNameRule},
      {"51 letters", p, p, std::string(51, 'n'), nullptr, kNameRule},
      {"a tab inside", p, p, "my\tpad", nullptr, kNameRule},
      {"ill-formed UTF-8", p, p, "my\xC3pad", nullptr, kNameRule},
      {"blank", p, p, " \u3000 ", nullptr, kNameRule},
      {"the device file was replaced", p, p, "n",
       [&] {
         // The file is replaced with b's device file, so its bytes no longer match a's.
         fs::remove(file);
         write_text(file, device_file_text(devices().b));
       },
       "原设备文件已改变，请重新解锁核对；未生成设备。"},
      {"256 devices listed", p, p, "n", [] { seed_up_to(256); },
       "当前客户端设备数量上限为 256，未生成或登记新设备。"},
  };
  file = open_a();
  const std::string original = read_text(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each hook runs after the previous case has restored the file and unlocked again, so it
    // starts from an open vault.
    if (c.before) c.before();
    auto plan = engine.prepare_device_addition(secret(c.password), secret(c.confirmation), c.name);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.message);
    EXPECT_FALSE(engine.status().unlocked);
    // Every refusal locked the vault, so the original bytes are written back and the vault
    // unlocked before the next case.
    fs::remove(file);
    write_text(file, original);
    unlock();
  }
  // None of the refused preparations sent a registration to the service.
  EXPECT_EQ(service().count("POST", "devices"), 0u);
}

TEST_F(CloudAdditionTest, AConfirmationWithin300SecondsSavesAndRegistersTheTrimmedName) {
  const fs::path file = open_a();
  // 255 listed devices plus the new one reach exactly the 256-device limit that the refusal case
  // hits.
  seed_up_to(255);
  auto plan = prepare("  平板  ");
  EXPECT_EQ(plan.name, "平板");
  // An identical rewrite of the device file keeps the plan.
  const std::string bytes = read_text(file);
  fs::remove(file);
  write_text(file, bytes);
  // 299,900 ms is 100 ms short of the 300 s after which
  // StalePlansAreRefusedWithoutWritingOrSending finds the plan expired.
  clock.advance(299'900ms);
  // Read before the plan is moved into add_cloud_device.
  const std::string new_id = plan.new_vault.device_id();

  auto result = engine.add_cloud_device(std::move(plan), chosen);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->enrollment_acknowledged);
  const fs::path saved = chosen / ("云端设备-" + new_id) / "device.json";
  EXPECT_EQ(result->saved_device, saved.string());
  EXPECT_EQ(mode_of(saved), 0600u);
  // After saving and registering, the engine is locked but still points at a's original file.
  EXPECT_FALSE(result->status.unlocked);
  EXPECT_EQ(result->status.location, file.string());

  const auto listed = service().devices();
  // 255 fillers plus the registered device give 256 entries, and the new device is last.
  ASSERT_EQ(listed.size(), 256u);
  EXPECT_EQ(listed.back().id, new_id);
  EXPECT_EQ(listed.back().name, "平板");
  // The saved file is a device of this service.
  EXPECT_TRUE(engine.select_cloud(saved));
}

// Each case prepares a fresh plan, spoils it in its own way and then tries to confirm it; the
// vault is restored and unlocked between cases.
TEST_F(CloudAdditionTest, StalePlansAreRefusedWithoutWritingOrSending) {
  const fs::path file = open_a();
  struct Case {
    const char* what;
    std::function<void()> between;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"300 s after preparation, the vault used meanwhile",
       [&] {
         // 200 s, a query that finds the vault still unlocked, then 100 s more make 300 s in all:
         // using the vault does not extend the plan's deadline.
         clock.advance(200s);
         ASSERT_TRUE(engine.unlocked());
         clock.advance(100s);
       },
       kExpired},
      {"a new unlock", [&] { unlock(); }, kExpired},
      {"one byte of the device file changed",
       [&] {
         const std::string bytes = read_text(file);
         fs::remove(file);
         // A trailing newline changes the file by one byte, which is enough for the plan to be
         // refused as changed.
         write_text(file, bytes + "\n");
       },
       kChanged},
  };
  const std::string original = read_text(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = prepare();
    c.between();
    auto result = engine.add_cloud_device(std::move(plan), chosen);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_FALSE(engine.status().unlocked);
    fs::remove(file);
    write_text(file, original);
    unlock();
  }
  // No refused plan left a folder or file in the chosen directory.
  EXPECT_EQ(entries(chosen), 0u);
  EXPECT_EQ(service().count("POST", "devices"), 0u);
}

TEST_F(CloudAdditionTest, WithTheServiceDownTheSavedFileIsReportedUnacknowledged) {
  open_a();
  auto plan = prepare();
  const std::string new_id = plan.new_vault.device_id();
  testing_doubles::Fault down;
  down.status = 503;
  // Only the health check fails with 503. The device file is still saved, but no registration
  // request is sent.
  service().script("GET", "health", down);
  auto result = engine.add_cloud_device(std::move(plan), chosen);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->enrollment_acknowledged);
  EXPECT_EQ(result->saved_device, (chosen / ("云端设备-" + new_id) / "device.json").string());
  EXPECT_TRUE(fs::is_regular_file(result->saved_device));
  EXPECT_FALSE(result->status.unlocked);
  EXPECT_TRUE(result->status.selected);
  EXPECT_EQ(service().count("POST", "devices"), 0u);
}

TEST_F(CloudAdditionTest, ALocalVaultCannotAddACloudDevice) {
  // create makes a local vault in the temporary directory; a local vault has no cloud device from
  // which to add another.
  ASSERT_TRUE(engine.create(dir.path(), secret(kPassword), secret(kPassword)));
  auto plan = engine.prepare_device_addition(secret(kNewPassword), secret(kNewPassword), "n");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "请先解锁已登记的云端设备，本机库不能添加云端设备。");
  EXPECT_FALSE(engine.status().unlocked);
}

}  // namespace
}  // namespace cloud_engine_test
