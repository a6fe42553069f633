// Shared vaults across three accounts on the account double: creating,
// inviting, a member reading and writing, conflicts between members, and
// what opening refuses.
#include <gtest/gtest.h>

#include "shared_vault_test_support.hpp"

namespace {

using account_session::SharedVault;

// A missing record means the item did not open, so the title reads "<sealed>".
std::string title_of(const account_session::AccountItem& item) {
  return item.record ? std::string(item.record->title.view()) : std::string("<sealed>");
}

// The owner's stored wrap carries the vault key's fingerprint. The member opens the vault through
// vault_items with their own wrap and gets the same key bytes. Edits flow both ways: the member's
// update puts the item at revision 2, and the owner's delete reaches the member after a sync.
TEST_F(SharedVaultTest, OwnerAndMemberShareItemsBothWays) {
  auto vault = shared_with_both();
  EXPECT_EQ(vault.role, "owner");
  EXPECT_EQ(vault.access, "write");
  EXPECT_EQ(vault.name, "Family");
  const auto wrap = service_.wrap_of(vault.vault_id, owner().account_id());
  ASSERT_TRUE(wrap);
  EXPECT_EQ(wrap->key_fp, account::sharing::vault_key_fingerprint(vault.key.bytes()));

  auto first = owner().create_item_in_vault(vault.vault_id, login_record("Bank"));
  ASSERT_TRUE(first) << first.error();

  // The member's list comes with the vault opened with their own wrap.
  auto seen = member().vault_items(vault.vault_id);
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(seen->shared);
  SharedVault& theirs = *seen->shared;
  EXPECT_EQ(theirs.role, "member");
  EXPECT_EQ(theirs.access, "write");
  EXPECT_EQ(std::vector(theirs.key.bytes().begin(), theirs.key.bytes().end()),
            std::vector(vault.key.bytes().begin(), vault.key.bytes().end()));
  ASSERT_EQ(seen->items.size(), 1u);
  EXPECT_EQ(seen->items[0].id, *first);
  EXPECT_EQ(title_of(seen->items[0]), "Bank");

  auto second = member().shared_create(theirs, login_record("Wifi"));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(member().shared_update(theirs, *first, login_record("Bank (new PIN)")));

  ASSERT_TRUE(owner().shared_sync(vault));
  const auto items = owner().shared_items(vault);
  ASSERT_EQ(items.size(), 2u);
  const auto bank = owner().shared_item(vault, *first);
  ASSERT_TRUE(bank);
  EXPECT_EQ(title_of(*bank), "Bank (new PIN)");
  EXPECT_EQ(bank->revision, 2);
  EXPECT_FALSE(bank->pending);

  ASSERT_TRUE(owner().shared_delete(vault, *second));
  ASSERT_TRUE(member().shared_sync(theirs));
  EXPECT_FALSE(member().shared_record(theirs, *second));
  EXPECT_EQ(member().shared_items(theirs).size(), 1u);
  // Every change named the vault: nothing reached the personal vaults.
  EXPECT_TRUE(service_.items(owner().vault_id()).empty());
  // Both personal vaults staying empty shows that shared writes never fall back to them.
  EXPECT_TRUE(service_.items(member().vault_id()).empty());
}

// Both sides start from revision 1. The owner's update makes revision 2, and the member's stale
// update comes back as a conflict. Until it is resolved the item is hidden and further updates are
// refused. Resolving in the member's favour stores their version as revision 3.
TEST_F(SharedVaultTest, ConcurrentEditsConflictUntilResolved) {
  auto vault = shared_with_both();
  auto id = owner().shared_create(vault, login_record("Router"));
  ASSERT_TRUE(id);
  auto theirs = member().open_shared(vault.vault_id);
  ASSERT_TRUE(theirs) << theirs.error();
  ASSERT_TRUE(member().shared_sync(*theirs));

  ASSERT_TRUE(owner().shared_update(vault, *id, login_record("Router (owner)")));
  auto clash = member().shared_update(*theirs, *id, login_record("Router (member)"));
  ASSERT_TRUE(clash) << clash.error();
  EXPECT_EQ(clash->conflicts, std::vector<std::string>{*id});
  EXPECT_FALSE(member().shared_item(*theirs, *id)) << "hidden while in conflict";
  EXPECT_TRUE(member().shared_items(*theirs).empty());
  EXPECT_ERROR(member().shared_update(*theirs, *id, login_record("again")),
               "sync_conflict_unresolved");
  EXPECT_ERROR(member().shared_resolve(*theirs, "no-such-id", true), "sync_conflict_not_found");

  auto resolved = member().shared_resolve(*theirs, *id, true);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->conflicts.empty());
  ASSERT_TRUE(owner().shared_sync(vault));
  const auto kept = owner().shared_item(vault, *id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(title_of(*kept), "Router (member)");
  EXPECT_EQ(kept->revision, 3);
}

// open_shared refuses the caller's own personal vault, an unknown id and another account's
// personal vault, all as vault_not_found. A vault with no stored wrap gives vault_key_unavailable.
TEST_F(SharedVaultTest, OpeningRefusesWhatIsNotTheCallersSharedVault) {
  auto vault = shared_with_both();
  EXPECT_ERROR(owner().open_shared(owner().vault_id()), "vault_not_found");
  EXPECT_ERROR(owner().open_shared("no-such-vault"), "vault_not_found");
  EXPECT_ERROR(member().open_shared(owner().vault_id()), "vault_not_found");

  // A vault made on the service whose wrap was never stored.
  auto bare = client().create_vault(token_of(owner()), "Bare");
  ASSERT_TRUE(bare);
  EXPECT_ERROR(owner().open_shared(*bare), "vault_key_unavailable");

  // Without an identity the vault is refused before its wrap is looked at.
  service_.script("GET", "account/identity", instead(500, R"({"error":"internal"})"));
  // The identity read fails for this sign-in, so the session has none. Membership is checked
  // first: the bare vault is still vault_not_found, while the real shared vault gives
  // identity_unavailable.
  auto without = account_session::AccountSession::login_with_secrets(client(), "member@example.com",
                                                                     member().secrets()->clone());
  ASSERT_TRUE(without) << without.error();
  ASSERT_FALSE(without->identity());
  EXPECT_ERROR(without->open_shared(*bare), "vault_not_found") << "not a member of it";
  EXPECT_ERROR(without->open_shared(vault.vault_id), "identity_unavailable");
  EXPECT_ERROR(without->create_shared_vault("Mine"), "identity_unavailable");

  ASSERT_TRUE(without->logout());
  // After logout every shared-vault call returns session_closed.
  EXPECT_ERROR(without->open_shared(vault.vault_id), "session_closed");
  EXPECT_ERROR(without->shared_sync(vault), "session_closed");
  EXPECT_ERROR(without->invite_to_vault(vault.vault_id, "owner@example.com", "read"),
               "session_closed");
}

TEST_F(SharedVaultTest, AnInvitationWhoseWrapFailsStaysWithoutAWrap) {
  member();
  auto vault = owner().create_shared_vault("Work");
  ASSERT_TRUE(vault);
  // The wrap store for the member is refused. The invitation still lists the member second, after
  // the owner, but without a wrap, so the member cannot open the vault.
  service_.script("PUT", "vaults/" + vault->vault_id + "/wraps/" + member().account_id(),
                  instead(500, R"({"error":"internal"})"));
  EXPECT_ERROR(owner().invite_to_vault(vault->vault_id, "member@example.com", "read"), "internal");
  auto detail = client().vault_detail(token_of(owner()), vault->vault_id);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->members.size(), 2u);
  EXPECT_EQ(detail->members[1].account_id, member().account_id());
  EXPECT_FALSE(detail->members[1].has_wrap);
  EXPECT_ERROR(member().open_shared(vault->vault_id), "vault_key_unavailable");

