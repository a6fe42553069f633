// Removing a member with a new vault key, across three accounts on the
// account double: the order of calls, the roll-back of every failure before
// the owner holds the new key, a second run completing what a failed member
// wrap left, and the owner's wrap made to the session's own key whatever
// the member list says. After each case every stored item opens with the
// key that the owner's and the remaining member's wraps give.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "shared_vault_test_support.hpp"
#include "vault_core/uuid.hpp"

namespace {

using account_session::SharedVault;

class RotationTest : public SharedVaultTest {
 protected:
  void SetUp() override {
    vault_.emplace(shared_with_both());
    old_key_.emplace(vault_->key.clone());
  }

  account::Result<void> remove_leaving() {
    return owner().remove_member_with_rotation(vault_->vault_id, leaving().account_id());
  }

  std::string path(std::string_view what, std::string_view account_id) const {
    return "vaults/" + vault_->vault_id + "/" + std::string(what) + "/" + std::string(account_id);
  }

  // The paths asked for since `from`, with their methods.
  std::vector<std::string> calls_since(std::size_t from) {
    std::vector<std::string> calls;
    const auto log = service_.log();
    for (std::size_t i = from; i < log.size(); ++i) {
      calls.push_back(log[i].method + " " + log[i].path);
    }
    return calls;
  }

  // Nothing changed for the members: the removed one is still listed and
  // every item opens with the old key, which every wrap still gives.
  void expect_unchanged(std::size_t items) {
    auto detail = client().vault_detail(token_of(owner()), vault_->vault_id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->members.size(), 3u) << "the member is not removed";
    EXPECT_EQ(opening_with(*old_key_, vault_->vault_id), items);
    EXPECT_EQ(stored_count(vault_->vault_id), items);
    expect_all_open_for(vault_->vault_id, {&owner(), &member(), &leaving()});
  }

  // The rotation completed: the member is gone, the others open everything
  // with the new key, and the old key opens nothing.
  void expect_rotated(std::size_t items) {
    auto detail = client().vault_detail(token_of(owner()), vault_->vault_id);
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->members.size(), 2u);
    for (const auto& m : detail->members) EXPECT_NE(m.account_id, leaving().account_id());
    EXPECT_EQ(stored_count(vault_->vault_id), items);
    expect_all_open_for(vault_->vault_id, {&owner(), &member()});
    EXPECT_EQ(opening_with(*old_key_, vault_->vault_id), 0u);
    EXPECT_ERROR(leaving().open_shared(vault_->vault_id), "vault_not_found");
  }

  // The detail the service gives, with `edit` applied, answered in its place.
  template <class Edit>
  void script_detail(Edit edit) {
    auto detail = client().vault_detail(token_of(owner()), vault_->vault_id);
    ASSERT_TRUE(detail);
    edit(*detail);
    const auto body = record::write(*detail);
    service_.script("GET", "vaults/" + vault_->vault_id,
                    replaced_by(200, std::string(body.view())));
  }

  std::optional<SharedVault> vault_;
  std::optional<account::DerivedVaultKey> old_key_;
};

TEST_F(RotationTest, MovesEveryItemThenStoresTheOwnersWrapFirstThenRemoves) {
  add_items(*vault_, 3);
  const std::size_t from = service_.log().size();
  ASSERT_TRUE(remove_leaving());
  const std::string v = "vaults/" + vault_->vault_id;
  EXPECT_EQ(calls_since(from),
            (std::vector<std::string>{
                "GET " + v, "GET vaults", "GET sync/changes", "POST sync/push", "POST sync/push",
                "POST sync/push", "GET sync/changes", "PUT " + path("wraps", owner().account_id()),
                "PUT " + path("wraps", member().account_id()),
                "DELETE " + path("members", leaving().account_id())}));
  expect_rotated(3);
  // The member reads on with a vault opened again.
  auto theirs = member().vault_items(vault_->vault_id);
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(theirs->items.size(), 3u);
  for (const auto& item : theirs->items) EXPECT_FALSE(item.sealed);
}

TEST_F(RotationTest, AnEmptyVaultPushesNothing) {
  const auto pushes = service_.count("POST", "sync/push");
  ASSERT_TRUE(remove_leaving());
  EXPECT_EQ(service_.count("POST", "sync/push"), pushes);
  expect_rotated(0);
}

TEST_F(RotationTest, RefusedBeforeAnythingChanges) {
  add_items(*vault_, 1);
  std::size_t from = service_.log().size();
  EXPECT_ERROR(owner().remove_member_with_rotation(vault_->vault_id, owner().account_id()),
               "cannot_remove_owner");
  EXPECT_TRUE(calls_since(from).empty());
  EXPECT_ERROR(member().remove_member_with_rotation(vault_->vault_id, leaving().account_id()),
               "owner_required");

  script_detail([&](account::VaultDetail& d) { d.members[1].public_key.reset(); });
  EXPECT_ERROR(remove_leaving(), "member_identity_missing");
  service_.clear_faults();

  // A stored item that does not open with the vault key.
  const std::string id = core::new_identifier();
  const auto other = account::DerivedVaultKey::generate_random();
  service_.seed_items(
      vault_->vault_id,
      {{id, 1, other.encrypt_item(vault_->vault_id, id, 1, bytes_of("{}")).value()}});
  from = service_.log().size();
  EXPECT_ERROR(remove_leaving(), "item_decrypt_failed");
  EXPECT_EQ(calls_since(from).size(), 3u) << "detail, list and the full pull only";
  EXPECT_EQ(opening_with(*old_key_, vault_->vault_id), 1u);
}

