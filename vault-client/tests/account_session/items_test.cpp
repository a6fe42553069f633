// Personal items: sealing revisions, pending changes, conflicts and sealed
// items, and the browser link's view of them.
#include <gtest/gtest.h>

#include <limits>

#include "session_test_support.hpp"
#include "vault_client/account_vault.hpp"
#include "vault_core/uuid.hpp"

namespace {

using account_session::AccountSession;

// Both sessions belong to one account: made_ registers it and other_ signs in with its secret key.
// One device can then see what the other pushes, and both can edit the same item from different
// bases.
class ItemsTest : public AccountSessionTest {
 protected:
  // Registration must come first, because the second sign-in needs the secret key it returns.
  void SetUp() override {
    made_.emplace(registered("items@example.com"));
    other_.emplace(sign_in("items@example.com", made_->secret_key).value());
  }
  AccountSession& s() { return made_->session; }
  AccountSession& other() { return *other_; }

  std::string title_of(const std::optional<account_session::AccountItem>& item) {
    return item && item->record ? std::string(item->record->title.view()) : "<none>";
  }

  // An item both devices know, then changed on the other one, so this one's
  // own edit conflicts at its next sync.
  std::string conflicted(std::string_view mine) {
    // s() creates the item at revision 1. other() pulls it and pushes "theirs" on top, which puts
    // the server at revision 2. s() then edits on its stale base, so its sync must report exactly
    // this id as conflicting. EXPECT is used instead of ASSERT because gtest's ASSERT macros only
    // compile in functions returning void.
    auto id = s().create_item(login_record("v1"));
    EXPECT_TRUE(id);
    EXPECT_TRUE(other().sync());
    EXPECT_TRUE(other().update_item_pending(*id, login_record("theirs")));
    EXPECT_TRUE(other().sync());
    EXPECT_TRUE(s().update_item_pending(*id, login_record(mine)));
    auto round = s().sync();
    EXPECT_TRUE(round);
    EXPECT_EQ(round->conflicts, std::vector<std::string>{*id});
    return *id;
  }

  // These are optionals because both values are built in SetUp rather than in the fixture's
  // constructor.
  std::optional<account_session::Registered> made_;
  std::optional<AccountSession> other_;
};

// A failed push does not lose a new item. The create reports the service's error, yet the item
// stays listed as pending at revision 1, and the next successful sync carries it to the other
// device.
TEST_F(ItemsTest, CreatedOfflineStaysPendingAndLeavesWithTheNextSync) {
  // Every push answers 503 until clear_faults is called, so later syncs in the test also fail
  // until then.
  service_.script("POST", "sync/push", instead(503, R"({"error":"unavailable"})"));
  EXPECT_ERROR(s().create_item(login_record("Offline")), "unavailable");
  auto listed = s().items();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].pending);
  EXPECT_EQ(listed[0].revision, 1);
  service_.clear_faults();
  ASSERT_TRUE(s().sync());
  EXPECT_FALSE(s().items()[0].pending);
  ASSERT_TRUE(other().sync());
  EXPECT_EQ(title_of(other().item(listed[0].id)), "Offline");
}

TEST_F(ItemsTest, RevisionsOfChangesAndDeletes) {
  // A new item never pushed is sealed at 1 again.
  service_.script("POST", "sync/push", instead(503, R"({"error":"unavailable"})"));
  // The create returns an error, but the item still exists locally, so its id is read back from
  // items().
  auto fresh = s().create_item(login_record("a"));
  ASSERT_FALSE(fresh);
  const std::string id = s().items()[0].id;
  ASSERT_TRUE(s().update_item_pending(id, login_record("b")));
  // With nothing on the server yet, the update replaces the pending create and stays sealed at
  // revision 1 rather than 2.
  EXPECT_EQ(s().item(id)->revision, 1);
  EXPECT_EQ(title_of(s().item(id)), "b");
  service_.clear_faults();
  ASSERT_TRUE(s().sync());

  // An update over a pending delete replaces it, sealed on the delete's base + 1.
  service_.script("POST", "sync/push", instead(503, R"({"error":"unavailable"})"));
  // The delete cannot be pushed, but it is recorded as pending, and from then on item() no longer
  // returns the item.
  EXPECT_FALSE(s().delete_item(id));
  EXPECT_FALSE(s().item(id)) << "a pending delete is not listed";
  ASSERT_TRUE(s().update_item_pending(id, login_record("back")));
  // After the sync the delete's base is 1, so the update that replaces it is sealed at 1 + 1 = 2.
  EXPECT_EQ(s().item(id)->revision, 2);
  service_.clear_faults();
  ASSERT_TRUE(s().sync());
  ASSERT_TRUE(other().sync());
  EXPECT_EQ(title_of(other().item(id)), "back");

  // Both update and delete reject an id the session has never seen, before anything is queued.
  EXPECT_ERROR(s().update_item_pending(core::new_identifier(), login_record("x")),
               "item_not_found");
  EXPECT_ERROR(s().delete_item(core::new_identifier()), "item_not_found");
}

