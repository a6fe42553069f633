// Listing and revoking the devices of the open vault through the dispatcher:
// the rows, the revocation alert, what reached the cloud service double, and
// the clipboard cleared whenever the session ended. (Adding a device runs the
// plan confirmation flow and is tested with it.)
#include "cloud_vault_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::cloud_service;
using Kind = desktop_test::RecordingShell::DialogKind;

// kTablet is the device seeded beside ours. kUnknown is never seeded, so the service does not know
// it.
constexpr std::string_view kTablet = "4b0c2a57-9d1e-4f6a-8c3b-2e7d5a1f9c60";
constexpr std::string_view kUnknown = "0f6c9a1e-3b2d-4e5f-8a7b-6c5d4e3f2a10";

class CloudDevices : public desktop_test::CloudVault {
 protected:
  // A cloud vault with a second device "平板" listed beside this one, and our
  // copy on the clipboard; this device's id.
  std::string open_with_tablet() {
    open_cloud_vault();
    cloud_service().seed_listed({std::string(kTablet), "平板", std::string(43, 'A'), 1, false});
    copy_to_clipboard("s3cret");
    return current_id();
  }
  // The id of the first row marked current, or "" if no row is.
  std::string current_id() {
    const auto list = ok("devices");
    for (const auto& row : list["devices"]) {
      if (row["current"].get<bool>()) return row["id"].get<std::string>();
    }
    return "";
  }
  bool unlocked() { return status()["unlocked"].get<bool>(); }
  // Counts DELETE requests that reached the service for the tablet, whether or not they were
  // accepted.
  std::size_t revocations() {
    return cloud_service().count("DELETE", "devices/" + std::string(kTablet));
  }
  std::string revoke(std::string_view id) { return nlohmann::json{{"id", id}}.dump(); }
};

TEST_F(CloudDevices, ALocalFolderListsItsOneDevice) {
  // A vault made by create_vault lists exactly one device: the current one, which cannot be
  // revoked.
  create_vault();
  auto list = ok("devices");
  EXPECT_TRUE(list["local_only"].get<bool>());
  ASSERT_EQ(list["devices"].size(), 1u);
  EXPECT_TRUE(list["devices"][0]["current"].get<bool>());
  EXPECT_FALSE(list["devices"][0]["can_revoke"].get<bool>());
  EXPECT_TRUE(status()["unlocked"].get<bool>());
}

TEST_F(CloudDevices, ACloudVaultListsTheRegisteredDevices) {
  const std::string self = open_with_tablet();
  auto list = ok("devices");
  EXPECT_FALSE(list["local_only"].get<bool>());
  ASSERT_EQ(list["devices"].size(), 2u);
  for (const auto& row : list["devices"]) {
    const bool is_self = row["id"] == self;
    EXPECT_EQ(row["name"], is_self ? "笔记本" : "平板");
    EXPECT_EQ(row["can_revoke"].get<bool>(), !is_self);
  }
  EXPECT_EQ(shell->clipboard, "s3cret") << "the session goes on";
}

TEST_F(CloudDevices, AnUnreachableServiceEndsTheSessionAndClearsTheClipboard) {
  open_with_tablet();
  testing_doubles::Fault down;
  down.status = 503;
  // A 503 on GET health is enough to fail the devices call, lock the vault and clear the
  // clipboard.
  cloud_service().script("GET", "health", down);
  auto listed = call("devices");
  ASSERT_FALSE(listed.has_value());
  EXPECT_FALSE(listed.error().empty());
  EXPECT_FALSE(unlocked());
  EXPECT_FALSE(shell->clipboard.has_value());
}

TEST_F(CloudDevices, RefusedRevocationsShowNoAlert) {
  const std::string self = open_with_tablet();
  struct Case {
    std::string id;
    std::string_view message;
  } cases[] = {
      {self, "不能撤销当前设备或无效编号，未提交任何请求。"},
      {"not a device id", "不能撤销当前设备或无效编号，未提交任何请求。"},
      {std::string(kUnknown), "设备不存在、已撤销或不能撤销，未提交撤销。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_ERROR(call("revoke_device", revoke(c.id)), c.message);
  }
  cloud_service().set_revoked(std::string(kTablet), true);
  EXPECT_ERROR(call("revoke_device", revoke(kTablet)),
               "设备不存在、已撤销或不能撤销，未提交撤销。");
  // Refusals happen before any alert: no dialog is shown, the vault stays unlocked, and no DELETE
  // is sent.
  EXPECT_TRUE(shell->dialogs.empty());
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(revocations(), 0u);
}

TEST_F(CloudDevices, CancellingTheAlertAnswersFalseAndSendsNothing) {
  open_with_tablet();
  shell->queue_alert(false);
  // Cancelling the alert gives the raw answer "false", not an error.
  EXPECT_EQ(raw("revoke_device", revoke(kTablet)), "false");
  ASSERT_EQ(shell->dialogs.size(), 1u);
  const auto& alert = shell->dialogs[0];
  EXPECT_EQ(alert.kind, Kind::alert);
  EXPECT_TRUE(alert.lock_free);
  EXPECT_EQ(alert.title, "撤销云端设备");
  EXPECT_EQ(alert.text, "撤销设备「平板」？\n设备编号：" + std::string(kTablet) +
                            "\n此设备将不能再次连接云端，已有离线或复制内容无法收回。\n"
                            "确认后保险库会锁定；请重新解锁核对。");
  EXPECT_EQ(revocations(), 0u);
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(shell->clipboard, "s3cret");
}

TEST_F(CloudDevices, ConfirmingSendsTheRevocationThenLocksWhateverTheServiceSaid) {
  struct Case {
    std::string_view what;
    std::optional<int> refused;  // the service's reply status
  } cases[] = {{"accepted", std::nullopt}, {"refused", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_with_tablet();
    if (c.refused) {
      testing_doubles::Fault fault;
      fault.status = c.refused;
      cloud_service().script("DELETE", "devices/" + std::string(kTablet), fault);
    }
    shell->queue_alert(true);
    auto answer = call("revoke_device", revoke(kTablet));
    if (c.refused) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_FALSE(answer.error().empty());
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(answer->view(), "true");
    }
    // Either way, exactly one DELETE is sent, and then the vault locks and the clipboard is
    // cleared.
    EXPECT_EQ(revocations(), 1u);
    EXPECT_FALSE(unlocked());
    EXPECT_FALSE(shell->clipboard.has_value());
  }
}

TEST_F(CloudDevices, ConfirmingAfterAMinuteIsRefused) {
  open_with_tablet();
  // The clock moves a full minute while the alert is open. Confirming then is already too late, so
  // no DELETE is sent.
  shell->queue_alert(true, [&] { clock.advance(60s); });
  EXPECT_ERROR(call("revoke_device", revoke(kTablet)),
               "撤销确认已过期或保险库已重新解锁，未提交撤销。");
  EXPECT_EQ(revocations(), 0u);
}

}  // namespace
