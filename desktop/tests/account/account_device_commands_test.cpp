// Devices and the vault reset against the account double: listing and
// revoking devices, what counts as activity, and a reset that only the
// account's exact address confirms.
#include "two_devices_fixture.hpp"

namespace {

using namespace std::chrono_literals;
// The idle text is what a command answers when it applies the idle rule itself and finds 300 s
// without activity. The closed text below is what a command answers when it finds the session
// already ended.
constexpr std::string_view kIdleLocked = desktop::account_idle_text;
constexpr std::string_view kSessionClosed = desktop::account_closed_text;
using nlohmann::json;

// Refused whenever confirmEmail differs from the account's address at all. The loop below shows
// case, leading or trailing space and an empty value are each enough.
constexpr std::string_view kMismatch = "确认邮箱与当前账号不一致。";

// Every test starts with an account registered and signed in on device a, with no session on b.
class AccountDeviceCommands : public desktop_test::TwoDevices {
 protected:
  void SetUp() override { register_on_a(); }
  // True while the state holds an unlocked session, read under the state lock through with_state.
  bool signed_in(desktop_test::Device& device) {
    return device.with_state([](desktop::AccountState& s) { return s.unlocked() != nullptr; });
  }
};

TEST_F(AccountDeviceCommands, DevicesAreListedAsTheServiceSendsThemAndStayListedOnceRevoked) {
  auto listed = a.ok("account_devices");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const auto stored = service.account(kEmail)->devices;
  ASSERT_EQ(stored.size(), 1u);
  // The listing equals the service's own device record written out by record::write, so the
  // command passes the service's fields through unchanged.
  EXPECT_EQ(listed[0], json::parse(record::write(stored[0]).view()));
  EXPECT_EQ(listed[0]["name"], "Laptop");
  // The key must be present even when the service sends no time for it.
  EXPECT_TRUE(listed[0].contains("last_active")) << "null rather than left out";

  const std::string id = listed[0]["id"];
  // A successful revoke answers JSON null.
  EXPECT_EQ(a.ok("account_revoke_device", {{"id", id}}), nullptr);
  auto after = a.ok("account_devices");
  ASSERT_EQ(after.size(), 1u);
  // Revoking marks the device rather than removing it from the list.
  EXPECT_TRUE(after[0]["revoked"].get<bool>());
  // An id the service does not know is refused.
  EXPECT_FALSE(a.call("account_revoke_device", {{"id", "no-such-device"}}).has_value());
  // Revoking the account's only device, the one this session registered, does not sign it out.
  EXPECT_TRUE(signed_in(a));
}

// Shared fake clock: revoke at 200 s, sync at 400 s, list at 600 s, revoke again at 700 s.
TEST_F(AccountDeviceCommands, RevokingRestartsTheIdleTimeListingDoesNot) {
  const std::string id = a.ok("account_devices")[0]["id"];
  clock.advance(200s);
  a.ok("account_revoke_device", {{"id", id}});
  clock.advance(200s);
  // The sync succeeds because only 200 s have passed since the revocation restarted the idle time;
  // the sync counts as activity too.
  EXPECT_TRUE(a.call("account_sync").has_value()) << "400 s in, 200 s after the revocation";

  clock.advance(200s);
  a.ok("account_devices");
  clock.advance(100s);
  // The last activity was the sync at 400 s, and the listing at 600 s did not restart the time. At
  // 700 s exactly 300 s have passed, so this revoke applies the rule and answers the idle text.
  EXPECT_ERROR(a.call("account_revoke_device", {{"id", id}}), kIdleLocked);
  // The idle answer also ends the session.
  EXPECT_FALSE(signed_in(a));
  for (std::string_view command : {"account_devices", "account_reset_vault"}) {
    // Once the session has ended, both commands answer the closed text. The args carry both keys
    // so each command finds what it reads.
    EXPECT_ERROR(a.call(command, {{"id", id}, {"confirmEmail", kEmail}}), kSessionClosed);
  }
}

// Both sessions start at 0 s, so at 300 s both are idle and neither has run the rule yet.
TEST_F(AccountDeviceCommands, IdleDevicesListFindsNoSessionWhileTheResetAnswersTheIdleText) {
  b.install(another_session());
  clock.advance(300s);
  // The listing does not answer the idle text; it finds no session.
  EXPECT_ERROR(a.call("account_devices"), kSessionClosed);
  // The reset applies the rule and answers the idle text.
  EXPECT_ERROR(b.call("account_reset_vault", {{"confirmEmail", kEmail}}), kIdleLocked);
  // Neither idle answer reached the service.
  EXPECT_EQ(service.count("POST", "vault/reset"), 0u);
}

TEST_F(AccountDeviceCommands, OnlyTheExactAddressResetsTheVault) {
  ASSERT_TRUE(a.call("account_save", {{"record", {{"title", "Mail"}}}}).has_value());
  ASSERT_TRUE(a.call("account_save", {{"record", {{"title", "Bank"}}}}).has_value());
  // Differing only by case, by leading or trailing space, or by being empty is enough for a
  // refusal.
  for (std::string_view typed : {"ADA@example.com", " ada@example.com", "ada@example.com ", ""}) {
    EXPECT_ERROR(a.call("account_reset_vault", {{"confirmEmail", typed}}), kMismatch)
        << "\"" << typed << "\"";
  }
  // The comparison happens locally, before any request.
  EXPECT_EQ(service.count("POST", "vault/reset"), 0u) << "nothing was sent";

  service.script("POST", "vault/reset",
                 desktop_test::service_refuses(200, R"({"items_deleted":0,"ok":false})"));
  EXPECT_ERROR(a.call("account_reset_vault", {{"confirmEmail", kEmail}}), "request_failed");
  // After a refused reset, the local copy is left untouched.
  EXPECT_EQ(a.ok("account_items").size(), 2u) << "the local items stay";
  service.clear_faults();

  // The answer is the number of items deleted, here the two saved above.
  EXPECT_EQ(a.ok("account_reset_vault", {{"confirmEmail", kEmail}}), 2);
  EXPECT_EQ(a.ok("account_items"), json::array());
  EXPECT_EQ(a.ok("account_conflicts"), json::array());
  // A reset keeps the session signed in.
  EXPECT_TRUE(signed_in(a));
  auto journal = account_session::load_journal(a.journal_file());
  ASSERT_TRUE(journal.has_value());
  // The journal on disk is emptied as well: no base items and a cursor of 0.
  EXPECT_TRUE(journal->state.base.empty());
  EXPECT_EQ(journal->state.cursor, 0);
  // The next item starts the vault afresh.
  ASSERT_TRUE(a.call("account_save", {{"record", {{"title", "New"}}}}).has_value());
  EXPECT_EQ(a.ok("account_items").size(), 1u);
}

}  // namespace
