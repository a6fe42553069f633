// Page command results: the exact bytes the page receives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vault_client/page_results_account.hpp"
#include "vault_client/page_results_local.hpp"

namespace {

// Writes any record through record::write and copies the viewed bytes into an owned string for
// comparison.
template <class T>
std::string json(const T& value) {
  return std::string(record::write(value).view());
}

// With nothing selected, every field is still written: location is null, count is 0 and local_only
// is true.
const std::string nothing_selected =
    R"({"selected":false,"unlocked":false,"location":null,"count":0,"local_only":true,)"
    R"("read_only":false})";

// The location holds a quote and a backslash, so every composite below also checks escaping inside
// the nested status.
client::VaultStatus open_folder() {
  return {true, true, "/Users/a \"b\"\\c", 2, true, false};
}
const std::string open_folder_json =
    R"({"selected":true,"unlocked":true,"location":"/Users/a \"b\"\\c","count":2,)"
    R"("local_only":true,"read_only":false})";

// Each composite result nests the whole status object under "status". The expected texts are built
// by concatenation, so any change in how a status is written shows up in every composite.
TEST(LocalResults, StatusRecords) {
  EXPECT_EQ(json(client::VaultStatus{}), nothing_selected);
  EXPECT_EQ(json(open_folder()), open_folder_json);
  // An empty warning is written as null, after the nested status.
  EXPECT_EQ(json(client::StatusWithWarning{}),
            R"({"status":)" + nothing_selected + R"(,"warning":null})");
  // A non-ASCII warning is written as raw UTF-8.
  EXPECT_EQ(json(client::StatusWithWarning{open_folder(), "最近保险库设置无法读取"}),
            R"({"status":)" + open_folder_json + R"(,"warning":"最近保险库设置无法读取"})");
  // A cancelled dialog answers null, not an object of nulls.
  EXPECT_EQ(json(std::optional<client::StatusWithWarning>{}), "null");

  // The result kinds share the status and saved_device keys, but each one names its confirmation
  // flag differently: enrollment_acknowledged, rotation_confirmed or replacement_confirmed.
  EXPECT_EQ(json(client::CloudSetupResult{open_folder(), false}),
            R"({"status":)" + open_folder_json + R"(,"enrollment_acknowledged":false})");
  EXPECT_EQ(json(client::DeviceAdditionResult{open_folder(), "/d/new.json", true}),
            R"({"status":)" + open_folder_json +
                R"(,"saved_device":"/d/new.json","enrollment_acknowledged":true})");
  EXPECT_EQ(json(client::CloudRotationResult{open_folder(), "/d/n.json", true}),
            R"({"status":)" + open_folder_json +
                R"(,"saved_device":"/d/n.json","rotation_confirmed":true})");
  EXPECT_EQ(json(client::PasswordChangeResult{open_folder(), "/d/n.json", false}),
            R"({"status":)" + open_folder_json +
                R"(,"saved_device":"/d/n.json","replacement_confirmed":false})");
}

