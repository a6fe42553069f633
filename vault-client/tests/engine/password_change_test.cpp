// The local master-password change: prepare, confirm under write.lock, the
// saved copy and the atomic replacement of device.json.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "sync_recorder.hpp"
#include "vault_client/password_change.hpp"
#include "vault_core/device_package.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

// The new password is 27 bytes, which is inside the byte range that the rule message states, and
// it differs from kPassword, so prepare() passes every check that the refusal cases below trip.
constexpr const char* kNewPassword = "a brand new master password";
// This message is expected whenever a prepared plan no longer holds at confirmation: an item was
// saved between the steps, or 300 seconds of clock time passed.
constexpr const char* kPlanVoid = "保险库已改变、重新解锁或确认已过期；未修改设备文件。";
// This message is expected when a value in device.json differs from what the plan saw. A file with
// the same values in another layout does not trigger it.
constexpr const char* kChangedElsewhere =
    "保险库或设备文件已被其他进程修改；未覆盖，请重新解锁核对。";
// The same-as-current case and the too-short case both end with this one message, so the test
// cannot tell which of the two checks fired.
constexpr const char* kRule = "新主密码需为 12 至 1024 字节，并与当前密码不同。";

// Looks only at the folder's top level for names starting with ".tmp". The tests use it to show
// that the atomic replacement leaves no staged file behind, whether the rename succeeded or
// failed.
bool has_temporary_file(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".tmp")) return true;
  return false;
}

// Members are initialised in declaration order. The clock must exist before open_copy uses it, the
// vault before engine binds to it, and device before old_device snapshots it. Each test gets a
// fresh copy of the vault.
struct PasswordChangeFixture : ::testing::Test {
  testing_support::FakeClock clock;
  // The tests call prepare() without unlocking first, so they rely on this copy starting unlocked
  // with kPassword.
  std::unique_ptr<OpenVault> vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  fs::path device = vault->folder / "device.json";
  // This snapshot of device.json is taken before any test step and is compared against after
  // refusals.
  std::string old_device = read_text(device);
  // Destination of the saved copy. The copy goes into a subfolder whose name starts with the
  // prefix checked below, and the directory must stay empty whenever confirmation is refused.
  TempDir chosen;

  client::Result<client::PasswordChangePlan> prepare() {
    return engine.prepare_password_change(secret(kPassword), secret(kNewPassword),
                                          secret(kNewPassword));
  }
  // The plan is moved in, so each test confirms a given plan at most once.
  client::Result<client::PasswordChangeResult> confirm(client::PasswordChangePlan plan) {
    return engine.change_password(std::move(plan), chosen.path());
  }
  // Nothing was saved in the chosen directory and device.json is as it was.
  void expect_nothing_written(const std::string& device_text) {
    EXPECT_TRUE(fs::is_empty(chosen.path()));
    EXPECT_EQ(read_text(device), device_text);
    // A refused confirmation also leaves the engine locked, not just the files untouched.
    EXPECT_FALSE(engine.status().unlocked);
  }
};

TEST_F(PasswordChangeFixture, ConfirmedChangeReplacesDeviceFileAndLocks) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error();
  // The description embeds the vault's folder path, so the expected text is built from
  // vault->folder.
  EXPECT_EQ(plan->description(), "更换此本机保险库的主密码？\n" + vault->folder.string() +
                                     "\n先在所选位置保存新设备文件，再替换本机库的设备文件；条目"
                                     "密文不变。\n完成后锁定，请用新主密码重新解锁并更新备份。旧"
                                     "设备文件与旧密码仍可解密旧密文副本。");
  auto result = confirm(std::move(*plan));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->replacement_confirmed);
  EXPECT_TRUE(result->status.selected);
  EXPECT_FALSE(result->status.unlocked);

  // Expected layout is chosen/<prefix-named subfolder>/device.json.
  const fs::path saved = result->saved_device;
  EXPECT_EQ(saved.filename(), "device.json");
  EXPECT_TRUE(saved.parent_path().filename().string().starts_with("主密码更换-"));
  EXPECT_EQ(saved.parent_path().parent_path(), chosen.path());
  // The saved copy and the replaced device.json must match byte for byte.
  EXPECT_EQ(read_text(saved), read_text(device));
  EXPECT_NE(read_text(device), old_device);
  EXPECT_FALSE(has_temporary_file(vault->folder));
  struct stat st {};
  ASSERT_EQ(::lstat(device.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits from st_mode, so only the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto before = record::read<core::DeviceFile>(old_device);
  const auto after = record::read<core::DeviceFile>(read_text(device));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->package.device_id, before->package.device_id);
  // The device identity is kept and the wrap revision rises by exactly one, for example from n to
  // n+1.
  EXPECT_EQ(after->package.wrap_revision, before->package.wrap_revision + 1);

  // After the change, the old password must no longer unlock the vault.
  EXPECT_FALSE(engine.unlock(secret(kPassword)));
  auto unlocked = engine.unlock(secret(kNewPassword));
  ASSERT_TRUE(unlocked) << unlocked.error();
  // All three records of the copy still open under the new password.
  EXPECT_EQ(unlocked->count, 3u);
}