  // The service's refusal of the invitation itself passes through.
  EXPECT_ERROR(owner().invite_to_vault(vault->vault_id, "nobody@example.com", "read"),
               "account_not_found");
}

// The test needs a vault id it already knows. It makes one directly, scripts the creation reply to
// return that id and refuses the owner's wrap. The vault stays on the service without a wrap, so
// opening it fails.
TEST_F(SharedVaultTest, CreatingAVaultWhoseWrapFailsLeavesItOnTheService) {
  // The service answers the creation with a vault whose id the test knows,
  // and refuses the owner's wrap for it.
  auto made = client().create_vault(token_of(owner()), "Trip");
  ASSERT_TRUE(made);
  service_.script("POST", "vaults", instead(200, R"({"vault_id":")" + *made + R"("})"));
  service_.script("PUT", "vaults/" + *made + "/wraps/" + owner().account_id(),
                  instead(500, R"({"error":"internal"})"));
  EXPECT_ERROR(owner().create_shared_vault("Trip"), "internal");
  service_.clear_faults();
  EXPECT_ERROR(owner().open_shared(*made), "vault_key_unavailable");
}

// A personal vault id is routed to the personal items, with no shared handle, and the item is
// stored in the personal vault on the double.
TEST_F(SharedVaultTest, PersonalVaultGoesThroughThePersonalItems) {
  auto id = owner().create_item_in_vault(owner().vault_id(), login_record("Mine"));
  ASSERT_TRUE(id) << id.error();
  auto listed = owner().vault_items(owner().vault_id());
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->shared);
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0].id, *id);
  EXPECT_EQ(service_.items(owner().vault_id()).size(), 1u);
}

}  // namespace