TEST(LocalResults, ListsAndRows) {
  // Devices are written as an array of objects in the order they were given, each with all six
  // fields.
  client::DeviceList list{
      false, "v", {{"d1", "Mac", 4, true, false, false}, {"d2", "Old", 1, false, true, false}}};
  EXPECT_EQ(json(list), R"({"local_only":false,"vault_id":"v","devices":[)"
                        R"({"id":"d1","name":"Mac","revision":4,"current":true,"revoked":false,)"
                        R"("can_revoke":false},)"
                        R"({"id":"d2","name":"Old","revision":1,"current":false,"revoked":true,)"
                        R"("can_revoke":false}]})");

  std::vector<client::EntrySummary> rows;
  // An empty vector is written as "[]", not null.
  EXPECT_EQ(json(rows), "[]");
  // An empty SecretText url is written as "", not null.
  rows.push_back({"i", 7, core::SecretText("login"), core::SecretText("Mail"), core::SecretText(""),
                  core::SecretText("ann")});
  EXPECT_EQ(json(rows), R"([{"id":"i","revision":7,"kind":"login","title":"Mail","url":"",)"
                        R"("username":"ann"}])");

  // deeplink_take
  EXPECT_EQ(json(std::optional<std::string>{}), "null");
  // A present optional string is written as a bare JSON string. '/', '?' and '=' stay unescaped.
  EXPECT_EQ(json(std::optional<std::string>{"quillet://authorize?x=1"}),
            R"("quillet://authorize?x=1")");
}

// Only title, password and updated_at are set. The unset username, url and notes appear as "" in
// the expected text, not as null.
account_session::AccountRecord sample_record() {
  account_session::AccountRecord r;
  r.title = core::SecretText("Mail");
  r.password = core::SecretText("pw");
  r.updated_at = core::SecretText("2026-01-01T00:00:00.000Z");
  return r;
}
const std::string sample_record_json =
    R"({"title":"Mail","username":"","password":"pw","url":"","notes":"",)"
    R"("updated_at":"2026-01-01T00:00:00.000Z"})";

TEST(AccountResults, StatusItemsAndConflicts) {
  // A default AccountStatus writes its text fields as null and both counts as 0.
  EXPECT_EQ(json(client::AccountStatus{}),
            R"({"signed_in":false,"email":null,"account_id":null,"vault_id":null,"items":0,)"
            R"("conflicts":0})");
  EXPECT_EQ(json(client::AccountStatus{true, "a@x", "acc", "v", 3, 1}),
            R"({"signed_in":true,"email":"a@x","account_id":"acc","vault_id":"v","items":3,)"
            R"("conflicts":1})");

  std::vector<client::AccountItem> items;
  // A revision of -1 is written as a signed number. A missing record is null, and a present one is
  // embedded whole.
  items.push_back({"i1", 3, false, true, std::nullopt});
  items.push_back({"i2", -1, true, false, sample_record()});
  EXPECT_EQ(json(items), R"([{"id":"i1","revision":3,"pending":false,"sealed":true,"record":null},)"
                         R"({"id":"i2","revision":-1,"pending":true,"sealed":false,"record":)" +
                             sample_record_json + "}]");

  // Each side carries its state name and an optional record. A deleted server side writes record
  // null.
  client::ConflictRow row{"i",
                          {client::ConflictState::ready, sample_record()},
                          {client::ConflictState::deleted, std::nullopt},
                          5};
  EXPECT_EQ(json(row), R"({"id":"i","local":{"state":"ready","record":)" + sample_record_json +
                           R"(},"server":{"state":"deleted","record":null},"server_revision":5})");
  EXPECT_EQ(json(client::ConflictSide{client::ConflictState::sealed, std::nullopt}),
            R"({"state":"sealed","record":null})");

  EXPECT_EQ(json(client::SyncSummary{2, 0, {"a", "b"}}),
            R"({"pulled":2,"pushed":0,"conflicts":["a","b"]})");
  // The newline inside kit is written as the escape \n.
  EXPECT_EQ(json(client::RegistrationResult{"acc", "v", core::SecretText("A3-XXXX"),
                                            core::SecretText("kit\ntext")}),
            R"({"account_id":"acc","vault_id":"v","secret_key":"A3-XXXX","kit":"kit\ntext"})");
}

TEST(AccountResults, VaultsMembersDevicesAndBiometrics) {
  // A nullopt name is written as null, while the other optional-looking texts here are plain
  // strings.
  EXPECT_EQ(json(client::VaultRow{"v", "shared", std::nullopt, "member", "read", 3, "o@x", false}),
            R"({"vault_id":"v","kind":"shared","name":null,"role":"member","access":"read",)"
            R"("member_count":3,"owner_email":"o@x","openable":false})");
  EXPECT_EQ(json(client::VaultDetailView{
                "v", "Team", "owner", "write", {{"a", "a@x", "member", "read", true, false}}}),
            R"({"vault_id":"v","name":"Team","role":"owner","access":"write","members":[)"
            R"({"account_id":"a","email":"a@x","role":"member","access":"read","has_wrap":true,)"
            R"("has_identity":false}]})");

  // The page's device list uses the service's rows unchanged.
  std::vector<account::AccountDevice> devices{{"d", "Mac", "pk", 2, false, "2026", std::nullopt},
                                              {"e", "Old", "pk2", 1, true, "2025", -5}};
  // last_active is null when absent and signed when present, as -5 shows. These rows are written
  // field for field as the service type declares them.
  EXPECT_EQ(json(devices),
            R"([{"id":"d","name":"Mac","public_key":"pk","wrap_revision":2,"revoked":false,)"
            R"("created_at":"2026","last_active":null},)"
            R"({"id":"e","name":"Old","public_key":"pk2","wrap_revision":1,"revoked":true,)"
            R"("created_at":"2025","last_active":-5}])");

  // Each optional field of BiometricStatus is null when empty. Non-ASCII labels pass through
  // unchanged.
  EXPECT_EQ(json(biometric::BiometricStatus{false, false, std::nullopt, "不可用", std::nullopt,
                                            "生物识别", "用生物识别解锁"}),
            R"({"available":false,"enabled":false,"email":null,"reason":"不可用","kind":null,)"
            R"("name":"生物识别","label":"用生物识别解锁"})");
  EXPECT_EQ(json(biometric::BiometricStatus{true, true, "a@x", std::nullopt, "touch_id", "Touch ID",
                                            "用 Touch ID 解锁"}),
            R"({"available":true,"enabled":true,"email":"a@x","reason":null,"kind":"touch_id",)"
            R"("name":"Touch ID","label":"用 Touch ID 解锁"})");
}

// write_generic_result orders keys by their bytes, whatever the declaration or assignment order.
// Here the fields are set as skipped, format, failed, count but come out as count, failed, format,
// skipped.
TEST(AccountResults, GenericObjectsInKeyByteOrder) {
  client::ImportSummary import;
  import.skipped.emplace_back("第 2 行：缺少名称");
  import.format = "Bitwarden JSON";
  import.failed.emplace_back("「Mail」：失败");
  import.count = 4;
  EXPECT_EQ(client::write_generic_result(import).view(),
            R"({"count":4,"failed":["「Mail」：失败"],"format":"Bitwarden JSON",)"
            R"("skipped":["第 2 行：缺少名称"]})");
  // A single-field summary is still a full object.
  EXPECT_EQ(client::write_generic_result(client::ExportSummary{9}).view(), R"({"count":9})");

  // Nested objects are sorted too: inside my_wrap, key_fp comes before wrapped_key, and every
  // vault's keys run from access to vault_id.
  client::OAuthVaultList list;
  list.vaults.push_back(
      {"v1", "personal", std::nullopt, "owner", "write", 1, std::nullopt, std::nullopt});
  list.vaults.push_back(
      {"v2", "shared", "Team", "member", "read", 2, "o@x", account::WrapInfo{"wrapped", "fp"}});
  EXPECT_EQ(client::write_generic_result(list).view(),
            R"({"vaults":[)"
            R"({"access":"write","kind":"personal","member_count":1,"my_wrap":null,"name":null,)"
            R"("owner_email":null,"role":"owner","vault_id":"v1"},)"
            R"({"access":"read","kind":"shared","member_count":2,)"
            R"("my_wrap":{"key_fp":"fp","wrapped_key":"wrapped"},"name":"Team",)"
            R"("owner_email":"o@x","role":"member","vault_id":"v2"}]})");
}

}  // namespace