TEST_F(PasswordChangeFixture, RefusedPreparationsLockTheVault) {
  // The first case also has a too-short password, yet it expects the mismatch message, which shows
  // that the confirmation match is checked before the length rule.
  const struct {
    const char* what;
    const char* current;
    const char* password;
    const char* confirmation;
    const char* message;
  } cases[] = {
      {"confirmation differs (checked first)", kPassword, "short", "other",
       "两次新主密码不一致，未修改任何文件。"},
      {"same as the current", kPassword, kPassword, kPassword, kRule},
      {"11 bytes", kPassword, "elevenbytes", "elevenbytes", kRule},
      {"wrong current", "not the right password", kNewPassword, kNewPassword,
       "当前主密码不正确，未修改任何文件。"},
  };
  for (const auto& c : cases) {
    // Every refusal locks the vault, so each case after the first has to unlock again before
    // preparing.
    if (!engine.status().unlocked) {
      ASSERT_TRUE(engine.unlock(secret(kPassword)));
    }
    auto plan = engine.prepare_password_change(secret(c.current), secret(c.password),
                                               secret(c.confirmation));
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error(), c.message) << c.what;
    EXPECT_FALSE(engine.status().unlocked) << c.what;
  }
  // None of the refused preparations touched device.json.
  EXPECT_EQ(read_text(device), old_device);
}

TEST_F(PasswordChangeFixture, AnItemSavedBetweenTheStepsVoidsTheConfirmation) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error();
  // Saving between prepare and confirm changes the vault that the plan was made against.
  ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("in between")));
  auto result = confirm(std::move(*plan));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPlanVoid);
  expect_nothing_written(old_device);
}

TEST_F(PasswordChangeFixture, ThePlanLastsLessThanThreeHundredSecondsOfUptime) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error();
  clock.advance(299s);
  ASSERT_TRUE(engine.unlocked());  // in use: only the plan's age counts
  // The plan is now exactly 300 seconds old, which is already too old to confirm.
  clock.advance(1s);
  auto result = confirm(std::move(*plan));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPlanVoid);
  expect_nothing_written(old_device);
}

TEST_F(PasswordChangeFixture, DeviceFileReformattedStillConfirms) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error();
  // Re-dumping with two-space indentation changes only the layout. The plan's check compares
  // values, as the digest tests below show, so confirmation still goes ahead.
  write_text(device, nlohmann::json::parse(old_device).dump(2) + "\n");
  auto result = confirm(std::move(*plan));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->replacement_confirmed);
  EXPECT_EQ(read_text(device), read_text(result->saved_device));
}

TEST_F(PasswordChangeFixture, DeviceFileWithAChangedValueIsNotReplaced) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error();
  auto json = nlohmann::json::parse(old_device);
  json["origin"] = "https://elsewhere.example";
  const std::string changed = json.dump();
  write_text(device, changed);
  auto result = confirm(std::move(*plan));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kChangedElsewhere);
  // The tampered text stays in place: the file is not overwritten back to old_device.
  expect_nothing_written(changed);
}

TEST_F(PasswordChangeFixture, AHeldWriteLockRefusesAtOnce) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error();
  // flock locks belong to the open file description, so this separate open conflicts with the
  // engine even within the same process.
  const int other = ::open((vault->folder / "write.lock").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);  // a browser snapshot
  auto result = confirm(std::move(*plan));
  ::close(other);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "另一个进程正在写入保险库；本次未修改设备文件，没有等待或重试。");
  expect_nothing_written(old_device);
}

TEST_F(PasswordChangeFixture, FailedRenameKeepsTheOldDeviceFileAndSaysSo) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error();
  quillet_testing::SyncRecorder sync;
  sync.fail_rename_to(device);
  auto result = confirm(std::move(*plan));
  // A failed rename still returns a result rather than an error. The replacement_confirmed flag
  // reports that device.json was not replaced.
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->replacement_confirmed);
  EXPECT_FALSE(result->status.unlocked);
  EXPECT_EQ(read_text(device), old_device);
  EXPECT_FALSE(has_temporary_file(vault->folder));
  // The copy was saved before the replacement was tried.
  ASSERT_TRUE(fs::exists(result->saved_device));
  // The saved copy is the new-password file, not a copy of the old one.
  EXPECT_NE(read_text(result->saved_device), old_device);
  // The old file stays in force, so the old password still unlocks.
  auto unlocked = engine.unlock(secret(kPassword));
  EXPECT_TRUE(unlocked) << unlocked.error();
}

TEST(DeviceFileDigest, LayoutDoesNotCountButValuesDo) {
  const std::string text = read_text(template_vault().folder / "device.json");
  auto json = nlohmann::json::parse(text);
  auto compact = client::device_file_digest(text);
  auto indented = client::device_file_digest(json.dump(4));
  // Changing a single value, here wrap_revision, must change the digest even though the layout is
  // compact in both inputs.
  json["package"]["wrap_revision"] = 7;
  auto changed = client::device_file_digest(json.dump());
  ASSERT_TRUE(compact && indented && changed);
  EXPECT_EQ(*compact, *indented);
  EXPECT_NE(*compact, *changed);
  // An open vault's own record has the digest of its file.
  auto vault = core::UnlockedVault::unlock(secret(kPassword).bytes(), text);
  ASSERT_TRUE(vault);
  // The device_file() text of an unlocked vault hashes to the same digest as the file it was
  // opened from.
  EXPECT_EQ(client::device_file_digest(vault->device_file()), compact);
}

TEST(DeviceFileDigest, TextThatIsNotADeviceFileIsRefused) {
  const std::string text = read_text(template_vault().folder / "device.json");
  // The refused inputs are empty text, trailing garbage, a doubled document, a document truncated
  // by one byte, and a document with an unsupported format value.
  for (const std::string& bad : {std::string(), text + "x", text + text,
                                 text.substr(0, text.size() - 1), std::string("{\"format\":2}")}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR(client::device_file_digest(bad), "文件格式不支持或已经损坏。");
  }
}

}  // namespace