TEST_F(RotationTest, AConflictAtTheThirdPushMovesTheFirstTwoBack) {
  add_items(*vault_, 3);
  testing_doubles::Fault conflict = replaced_by(
      200,
      R"({"results":[{"id":"x","server":{"deleted":false,"revision":1},"status":"conflict"}]})");
  conflict.before_change = true;
  conflict.first = 3;
  conflict.times = 1;
  service_.script("POST", "sync/push", conflict);
  EXPECT_ERROR(remove_leaving(), "rotation_conflict");
  service_.clear_faults();
  EXPECT_EQ(service_.count("PUT", path("wraps", owner().account_id())), 1u) << "at creation only";
  // The two moved items went back on their applied revision + 1.
  std::vector<std::int32_t> revisions;
  for (const auto& item : service_.items(vault_->vault_id)) revisions.push_back(item.revision);
  std::ranges::sort(revisions);
  EXPECT_EQ(revisions, (std::vector<std::int32_t>{1, 3, 3}));
  expect_unchanged(3);
}

// Every failure before the owner holds the new key: the moved items come
// back under the old key, no wrap changes and the member stays.
TEST_F(RotationTest, FailuresBeforeTheOwnerHoldsTheNewKeyRollBack) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;  // empty: the owner's own wrap
    bool applied;      // the service did the request before failing it
    std::size_t first;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"push failing unapplied", "POST", "sync/push", false, 2, "internal"},
      {"push failing applied", "POST", "sync/push", true, 2, "internal"},
      {"own wrap store failing unapplied", "PUT", "", false, 1, "internal"},
      {"own wrap store failing applied", "PUT", "", true, 1, "internal"},
  };
  add_items(*vault_, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_doubles::Fault failed = replaced_by(500, R"({"error":"internal"})");
    failed.before_change = !c.applied;
    failed.first = c.first;
    failed.times = 1;
    service_.script(c.method, c.path.empty() ? path("wraps", owner().account_id()) : c.path,
                    failed);
    EXPECT_ERROR(remove_leaving(), c.error);
    service_.clear_faults();
    expect_unchanged(3);
    const auto own = wrapped_key(owner(), vault_->vault_id);
    ASSERT_TRUE(own);
    EXPECT_EQ(account::sharing::vault_key_fingerprint(own->bytes()),
              account::sharing::vault_key_fingerprint(old_key_->bytes()));
  }
}

TEST_F(RotationTest, ASealFailureRollsBack) {
  add_items(*vault_, 2);
  // Last in id order, so the two before it have moved when its seal fails.
  const std::string id = "ffffffff-ffff-4fff-bfff-ffffffffffff";
  constexpr auto top = std::numeric_limits<std::int32_t>::max();
  const auto plain = record::write(login_record("top"));
  service_.seed_items(
      vault_->vault_id,
      {{id, top,
        old_key_->encrypt_item(vault_->vault_id, id, top, bytes_of(plain.view())).value()}});
  const auto pushes = service_.count("POST", "sync/push");
  EXPECT_ERROR(remove_leaving(), "item_encrypt_failed");
  EXPECT_EQ(service_.count("POST", "sync/push"), pushes + 2 + 2) << "two moved, two moved back";
  expect_unchanged(3);
}

TEST_F(RotationTest, AnItemTheMemberAddsAfterTheSnapshotStopsTheRotation) {
  add_items(*vault_, 2);
  // The member's push lands between the rotation's two moves, under the old key.
  const std::string id = core::new_identifier();
  const auto plain = record::write(login_record("member's"));
  service_.seed_before(
      "POST", "sync/push", 2, vault_->vault_id,
      {id, 1, old_key_->encrypt_item(vault_->vault_id, id, 1, bytes_of(plain.view())).value()});
  EXPECT_ERROR(remove_leaving(), "rotation_conflict");
  expect_unchanged(3);
}

TEST_F(RotationTest, AFailedMemberWrapIsCompletedByASecondRun) {
  add_items(*vault_, 2);
  testing_doubles::Fault failed = replaced_by(500, R"({"error":"internal"})");
  failed.before_change = true;
  failed.times = 1;
  service_.script("PUT", path("wraps", member().account_id()), failed);
  EXPECT_ERROR(remove_leaving(), "internal");
  service_.clear_faults();
  // The owner already holds the new key and the items stay under it.
  expect_all_open_for(vault_->vault_id, {&owner()});
  EXPECT_EQ(opening_with(*old_key_, vault_->vault_id), 0u);

  ASSERT_TRUE(remove_leaving());
  expect_rotated(2);
}

TEST_F(RotationTest, TheOwnersWrapIsMadeToItsOwnKeyWhateverTheListSays) {
  const auto stranger = account::sharing::IdentityKeypair::generate();
  const std::vector<std::function<void(account::VaultDetail&)>> lists = {
      [&](account::VaultDetail& d) { d.members[0].public_key = stranger.public_key_text(); },
      [&](account::VaultDetail& d) { d.members.erase(d.members.begin()); },
  };
  for (std::size_t round = 0; round < lists.size(); ++round) {
    SCOPED_TRACE(round == 0 ? "another key listed for the owner" : "the owner not listed");
    // A vault of its own each time, with the member to remove in it.
    if (round > 0) vault_.emplace(shared_with_both("Round 2"));
    old_key_.emplace(vault_->key.clone());
    add_items(*vault_, 2);
    script_detail(lists[round]);
    ASSERT_TRUE(remove_leaving());
    service_.clear_faults();
    expect_rotated(2);
  }
}

}  // namespace