// An item at the largest int32 revision has no next revision. Both update and delete are refused
// with invalid_item, and no pending change is left behind.
TEST_F(ItemsTest, TheTopRevisionHasNoSuccessor) {
  const std::string id = core::new_identifier();
  // The envelope is built with the session's own vault key, so the seeded item opens like one the
  // session wrote itself.
  const auto key = account::DerivedVaultKey::from_bytes(s().secrets()->vault_key()).value();
  const auto plain = record::write(login_record("top"));
  // The revision is passed into the encryption, so the envelope is made for the same revision it
  // is seeded at.
  const auto envelope = key.encrypt_item(
      s().vault_id(), id, std::numeric_limits<std::int32_t>::max(), bytes_of(plain.view()));
  service_.seed_items(s().vault_id(),
                      {{id, std::numeric_limits<std::int32_t>::max(), envelope.value()}});
  ASSERT_TRUE(s().sync());
  EXPECT_EQ(title_of(s().item(id)), "top");
  EXPECT_ERROR(s().update_item_pending(id, login_record("next")), "invalid_item");
  EXPECT_ERROR(s().delete_item(id), "invalid_item");
  EXPECT_EQ(s().engine().pending(id), nullptr);
}

// An envelope from a random key does not open with the vault key. The item is still listed,
// flagged as sealed and with no record, instead of being dropped.
TEST_F(ItemsTest, AnItemSealedWithAnotherKeyIsListedWithoutRecord) {
  const std::string id = core::new_identifier();
  const auto stranger = account::DerivedVaultKey::generate_random();
  const auto plain = record::write(login_record("hidden"));
  service_.seed_items(
      s().vault_id(),
      {{id, 1, stranger.encrypt_item(s().vault_id(), id, 1, bytes_of(plain.view())).value()}});
  ASSERT_TRUE(s().sync());
  const auto listed = s().items();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].sealed);
  EXPECT_FALSE(listed[0].record);
  // Both lookups, item() and personal_record(), must return the sealed item.
  for (const auto& item : {s().item(id), s().personal_record(id)}) {
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->sealed);
  }
}

// While a conflict is unresolved, items() and item() leave the item out, and update and delete
// refuse it until resolve_conflict is called.
TEST_F(ItemsTest, ConflictsHideTheItemUntilResolved) {
  const std::string id = conflicted("mine");
  EXPECT_TRUE(s().items().empty());
  EXPECT_FALSE(s().item(id));
  // Unlike item(), personal_record() still answers during the conflict and gives the local side.
  EXPECT_TRUE(s().personal_record(id)) << "the raw view still shows the local side";
  EXPECT_ERROR(s().update_item_pending(id, login_record("again")), "sync_conflict_unresolved");
  EXPECT_ERROR(s().delete_item(id), "sync_conflict_unresolved");

  // conflict_views pairs each conflict's local record with the server's record and the server's
  // revision, here 2, from the push made by other().
  const auto views = account_session::conflict_views(s().personal());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].local.record->title.view(), "mine");
  EXPECT_EQ(views[0].server.record->title.view(), "theirs");
  EXPECT_EQ(views[0].server_revision, 2);

  // Keeping the local version seals it on the server's revision + 1.
  auto kept = s().resolve_conflict(id, true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->conflicts.empty());
  // The local version is sealed on the server's revision 2 + 1 = 3 and then pushed, so the other
  // device reads "mine".
  EXPECT_EQ(s().item(id)->revision, 3);
  ASSERT_TRUE(other().sync());
  EXPECT_EQ(title_of(other().item(id)), "mine");
  // Once resolved, the conflict no longer exists, so resolving it a second time fails.
  EXPECT_ERROR(s().resolve_conflict(id, true), "sync_conflict_not_found");
}

// Keeping the server's version takes "theirs" as the item and pushes nothing, so pushed is 0.
TEST_F(ItemsTest, KeepingTheServersVersion) {
  const std::string id = conflicted("mine");
  auto kept = s().resolve_conflict(id, false);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(title_of(s().item(id)), "theirs");
  EXPECT_EQ(kept->pushed, 0u);
}

