// Selecting a cloud device file and unlocking it as a read-only snapshot.
#include <gtest/gtest.h>

#include "cloud_engine_support.hpp"

namespace cloud_engine_test {
namespace {

constexpr const char* kForeign = "设备包格式或服务地址不符合要求；请选择已登记的本机设备文件。";

class CloudVaultTest : public CloudEngineTest {};

// Selection must not contact the service: the device is only marked as a selected, read-only cloud
// location and stays locked.
TEST_F(CloudVaultTest, SelectsADeviceFileOfThisServiceLockedWithoutContactingIt) {
  const fs::path file = write_device(devices().a);
  auto status = engine.select_cloud(file);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->selected);
  EXPECT_FALSE(status->unlocked);
  EXPECT_FALSE(status->local_only);
  EXPECT_TRUE(status->read_only);
  EXPECT_EQ(status->location, file.string());
  // Selecting it again keeps it selected and locked.
  ASSERT_TRUE(engine.select_cloud(file));
  EXPECT_TRUE(engine.status().selected);
  // An empty service log shows that neither selection sent any request.
  EXPECT_TRUE(service().log().empty());
}

TEST_F(CloudVaultTest, RefusedDeviceFilesLeaveNothingSelected) {
  const std::string good = device_file_text(devices().a);
  // Quotes are part of the search text, so only a whole quoted origin value is swapped, for
  // example the origin plus "/" for the trailing-slash case.
  auto with_origin = [&](const std::string& origin) {
    std::string text = good;
    const std::string from = "\"" + service().origin() + "\"";
    text.replace(text.find(from), from.size(), "\"" + origin + "\"");
    return text;
  };
  // Replaces the first occurrence of device a's public key in the good text with the given key
  // text.
  auto with_public_key = [&](const std::string& key) {
    std::string text = good;
    const std::string& from = devices().a.package().public_key;
    text.replace(text.find(from), from.size(), key);
    return text;
  };
  std::string format3 = good;
  // 10 is the length of "format":2 with its quotes, so exactly that member becomes "format":3.
  format3.replace(format3.find("\"format\":2"), 10, "\"format\":3");
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::string message;
  };
  // Every case is a variation of one good file, so the refusal can only come from the one changed
  // property: exact origin, full key, format 2, mode 0600 and known fields only.
  const std::vector<Case> cases = {
      {"origin with a trailing slash", with_origin(service().origin() + "/"), 0600, kForeign},
      {"origin of another service", with_origin("https://vault.example"), 0600, kForeign},
      {"package with a short key", with_public_key("AAAA"), 0600, kForeign},
      {"device file format 3", format3, 0600, kForeign},
      {"readable by others", good, 0644, "保险库私有文件权限必须为 0600。"},
      {"not JSON", "{\"format\":", 0600, "文件格式不支持或已经损坏。"},
      {"unknown field", good.substr(0, good.size() - 1) + ",\"extra\":1}", 0600,
       "文件格式不支持或已经损坏。"},
  };
  const fs::path selected = write_device(devices().a, "selected");
  // Each round selects a good file first, so the test shows that a refused file also clears an
  // existing selection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(engine.select_cloud(selected));
    const fs::path file = dir.path() / "candidate.json";
    // Removed first so that each case writes a newly created candidate file.
    fs::remove(file);
    write_text(file, c.text, c.mode);
    auto status = engine.select_cloud(file);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.message);
    EXPECT_FALSE(engine.status().selected);
  }
}

// The wrong password fails before any items are fetched, and the device stays selected; the right
// one yields the two registered items, read-only.
TEST_F(CloudVaultTest, UnlockGivesAReadOnlySnapshotOfTheServiceItems) {
  register_ab();
  const fs::path file = write_device(devices().a);
  ASSERT_TRUE(engine.select_cloud(file));

  auto wrong = engine.unlock(secret("not the password at all"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "解锁失败，请核对主密码和设备包。");
  EXPECT_TRUE(engine.status().selected);
  // Zero item requests show the wrong password is rejected before the pull.
  EXPECT_EQ(service().count("GET", "items"), 0u);

  unlock();
  const client::VaultStatus status = engine.status();
  EXPECT_TRUE(status.read_only);
  EXPECT_FALSE(status.local_only);
  EXPECT_EQ(status.count, 2u);

  // The first listed row is "Alpha" while the first service item is "beta", so list does not keep
  // the service's order.
  auto rows = engine.list("", "");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].title.view(), "Alpha");
  auto record = engine.get(devices().items[0].id);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->title.view(), "beta");

  const char* read_only = "云端快照当前只读，未提交任何修改。";
  // Save and delete are both refused with the same read-only message, and neither one locks the
  // snapshot.
  auto saved = engine.save(std::nullopt, 0, *record);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), read_only);
  auto deleted = engine.delete_item(devices().items[0].id, 1);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), read_only);
  EXPECT_TRUE(engine.status().unlocked);
  // The service reports no open tokens after the pull and the refused writes.
  EXPECT_EQ(service().open_tokens(), 0u);
}

// Two refusals with different outcomes: a client maker that fails leaves the previously unlocked
// vault at its old location, while a device file with mode 0644 clears selection and unlock.
TEST_F(CloudVaultTest, AClientThatCannotBeBuiltKeepsTheOpenVaultAndA0644FileClosesIt) {
  const fs::path file = open_a();
  // This maker fails every time, so selecting device b fails at client construction rather than at
  // the file.
  engine.set_cloud_client_maker([](const platform::Clock&) -> cloud::Result<cloud::CloudClient> {
    return std::unexpected(std::string("no client"));
  });
  const fs::path other = write_device(devices().b, "b");
  auto refused = engine.select_cloud(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), cloud::messages::failure);
  client::VaultStatus status = engine.status();
  EXPECT_TRUE(status.unlocked);
  EXPECT_EQ(status.location, file.string());

  // The working maker is restored, so the next refusal comes from the file mode alone.
  engine.set_cloud_client_maker(maker());
  ::chmod(other.c_str(), 0644);
  ASSERT_FALSE(engine.select_cloud(other));
  status = engine.status();
  EXPECT_FALSE(status.selected);
  EXPECT_FALSE(status.unlocked);
}

// Revocation only shows up when unlock pulls from the service: selection still succeeds, and the
// failed pull keeps the device selected but locked.
TEST_F(CloudVaultTest, AFailedPullLeavesTheDeviceSelectedAndLocked) {
  register_ab();
  service().set_revoked(devices().a.device_id(), true);
  ASSERT_TRUE(engine.select_cloud(write_device(devices().a)));
  auto unlocked = engine.unlock(secret(kPassword));
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), cloud::messages::device_refused);
  const client::VaultStatus status = engine.status();
  EXPECT_TRUE(status.selected);
  EXPECT_FALSE(status.unlocked);
}

}  // namespace
}  // namespace cloud_engine_test
