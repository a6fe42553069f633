// The sync engine's state rules, then whole rounds against the account
// service double with two devices of one account.
#include "vault_client/sync_engine.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "account_test_support.hpp"
#include "vault_core/account.hpp"
#include "vault_core/uuid.hpp"

namespace {

using vault_sync::ChangeKind;
using vault_sync::ItemState;
using vault_sync::PendingChange;
using vault_sync::PushResult;
using vault_sync::RemoteChange;
using vault_sync::SnapshotWire;
using vault_sync::SyncEngine;
using vault_sync::SyncState;

// Envelopes the engine only compares, never opens.
core::Envelope env(const std::string& tag) {
  // The format is fixed and nonce and ciphertext are built from the tag, so two envelopes compare
  // equal exactly when their tags are equal.
  return {core::kEnvelopeFormat, "n-" + tag, "c-" + tag};
}

// RemoteChange fields are seq, id, revision, deleted, envelope; this helper builds a live change
// carrying an envelope.
RemoteChange put(std::int64_t seq, std::string id, std::int32_t revision, std::string tag) {
  return {seq, std::move(id), revision, false, env(tag)};
}
// A server deletion: deleted is true and no envelope is attached.
RemoteChange gone(std::int64_t seq, std::string id, std::int32_t revision) {
  return {seq, std::move(id), revision, true, std::nullopt};
}

// Builds an engine whose state has no conflicts, with the given cursor, base and pending maps.
SyncEngine engine_with(std::int64_t cursor, std::map<std::string, ItemState> base,
                       std::map<std::string, PendingChange> pending = {}) {
  return SyncEngine(SyncState{cursor, std::move(base), std::move(pending), {}});
}

ItemState at(std::int32_t revision, const std::string& tag) {
  return {revision, env(tag)};
}
// A pending edit is tied to the base revision it was made on, which decides later whether a pulled
// change conflicts with it.
PendingChange upsert_on(std::int32_t base, const std::string& tag) {
  return {base, ChangeKind::upsert(env(tag))};
}
PendingChange delete_on(std::int32_t base) {
  return {base, ChangeKind::remove()};
}

// ---------------------------------------------------------------- pulled changes

struct ChangeCase {
  // One row of the apply table: the starting base and pending maps for item "a", a page of changes
  // with its head and completeness flag, then the expected cursor, base entry, pending flag and
  // conflict flag.
  const char* name;
  std::map<std::string, ItemState> base;
  std::map<std::string, PendingChange> pending;
  std::vector<RemoteChange> changes;
  std::int64_t head;
  bool complete;
  // Expected afterwards.
  std::int64_t cursor;
  // std::nullopt means "a" must be absent from base afterwards, not present without an envelope.
  std::optional<ItemState> base_a;  // base["a"]
  bool pending_a;
  bool conflict_a;
};

// Every row starts at cursor 5. A complete page moves the cursor to head; an incomplete page moves
// it only to the last seq seen, so head 10 with seq 7 leaves 7; seq 5 is at the cursor and is
// skipped; a pulled revision not above base, such as 3 against 5, leaves base alone.
TEST(SyncEngineChanges, ApplyTable) {
  const std::vector<ChangeCase> cases = {
      {"empty complete page moves to head", {}, {}, {}, 9, true, 9, std::nullopt, false, false},
      {"new item", {}, {}, {put(6, "a", 1, "x")}, 8, true, 8, at(1, "x"), false, false},
      {"stale change ignored, cursor still moves",
       {{"a", at(5, "new")}},
       {},
       {put(7, "a", 3, "old")},
       10,
       false,
       7,
       at(5, "new"),
       false,
       false},
      {"change at or below the cursor skipped",
       {{"a", at(1, "x")}},
       {},
       {put(5, "a", 2, "y")},
       5,
       true,
       5,
       at(1, "x"),
       false,
       false},
      {"pending delete met by its own deletion",
       {{"a", at(2, "x")}},
       {{"a", delete_on(2)}},
       {gone(6, "a", 3)},
       6,
       true,
       6,
       ItemState{3, std::nullopt},
       false,
       false},
      {"own upsert coming back",
       {{"a", at(2, "x")}},
       {{"a", upsert_on(2, "mine")}},
       {put(6, "a", 3, "mine")},
       6,
       true,
       6,
       at(3, "mine"),
       false,
       false},
      {"upsert met by other content at base + 1",
       {{"a", at(2, "x")}},
       {{"a", upsert_on(2, "mine")}},
       {put(6, "a", 3, "theirs")},
       6,
       true,
       6,
       at(3, "theirs"),
       false,
       true},
      {"pending delete met by an upsert",
       {{"a", at(2, "x")}},
       {{"a", delete_on(2)}},
       {put(6, "a", 3, "theirs")},
       6,
       true,
       6,
       at(3, "theirs"),
       false,
       true},
      {"history below a pending edit's base is no conflict",
       {{"a", at(3, "x")}},
       {{"a", upsert_on(3, "mine")}},
       {put(6, "a", 3, "x")},
       6,
       true,
       6,
       at(3, "x"),
       true,
       false},
      {"deleted flag wins over an envelope",
       {{"a", at(1, "x")}},
       {},
       {{7, "a", 2, true, env("ghost")}},
       7,
       true,
       7,
       ItemState{2, std::nullopt},
       false,
       false},
  };
  for (const auto& c : cases) {
    // A fresh engine per row so no state leaks between cases.
    SyncEngine engine = engine_with(5, c.base, c.pending);
    engine.apply_changes(c.changes, c.head, c.complete);
    const SyncState s = engine.export_state();
    EXPECT_EQ(s.cursor, c.cursor) << c.name;
    const auto found = s.base.find("a");
    ASSERT_EQ(found != s.base.end(), c.base_a.has_value()) << c.name;
    if (c.base_a) {
      EXPECT_EQ(found->second.revision, c.base_a->revision) << c.name;
      EXPECT_EQ(found->second.envelope, c.base_a->envelope) << c.name;
    }
    EXPECT_EQ(s.pending.contains("a"), c.pending_a) << c.name;
    // conflict("a") returns a pointer that is null when the item has no recorded conflict.
    EXPECT_EQ(engine.conflict("a") != nullptr, c.conflict_a) << c.name;
  }
}

// Both items clash on the first page and are listed in order a, b; a later pull for "a", which
// then has no pending edit, only updates base and keeps the order.
TEST(SyncEngineChanges, SecondConflictReplacesFirstAndMovesToTheEnd) {
  SyncEngine engine = engine_with(0, {{"a", at(1, "x")}, {"b", at(1, "x")}},
                                  {{"a", upsert_on(1, "a1")}, {"b", upsert_on(1, "b1")}});
  engine.apply_changes(std::vector{put(1, "a", 2, "s1"), put(2, "b", 2, "s1")}, 2, true);
  ASSERT_EQ(engine.conflict_ids(), (std::vector<std::string>{"a", "b"}));
  engine.apply_changes(std::vector{put(3, "a", 3, "s2")}, 3, true);
  EXPECT_EQ(engine.conflict_ids(), (std::vector<std::string>{"a", "b"}))
      << "no pending change: a pulled change only updates base";
  // Keeping the local side re-queues the edit as pending, so the next different server revision
  // raises a conflict again.
  ASSERT_TRUE(engine.resolve_conflict("a", false));  // keep local: pending again on 3
  engine.apply_changes(std::vector{put(4, "a", 4, "s3")}, 4, true);
  // A new conflict for an id replaces the old entry and moves it to the end of the list.
  EXPECT_EQ(engine.conflict_ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(engine.conflict("a")->server.revision, 4);
  // The test expects 2, the server revision the first conflict recorded, not the 3 a later pull
  // wrote into base.
  EXPECT_EQ(engine.conflict("a")->local.base_revision, 2) << "the revision it was resolved on";
}

// ---------------------------------------------------------------- snapshots

TEST(SyncEngineSnapshot, PendingChangesAgainstTheSnapshot) {
  // Starting cursor 4 is above the snapshot head 3, so the cursor must stay at 4; each id covers
  // one case: dropped from the snapshot, same revision, own content accepted, other content, a
  // pending delete, and an id the snapshot lacks.
  SyncEngine engine = engine_with(
      4, {{"gone", at(1, "x")}, {"keep", at(2, "x")}, {"mine", at(2, "x")}, {"clash", at(2, "x")}},
      {{"keep", upsert_on(2, "k")},
       {"mine", upsert_on(2, "m")},
       {"clash", upsert_on(2, "c")},
       {"del", delete_on(3)},
       {"fresh", upsert_on(0, "f")}});
  // Snapshot items are listed by id; "clash" and "del" are expected to become conflicts in that
  // order.
  engine.apply_snapshot(std::vector<SnapshotWire>{{"clash", 3, env("other")},
                                                  {"del", 4, env("d")},
                                                  {"keep", 2, env("x")},
                                                  {"mine", 3, env("m")}},
                        3);
  const SyncState s = engine.export_state();
  EXPECT_EQ(s.cursor, 4) << "never moves back";
  EXPECT_FALSE(s.base.contains("gone"));
  // "keep" appears at revision 2, the same as its pending edit's base, so nothing happened under
  // the edit and it stays pending.
  EXPECT_TRUE(s.pending.contains("keep")) << "same base revision: pushed later";
  EXPECT_FALSE(s.pending.contains("mine")) << "own upsert accepted";
  EXPECT_EQ(s.base.at("mine").revision, 3);
  EXPECT_TRUE(s.pending.contains("fresh")) << "absent from the snapshot: left alone";
  // "del" was pending a delete on base 3 and the snapshot still holds it at revision 4, so it
  // conflicts.
  EXPECT_EQ(engine.conflict_ids(), (std::vector<std::string>{"clash", "del"}))
      << "a pending delete never matches a snapshot item";
}

// ---------------------------------------------------------------- push results

TEST(SyncEngineResults, FromWireTable) {
  using W = vault_sync::PushResultWire;
  // A server state that is deleted yet still carries an envelope.
  const vault_sync::ServerWire deleted{4, true, env("kept")};
  // W fields are id, status, revision, seq, server. "applied" reads with a revision even without a
  // seq but fails without one; "conflict" needs a server; status is case-sensitive, so "Applied"
  // fails.
  const std::vector<std::pair<W, bool>> cases = {
      {W{"a", "applied", 2, std::nullopt, std::nullopt}, true},
      {W{"a", "applied", std::nullopt, 3, std::nullopt}, false},
      {W{"a", "conflict", std::nullopt, std::nullopt, deleted}, true},
      {W{"a", "conflict", 2, 3, std::nullopt}, false},
      {W{"a", "Applied", 2, 3, std::nullopt}, false},
  };
  for (const auto& [wire, ok] : cases) {
    auto result = PushResult::from_wire(wire);
    if (ok) {
      EXPECT_TRUE(result.has_value()) << wire.status;
    } else {
      // Each unacceptable wire result fails with the error code sync_protocol_error.
      EXPECT_ERROR(result, "sync_protocol_error") << wire.status;
    }
  }
  // cases[2] is the conflict built from the deleted server state; its envelope must be dropped.
  auto conflict = PushResult::from_wire(cases[2].first);
  ASSERT_TRUE(conflict);
  EXPECT_FALSE(std::get<PushResult::Conflict>(conflict->value).server.envelope)
      << "deleted on the server: no envelope even when one is sent";
}

// The cursor starts at 5. Applied "a" with seq 6 moves the cursor to 6 and makes the pushed
// envelope the base at revision 2; the conflict on "b" takes base revision 3 and keeps the local
// delete.
TEST(SyncEngineResults, AppliedConflictAndOrphanResults) {
  SyncEngine engine = engine_with(5, {{"a", at(1, "x")}, {"b", at(1, "x")}},
                                  {{"a", upsert_on(1, "a2")}, {"b", delete_on(1)}});
  const std::vector<PushResult> results = {
      {PushResult::Applied{"a", 2, 6}},
      {PushResult::Conflict{"b", at(3, "srv")}},
      {PushResult::Applied{"z", 9, 7}},  // nothing pending: changes nothing, not even the cursor
  };
  // apply_push_results gives false here, where one result is a conflict, and true in the next
  // test, where every result is applied.
  EXPECT_FALSE(engine.apply_push_results(results));
  const SyncState s = engine.export_state();
  EXPECT_EQ(s.cursor, 6);
  EXPECT_EQ(s.base.at("a").revision, 2);
  EXPECT_EQ(s.base.at("a").envelope, env("a2"));
  EXPECT_EQ(s.base.at("b").revision, 3);
  EXPECT_FALSE(s.base.contains("z"));
  EXPECT_TRUE(s.pending.empty());
  ASSERT_NE(engine.conflict("b"), nullptr);
  EXPECT_TRUE(engine.conflict("b")->local.kind.is_delete());
}

// Seqs 6 and 8 are applied from cursor 5; only 6 directly follows the cursor, so it stops there
// and the next pull still fetches 7.
TEST(SyncEngineResults, CursorFollowsOnlyTheNextNumber) {
  SyncEngine engine = engine_with(5, {}, {{"a", upsert_on(0, "a")}, {"b", upsert_on(0, "b")}});
  EXPECT_TRUE(engine.apply_push_results(
      std::vector<PushResult>{{PushResult::Applied{"a", 1, 6}}, {PushResult::Applied{"b", 1, 8}}}));
  EXPECT_EQ(engine.export_state().cursor, 6) << "7 may be another device's change";
}

// ---------------------------------------------------------------- staging and views

TEST(SyncEngineStaging, EditsKeepTheFirstBaseAndConflictsBlock) {
  // A second edit keeps the base of the first, 4, while the visible view shows revision base plus
  // one, 5, with the latest envelope.
  SyncEngine engine = engine_with(0, {{"a", at(4, "x")}});
  ASSERT_TRUE(engine.stage_change("a", ChangeKind::upsert(env("1"))));
  ASSERT_TRUE(engine.stage_change("a", ChangeKind::upsert(env("2"))));
  EXPECT_EQ(engine.pending("a")->base_revision, 4);
  EXPECT_EQ(engine.visible("a")->revision, 5);
  EXPECT_EQ(engine.visible("a")->envelope, env("2"));

  // A new id starts at base 0; an upsert followed by a remove leaves a pending delete, shown as an
  // entry without an envelope.
  ASSERT_TRUE(engine.stage_change("new", ChangeKind::upsert(env("n"))));
  ASSERT_TRUE(engine.stage_change("new", ChangeKind::remove()));
  EXPECT_EQ(engine.pending("new")->base_revision, 0);
  EXPECT_TRUE(engine.pending("new")->kind.is_delete());
  EXPECT_FALSE(engine.visible("new")->envelope) << "shown as deleted";

  // Revision 5 is above the pending base 4 and carries other content, so "a" enters conflict,
  // after which further edits are refused.
  engine.apply_changes(std::vector{put(1, "a", 5, "theirs")}, 1, true);
  EXPECT_ERROR(engine.stage_change("a", ChangeKind::remove()), "sync_conflict_unresolved");
  EXPECT_EQ(engine.visible("a")->envelope, env("2")) << "the conflict shows the local side";
  // Resolving an id with no recorded conflict fails with sync_conflict_not_found.
  EXPECT_ERROR(engine.resolve_conflict("new", true), "sync_conflict_not_found");
}

TEST(SyncEngineStaging, ResolvingKeepsEitherSide) {
  // The server deleted "a" at revision 3 while a local upsert was pending; both choices must clear
  // the conflict list.
  for (bool keep_server : {false, true}) {
    SyncEngine engine = engine_with(0, {{"a", at(1, "x")}}, {{"a", upsert_on(1, "mine")}});
    engine.apply_changes(std::vector{gone(1, "a", 3)}, 1, true);
    ASSERT_TRUE(engine.resolve_conflict("a", keep_server));
    EXPECT_TRUE(engine.export_state().conflicts.empty());
    if (keep_server) {
      EXPECT_FALSE(engine.visible("a")->envelope) << "the server deleted it";
      EXPECT_EQ(engine.pending("a"), nullptr);
    } else {
      // Keeping local re-bases the pending edit on the server's revision 3.
      EXPECT_EQ(engine.pending("a")->base_revision, 3);
      EXPECT_EQ(engine.visible("a")->envelope, env("mine"));
    }
  }
}

// known_ids merges base ids (a, b), the conflicted "b" and the pending-only "c" into one sorted
// list with each id once.
TEST(SyncEngineStaging, KnownIdsOnceEach) {
  SyncEngine engine = engine_with(0, {{"b", at(1, "x")}, {"a", at(1, "x")}},
                                  {{"b", upsert_on(1, "m")}, {"c", upsert_on(0, "c")}});
  engine.apply_changes(std::vector{put(1, "b", 2, "t")}, 1, true);
  ASSERT_TRUE(engine.stage_change("c", ChangeKind::remove()));
  EXPECT_EQ(engine.known_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

// ---------------------------------------------------------------- rounds on the double

// One account's devices on the double, each with its own engine and token.
class SyncRoundTest : public AccountTest {
 protected:
  // Each device has its own client, token and engine, but all reach the same service double, so
  // one device's pushes show up in another's pulls.
  struct Device {
    account::AccountClient client;
    core::SecretText token;
    SyncEngine engine;
  };

  // A fresh account per test; its vault id is kept because every envelope is sealed to it.
  void SetUp() override { vault_id_ = service_.create_account(email_).vault_id; }

  // A new device starts from a default engine state and gets its own token for the same account.
  Device device() {
    return {client(), core::SecretText(service_.issue_token(email_)), SyncEngine()};
  }

  // The envelope is bound to vault id, item id and revision, so it only opens with the same three
  // values; a sealing failure throws to stop the test.
  core::Envelope sealed(const std::string& id, std::int32_t revision, std::string_view text) {
    auto envelope =
        key_.encrypt_item(vault_id_, id, revision,
                          {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    if (!envelope) throw std::runtime_error(envelope.error().code);
    return std::move(*envelope);
  }

  // Returns "<sealed>" when decryption fails, so a wrong revision or content shows as a plain
  // mismatch in EXPECT_EQ.
  std::string opened(const core::Envelope& envelope, const std::string& id, std::int32_t revision) {
    auto plain = key_.decrypt_item(vault_id_, id, revision, envelope);
    return plain ? std::string(plain->view()) : std::string("<sealed>");
  }

  // Rounds here pass std::nullopt as the first argument; the last test checks that such rounds
  // send no vault id.
  account::Result<client::SyncSummary> round(Device& d) {
    return d.engine.sync_round(std::nullopt, d.client, d.token);
  }

  const std::string email_ = "sync@example.com";
  std::string vault_id_;
  // One random key per test, shared by all its devices so each can open the others' envelopes.
  account::DerivedVaultKey key_ = account::DerivedVaultKey::generate_random();
};

TEST_F(SyncRoundTest, EditsTravelAndConcurrentEditsConflict) {
  Device one = device();
  Device two = device();
  const std::string id = core::new_identifier();
  // A new item's visible revision is base 0 plus one, so its first envelope is sealed for revision
  // 1.
  ASSERT_TRUE(one.engine.stage_change(id, ChangeKind::upsert(sealed(id, 1, "v1"))));
  auto first = round(one);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->pushed, 1u);

  auto pulled = round(two);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->pulled, 1u);
  EXPECT_EQ(opened(*two.engine.visible(id)->envelope, id, 1), "v1");

  // Both edit revision 1; the second pusher gets the conflict.
  ASSERT_TRUE(one.engine.stage_change(id, ChangeKind::upsert(sealed(id, 2, "one"))));
  ASSERT_TRUE(two.engine.stage_change(id, ChangeKind::upsert(sealed(id, 2, "two"))));
  ASSERT_TRUE(round(one));
  // Device one has already pushed revision 2, so device two's edit on revision 1 must come back as
  // a conflict for this id.
  auto clash = round(two);
  ASSERT_TRUE(clash) << clash.error();
  EXPECT_EQ(clash->conflicts, std::vector<std::string>{id});

  // Keep-local: pushed on the server's revision, and the other device opens it.
  ASSERT_TRUE(two.engine.resolve_conflict(id, false));
  // After keep-local the edit is based on the server's revision 2, so its new content is sealed
  // for revision 3.
  ASSERT_TRUE(two.engine.stage_change(id, ChangeKind::upsert(sealed(id, 3, "two wins"))));
  auto resolved = round(two);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->conflicts.empty());
  ASSERT_TRUE(round(one));
  const auto seen = one.engine.visible(id);
  ASSERT_TRUE(seen && seen->envelope);
  EXPECT_EQ(seen->revision, 3);
  // Device one must see revision 3 and open it with the same revision it was sealed for.
  EXPECT_EQ(opened(*seen->envelope, id, 3), "two wins");
}

// Device one changes "kept" and deletes "dropped"; device two then edits both on revision 1, so
// both clash; keeping the server side must show one's content or no envelope, and leave nothing to
// push.
TEST_F(SyncRoundTest, KeepServerShowsTheServersVersionOrDropsADeletedItem) {
  Device one = device();
  Device two = device();
  const std::string kept = core::new_identifier();
  const std::string dropped = core::new_identifier();
  service_.seed_items(vault_id_,
                      {{kept, 1, sealed(kept, 1, "k1")}, {dropped, 1, sealed(dropped, 1, "d1")}});
  ASSERT_TRUE(round(one));
  ASSERT_TRUE(round(two));
  ASSERT_TRUE(one.engine.stage_change(kept, ChangeKind::upsert(sealed(kept, 2, "server"))));
  ASSERT_TRUE(one.engine.stage_change(dropped, ChangeKind::remove()));
  ASSERT_TRUE(round(one));
  ASSERT_TRUE(two.engine.stage_change(kept, ChangeKind::upsert(sealed(kept, 2, "local"))));
  ASSERT_TRUE(two.engine.stage_change(dropped, ChangeKind::upsert(sealed(dropped, 2, "local"))));
  auto clash = round(two);
  ASSERT_TRUE(clash) << clash.error();
  ASSERT_EQ(clash->conflicts.size(), 2u);

  ASSERT_TRUE(two.engine.resolve_conflict(kept, true));
  ASSERT_TRUE(two.engine.resolve_conflict(dropped, true));
  EXPECT_EQ(opened(*two.engine.visible(kept)->envelope, kept, 2), "server");
  EXPECT_FALSE(two.engine.visible(dropped)->envelope);
  auto after = round(two);
  ASSERT_TRUE(after) << after.error();
  // Keeping the server side leaves no pending edit, so the following round pushes nothing.
  EXPECT_EQ(after->pushed, 0u);
}

TEST_F(SyncRoundTest, PagesUntilCompleteAndAPageThatNeverCompletesFails) {
  // Five seeded items with pages of two; starting at cursor 1, the test expects four items pulled
  // in two change requests.
  service_.set_page_size(2);
  std::vector<testing_doubles::AccountServiceDouble::StoredItem> items;
  for (int i = 0; i < 5; ++i) {
    const std::string id = core::new_identifier();
    items.push_back({id, 1, sealed(id, 1, "x")});
  }
  service_.seed_items(vault_id_, items);
  Device d = device();
  // Start past zero so the double answers with change pages, not a snapshot.
  d.engine.restore_state(SyncState{1, {}, {}, {}});
  auto paged = round(d);
  ASSERT_TRUE(paged) << paged.error();
  EXPECT_EQ(paged->pulled, 4u);
  // A complete pull must leave the cursor at the server's head.
  EXPECT_EQ(d.engine.state().cursor, service_.head(vault_id_));
  EXPECT_EQ(service_.count("GET", "sync/changes"), 2u);

  // A page below head that does not move the cursor: an error, not a loop.
  testing_doubles::Fault stuck;
  // Head 99 lies above the cursor, but the only change has seq 1, at or below it, so the page
  // makes no progress; the round must stop with an error rather than request again forever.
  stuck.body = R"({"changes":[{"deleted":true,"id":"a","revision":1,"seq":1}],"head":99,)"
               R"("mode":"changes"})";
  service_.script("GET", "sync/changes", stuck);
  EXPECT_ERROR(round(d), "sync_protocol_error");
  // The cursor reached by earlier rounds is kept after the failed one.
  EXPECT_EQ(d.engine.state().cursor, service_.head(vault_id_)) << "applied pages stay";
}

// Page size 1 and max_pull_pages + 2 items starting from cursor 1: the capped round leaves the
// cursor at 1 + max_pull_pages, which leaves one item for the next round.
TEST_F(SyncRoundTest, ARoundPullsAtMostAThousandPages) {
  service_.set_page_size(1);
  std::vector<testing_doubles::AccountServiceDouble::StoredItem> items;
  for (std::size_t i = 0; i < vault_sync::max_pull_pages + 2; ++i) {
    const std::string id = core::new_identifier();
    items.push_back({id, 1, sealed(id, 1, "x")});
  }
  service_.seed_items(vault_id_, items);
  Device d = device();
  d.engine.restore_state(SyncState{1, {}, {}, {}});
  // Reaching the page limit fails the round with sync_protocol_error after exactly max_pull_pages
  // requests.
  EXPECT_ERROR(round(d), "sync_protocol_error");
  EXPECT_EQ(service_.count("GET", "sync/changes"), vault_sync::max_pull_pages);
  EXPECT_EQ(d.engine.state().cursor, 1 + static_cast<std::int64_t>(vault_sync::max_pull_pages))
      << "pages applied stay, and the next round goes on from there";
  auto next = round(d);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->pulled, 1u);
}

TEST_F(SyncRoundTest, PushAppliedWithItsReplyDroppedGivesNoDuplicateNorConflict) {
  Device d = device();
  const std::string id = core::new_identifier();
  ASSERT_TRUE(d.engine.stage_change(id, ChangeKind::upsert(sealed(id, 1, "once"))));
  testing_doubles::Fault dropped;
  // The push is applied on the server but its reply is dropped once, so the first round fails
  // while the server already holds the item.
  dropped.drop = true;
  dropped.times = 1;
  service_.script("POST", "sync/push", dropped);
  EXPECT_FALSE(round(d));
  EXPECT_NE(d.engine.pending(id), nullptr) << "kept until a result arrives";

  // The next round's pull brings back the device's own upsert with the same envelope, which clears
  // the pending edit instead of pushing it again or reporting a conflict.
  auto again = round(d);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->conflicts.empty());
  EXPECT_EQ(again->pushed, 0u) << "the pull showed it had arrived";
  EXPECT_EQ(service_.items(vault_id_).size(), 1u);
  // The server must hold one item and a head of 1, so the upsert was applied once.
  EXPECT_EQ(service_.head(vault_id_), 1);
}

// A change another device made between this round's pull and its push
// arrives in the same round, also when numbers are shared across vaults (so
// the vault's own log has gaps).
TEST_F(SyncRoundTest, AChangeBetweenPullAndPushArrivesInTheSameRound) {
  // Runs with per-vault numbering and with numbering shared across vaults, each on its own service
  // double.
  for (bool shared_sequence : {false, true}) {
    testing_doubles::AccountServiceDouble service({"", shared_sequence, 500});
    const std::string vault_id = service.create_account(email_).vault_id;
    // sealed and opened read vault_id_, so it must point to this iteration's vault.
    vault_id_ = vault_id;
    const auto made = [&] {
      return Device{*account::AccountClient::with_origin(service.origin()),
                    core::SecretText(service.issue_token(email_)), SyncEngine()};
    };
    Device one = made();
    Device two = made();
    // Another vault's changes take numbers too when they are shared.
    const auto other = service.create_account("other@example.com").vault_id;
    const std::string early = core::new_identifier();
    service.seed_items(vault_id, {{early, 1, sealed(early, 1, "early")}});
    // With shared numbering, the other vault's item also takes a number, leaving a gap in this
    // vault's log.
    service.seed_items(other, {{core::new_identifier(), 1, sealed(early, 1, "x")}});
    ASSERT_TRUE(round(one));
    const std::int64_t seen = one.engine.state().cursor;

    // Device two's change lands, but device one's pull answers as if it came
    // just before it.
    const std::string theirs = core::new_identifier();
    ASSERT_TRUE(two.engine.stage_change(theirs, ChangeKind::upsert(sealed(theirs, 1, "theirs"))));
    ASSERT_TRUE(round(two));
    // The scripted reply claims head is still the cursor device one has seen, with no changes, as
    // if it were answered before device two's change; it is used once.
    testing_doubles::Fault before;
    before.body = R"({"changes":[],"head":)" + std::to_string(seen) + R"(,"mode":"changes"})";
    before.status = 200;
    before.before_change = true;
    before.times = 1;
    service.script("GET", "sync/changes", before);

    const std::string mine = core::new_identifier();
    ASSERT_TRUE(one.engine.stage_change(mine, ChangeKind::upsert(sealed(mine, 1, "mine"))));
    auto result = round(one);
    ASSERT_TRUE(result) << result.error();
    const auto arrived = one.engine.visible(theirs);
    ASSERT_TRUE(arrived && arrived->envelope) << "shared numbering: " << shared_sequence;
    EXPECT_EQ(opened(*arrived->envelope, theirs, 1), "theirs");
    EXPECT_TRUE(result->conflicts.empty());
    // Device two's item must still arrive in this round, without conflict, and the cursor must end
    // at the vault's head.
    EXPECT_EQ(one.engine.state().cursor, service.head(vault_id));
  }
}

TEST_F(SyncRoundTest, PersonalRoundsCarryNoVaultId) {
  Device d = device();
  const std::string id = core::new_identifier();
  ASSERT_TRUE(d.engine.stage_change(id, ChangeKind::upsert(sealed(id, 1, "x"))));
  ASSERT_TRUE(round(d));
  // Every logged request is checked: no "vault=" in the target and no "vault_id" in the body.
  for (const auto& request : service_.log()) {
    EXPECT_EQ(request.target.find("vault="), std::string::npos) << request.target;
    EXPECT_EQ(request.body.find("vault_id"), std::string::npos) << request.body;
  }
}

}  // namespace
