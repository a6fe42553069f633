// The device list of the open vault and revoking another cloud device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "cloud_engine_support.hpp"

namespace cloud_engine_test {
namespace {

constexpr const char* kNotRevocable = "设备不存在、已撤销或不能撤销，未提交撤销。";

class CloudRevocationTest : public CloudEngineTest {
 protected:
  client::RevocationPlan prepare(const std::string& id) {
    auto plan = engine.prepare_revocation(id);
    if (!plan) throw std::runtime_error(plan.error());
    return std::move(*plan);
  }
  // Counts only DELETE requests aimed at b's path.
  std::size_t deletes() const { return service().count("DELETE", "devices/" + b_id); }

  // Taken from the shared devices, so they match the ids that register_ab puts on the service.
  const std::string a_id = devices().a.device_id();
  const std::string b_id = devices().b.device_id();
};

TEST_F(CloudRevocationTest, RowsSayWhichDevicesCanBeRevoked) {
  open_a();
  // Rows follow registration order, a then b. The current device a cannot be revoked; b can.
  auto list = engine.devices();
  ASSERT_TRUE(list) << list.error();
  EXPECT_FALSE(list->local_only);
  EXPECT_EQ(list->vault_id, devices().a.vault_id());
  ASSERT_EQ(list->devices.size(), 2u);
  const client::DeviceRow& a = list->devices[0];
  const client::DeviceRow& b = list->devices[1];
  EXPECT_EQ(a.id, a_id);
  EXPECT_EQ(a.name, "笔记本");
  EXPECT_EQ(a.revision, 1u);
  EXPECT_TRUE(a.current);
  EXPECT_FALSE(a.can_revoke);
  EXPECT_EQ(b.id, b_id);
  EXPECT_FALSE(b.current);
  EXPECT_TRUE(b.can_revoke);

  // With b revoked, a is the last active device: nothing can be revoked.
  service().set_revoked(b_id, true);
  // With b revoked, a is the only active device, so neither row can be revoked and
  // prepare_revocation refuses b.
  list = engine.devices();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->devices[1].revoked);
  EXPECT_FALSE(list->devices[0].can_revoke || list->devices[1].can_revoke);
  auto plan = engine.prepare_revocation(b_id);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), kNotRevocable);
  // This refusal leaves the vault unlocked, unlike a failed device list.
  EXPECT_TRUE(engine.status().unlocked);
}

TEST_F(CloudRevocationTest, AFailedListLocksTheVault) {
  open_a();
  // An empty registered name makes the service's list invalid, and the failed list locks the
  // vault.
  service().rename(b_id, "");
  auto list = engine.devices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), cloud::messages::device_list_invalid);
  EXPECT_FALSE(engine.status().unlocked);
}

TEST_F(CloudRevocationTest, ALocalVaultListsItselfAndContactsNobody) {
  // A local vault yields one row for itself, and neither the list nor the refused revocation sends
  // any request.
  ASSERT_TRUE(engine.create(dir.path(), secret(kPassword), secret(kPassword)));
  auto list = engine.devices();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->local_only);
  ASSERT_EQ(list->devices.size(), 1u);
  EXPECT_EQ(list->devices[0].name, "当前本机设备");
  EXPECT_EQ(list->devices[0].revision, 1u);
  EXPECT_TRUE(list->devices[0].current);
  EXPECT_FALSE(list->devices[0].can_revoke);
  auto plan = engine.prepare_revocation(b_id);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "本机库没有可撤销的云端设备。");
  EXPECT_TRUE(service().log().empty());
}

TEST_F(CloudRevocationTest, OwnOrUnlistedIdsAreRefusedAndTheVaultStaysOpen) {
  open_a();
  const std::string own = "不能撤销当前设备或无效编号，未提交任何请求。";
  // The current device's id and a malformed id are refused before the device list is fetched, so
  // no GET devices request is sent.
  for (const std::string& id : {a_id, std::string("not-a-uuid")}) {
    auto plan = engine.prepare_revocation(id);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), own);
  }
  EXPECT_EQ(service().count("GET", "devices"), 0u);
  // The upper-case form of b's id passes the first check, since it gets the other message, but it
  // matches no listed device, so the comparison is case-sensitive.
  std::string upper = b_id;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  auto plan = engine.prepare_revocation(upper);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), kNotRevocable);
  EXPECT_TRUE(engine.status().unlocked);
}

TEST_F(CloudRevocationTest, AConfirmationAt59_9SecondsRevokesAndLocks) {
  open_a();
  auto plan = prepare(b_id);
  // 59.9 s is 100 ms inside the 60 s window that the next test finds closed at exactly 60 s.
  clock.advance(59'900ms);
  auto revoked = engine.revoke_device(std::move(plan));
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(deletes(), 1u);
  EXPECT_TRUE(service().devices()[1].revoked);
  EXPECT_FALSE(engine.status().unlocked);
  // Revoking locked the vault, so even listing devices now gives the locked message.
  auto list = engine.devices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), kLocked);
}

TEST_F(CloudRevocationTest, AConfirmationAt60SecondsOrAfterANewUnlockIsRefusedAndKeepsTheVault) {
  open_a();
  auto late = prepare(b_id);
  // At exactly 60 s the plan is already expired, and this refusal keeps the vault unlocked.
  clock.advance(60s);
  auto refused = engine.revoke_device(std::move(late));
  ASSERT_FALSE(refused);
  const char* expired = "撤销确认已过期或保险库已重新解锁，未提交撤销。";
  EXPECT_EQ(refused.error(), expired);
  EXPECT_TRUE(engine.status().unlocked);

  auto stale = prepare(b_id);
  // A new unlock after the plan was made makes it stale even though no time has passed.
  unlock();
  refused = engine.revoke_device(std::move(stale));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), expired);
  EXPECT_TRUE(engine.status().unlocked);
  EXPECT_EQ(deletes(), 0u);
}

TEST_F(CloudRevocationTest, AnUnconfirmedRevocationStillLocks) {
  open_a();
  auto plan = prepare(b_id);
  testing_doubles::Fault broken;
  broken.status = 500;
  // The DELETE fails with 500. The result is reported as unconfirmed, and the vault locks anyway.
  service().script("DELETE", "devices/" + b_id, broken);
  auto revoked = engine.revoke_device(std::move(plan));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), cloud::messages::revocation_unconfirmed);
  EXPECT_FALSE(engine.status().unlocked);
}

}  // namespace
}  // namespace cloud_engine_test