// A failed reset leaves the local item in place. A confirmed reset returns the number of items
// deleted (1 here), empties items() and puts the engine's cursor back to 0.
TEST_F(ItemsTest, ResetEmptiesTheEngineOnlyOnceTheServiceConfirmed) {
  ASSERT_TRUE(s().create_item(login_record("a")));
  service_.script("POST", "vault/reset", instead(500, R"({"error":"internal"})"));
  EXPECT_ERROR(s().reset_vault(), "internal");
  EXPECT_EQ(s().items().size(), 1u);
  service_.clear_faults();
  auto deleted = s().reset_vault();
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 1u);
  EXPECT_TRUE(s().items().empty());
  EXPECT_EQ(s().engine().state().cursor, 0);
}

// ---------------------------------------------------------------- the link's view

TEST_F(ItemsTest, AccountVaultForwardsToTheSession) {
  // The view is built on s() and holds no state of its own, so everything checked through it
  // reflects the session.
  browser_account_fill::SessionAccountVault view(s());
  // The identity joins email, account id, vault id and service origin, separated by "|".
  EXPECT_EQ(view.vault_identity(), "items@example.com|" + s().account_id() + "|" + s().vault_id() +
                                       "|" + service_.origin());
  EXPECT_TRUE(view.signed_in());
  auto id = view.create_record(login_record("Mail"));
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(view.list_items().size(), 1u);

  service_.script("POST", "sync/push", instead(503, R"({"error":"unavailable"})"));
  // The update fails to push but still lands locally, so get_item shows the item as pending.
  EXPECT_ERROR(view.update_record(*id, login_record("Mail 2")), "unavailable");
  EXPECT_TRUE(view.get_item(*id)->pending);
  service_.clear_faults();

  // conflicted() adds a second item on s(). The view lists only the first one ("Mail"), because
  // the conflicted item is left out of both get_item and list_items.
  const std::string clash = conflicted("mine");
  EXPECT_FALSE(view.get_item(clash));
  EXPECT_EQ(view.list_items().size(), 1u) << "the conflicted item is left out";

  // After logout the view reports the session as both signed out and locked.
  ASSERT_TRUE(s().logout());
  EXPECT_FALSE(view.signed_in());
  EXPECT_FALSE(view.unlocked());
}

TEST_F(ItemsTest, SaveDestinations) {
  browser_account_fill::SessionAccountVault view(s());
  auto alone = view.save_destinations();
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_EQ(alone->size(), 1u);
  // With no shared vaults, the only destination is the personal vault, under its fixed name and
  // flagged as personal.
  EXPECT_EQ((*alone)[0].name, "个人库");
  EXPECT_TRUE((*alone)[0].personal);

  // The grant's token lets the test create vaults directly through the client, outside the
  // session.
  const auto& token = (*s().auth_grant())->token;
  const auto c = client();
  const std::string long_name(150, 'n');
  // These three names test normalisation. The all-blank name falls back to a fixed default, "
  // Family  " is trimmed, and the 150-character name is cut to its first 100 characters.
  const auto blank = c.create_vault(token, "   ").value();
  const auto named = c.create_vault(token, "  Family  ").value();
  const auto cut = c.create_vault(token, long_name).value();
  // A vault shared with us for reading only.
  const auto owner = signed_in("owner@example.com");
  // This vault belongs to another account and is shared with "read" rights only, so it must not be
  // offered as a place to save.
  const auto read_only = c.create_vault(owner, "Read").value();
  ASSERT_TRUE(c.invite_member(owner, read_only, "items@example.com", "read"));

  auto listed = view.save_destinations();
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, std::string> names;
  for (const auto& d : *listed) names[d.vault_id] = d.name;
  // The personal vault comes first, and the shared vaults follow it.
  EXPECT_EQ(listed->front().vault_id, s().vault_id());
  // There are 4 destinations: the personal vault plus the three writable vaults. The read-only
  // vault is missing.
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(names[blank], "共享库");
  EXPECT_EQ(names[named], "Family");
  EXPECT_EQ(names[cut], long_name.substr(0, 100));
  EXPECT_FALSE(names.contains(read_only));

  // A failure to list the vaults is passed on as the call's error, not as a shorter list.
  service_.script("GET", "vaults", instead(500, R"({"error":"internal"})"));
  EXPECT_ERROR(view.save_destinations(), "internal");
}

}  // namespace
