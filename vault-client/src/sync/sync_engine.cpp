/*
 * Keeps one vault's sync state. base holds the last known server revision and envelope per item,
 * pending holds local edits with the revision they were made on, conflicts holds edits the server
 * overtook, and cursor is the highest server sequence taken in. A round pulls pages or a snapshot
 * into that state, pushes every pending edit, folds the results back, and pulls again when an
 * applied sequence skips numbers. Local edits enter through stage_change, and an item in conflict
 * accepts no new edit until resolve_conflict removes the conflict.
 */
#include "vault_client/sync_engine.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vault_sync {

namespace {

// Wraps a code name as the error of a Result.
std::unexpected<account::Code> fail(std::string_view code) {
  return std::unexpected(account::Code(code));
}

// True when the remote state is what the local edit would produce: both are deletions, or both are
// upserts with equal envelopes.
bool same_content(const PendingChange& local, const ItemState& remote) {
  const core::Envelope* mine = local.kind.envelope();
  if (mine == nullptr) return !remote.envelope.has_value();
  return remote.envelope.has_value() && *remote.envelope == *mine;
}

// revision == base + 1, without overflowing at the top revision.
bool follows(std::int32_t revision, std::int32_t base) {
  // Widening to 64 bits makes a base of INT32_MAX compare against 2^31 instead of wrapping around.
  return std::int64_t{revision} == std::int64_t{base} + 1;
}

// The revision a change on `base` carries. Staging refuses the top revision,
// so this only guards a state read from a journal.
std::int32_t next_revision(std::int32_t base) {
  return base == std::numeric_limits<std::int32_t>::max() ? base : base + 1;
}

}  // namespace

Result<PushResult> PushResult::from_wire(const PushResultWire& wire) {
  if (wire.status == "applied") {
    // An applied result without a revision, a conflict without the server's state, or any other
    // status is a protocol error.
    if (!wire.revision) return fail(protocol_error);
    return PushResult{Applied{wire.id, *wire.revision, wire.seq}};
  }
  if (wire.status == "conflict") {
    if (!wire.server) return fail(protocol_error);
    ItemState server{wire.server->revision, std::nullopt};
    // A deleted server item keeps its revision but has no envelope.
    if (!wire.server->deleted) server.envelope = wire.server->envelope;
    return PushResult{Conflict{wire.id, std::move(server)}};
  }
  return fail(protocol_error);
}

Result<client::SyncSummary> SyncEngine::sync_round(std::optional<std::string_view> vault_id,
                                                   const account::AccountClient& client,
                                                   const core::SecretText& token) {
  client::SyncSummary summary;
  // summary.pulled accumulates across both pulls of the round.
  if (auto pulled = pull(vault_id, client, token, summary.pulled); !pulled) {
    return std::unexpected(std::move(pulled.error()));
  }

  if (!state_.pending.empty()) {
    std::vector<account::PushChange> changes;
    changes.reserve(state_.pending.size());
    // Every pending edit is sent with its base revision and its envelope, or with no envelope for
    // a deletion.
    for (const auto& [id, change] : state_.pending) {
      const core::Envelope* envelope = change.kind.envelope();
      changes.push_back(
          {id, change.base_revision, envelope ? std::optional(*envelope) : std::nullopt});
    }
    auto reply = client.sync_push_vault(token, changes, vault_id);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<PushResult> results;
    results.reserve(reply->results.size());
    for (const auto& wire : reply->results) {
      auto result = PushResult::from_wire(wire);
      // One unreadable result fails the round before any result is applied, so pending stays as it
      // was.
      if (!result) return std::unexpected(std::move(result.error()));
      if (result->applied()) ++summary.pushed;
      results.push_back(std::move(*result));
    }
    // A gap in the numbers may hide another device's change made between
    // the pull and the push: fetch it now rather than skip it for good.
    if (apply_push_results(results)) {
      if (auto pulled = pull(vault_id, client, token, summary.pulled); !pulled) {
        return std::unexpected(std::move(pulled.error()));
      }
    }
  }

  // The list also includes conflicts from earlier rounds that are still unresolved.
  summary.conflicts = conflict_ids();
  return summary;
}

Result<void> SyncEngine::pull(std::optional<std::string_view> vault_id,
                              const account::AccountClient& client, const core::SecretText& token,
                              std::uint64_t& pulled) {
  // At most max_pull_pages requests are made; running out of pages is a protocol error.
  for (std::size_t page = 0; page < max_pull_pages; ++page) {
    auto reply = client.sync_pull_vault(token, state_.cursor, vault_id);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto* snapshot = std::get_if<PullWire::Snapshot>(&reply->value)) {
      pulled += snapshot->items.size();
      // A snapshot ends the pull at once, whatever page it arrives on.
      apply_snapshot(snapshot->items, snapshot->head);
      return {};
    }
    const auto& page_changes = std::get<PullWire::Changes>(reply->value);
    const auto& changes = page_changes.changes;
    // A page is the last when it is empty or its final change reaches head. With head 40, changes
    // ending at seq 40 complete the pull, while changes ending at 35 ask for more.
    const bool complete = changes.empty() || changes.back().seq >= page_changes.head;
    const std::int64_t before = state_.cursor;
    pulled += changes.size();
    apply_changes(changes, page_changes.head, complete);
    if (complete) return {};
    // A page that leaves more to fetch must move the cursor, or the next
    // request would ask the same question again.
    if (state_.cursor <= before) return fail(protocol_error);
  }
  return fail(protocol_error);
}

void SyncEngine::apply_changes(std::span<const RemoteChange> changes, std::int64_t head,
                               bool complete) {
  for (const auto& change : changes) {
    // Changes at or below the cursor were already taken in, so a repeated page does no harm.
    if (change.seq <= state_.cursor) continue;
    ItemState remote{change.revision, std::nullopt};
    if (!change.deleted) remote.envelope = change.envelope;

    const auto pending = state_.pending.find(change.id);
    // A change at or below the revision a pending edit is based on is
    // history the edit already builds on (the cursor may trail our own
    // applied pushes): it is no conflict.
    if (pending == state_.pending.end() || remote.revision <= pending->second.base_revision) {
      // base only moves forward: a remote revision older than the known one is ignored, and an
      // equal one replaces it.
      const auto known = state_.base.find(change.id);
      if (known == state_.base.end() || known->second.revision <= remote.revision) {
        state_.base[change.id] = std::move(remote);
      }
    } else {
      PendingChange local = std::move(pending->second);
      state_.pending.erase(pending);
      // The change is our own edit coming back when it is exactly one revision past our base and
      // holds our content. With base 4, remote 5 with the same envelope drops the edit quietly,
      // while remote 6, or 5 with other content, becomes a conflict.
      const bool came_back =
          follows(remote.revision, local.base_revision) && same_content(local, remote);
      if (!came_back) add_conflict(change.id, std::move(local), remote);
      // Either way the edit is no longer pending, and base takes the server's state.
      state_.base[change.id] = std::move(remote);
    }
    state_.cursor = std::max(state_.cursor, change.seq);
  }
  // Only a complete pull may jump to head, past sequence numbers that carried nothing.
  if (complete && head > state_.cursor) state_.cursor = head;
}

void SyncEngine::apply_snapshot(std::span<const SnapshotWire> items, std::int64_t head) {
  // seen replaces base wholesale, so items absent from the snapshot leave base.
  std::map<std::string, ItemState> seen;
  for (const auto& item : items) {
    ItemState remote{item.revision, item.envelope};
    const auto pending = state_.pending.find(item.id);
    if (pending != state_.pending.end()) {
      const PendingChange& local = pending->second;
      const core::Envelope* mine = local.kind.envelope();
      // A pending deletion never matches here, because every snapshot item carries an envelope.
      if (follows(item.revision, local.base_revision) && mine != nullptr &&
          *mine == item.envelope) {
        state_.pending.erase(pending);
      } else if (item.revision != local.base_revision) {
        PendingChange taken = std::move(pending->second);
        state_.pending.erase(pending);
        add_conflict(item.id, std::move(taken), remote);
      }
    }
    seen[item.id] = std::move(remote);
  }
  // Everything the snapshot does not hold is gone from the server.
  state_.base = std::move(seen);
  // The cursor never moves back, even if the snapshot's head is lower.
  state_.cursor = std::max(state_.cursor, head);
}

bool SyncEngine::apply_push_results(std::span<const PushResult> results) {
  bool gap = false;
  for (const auto& result : results) {
    const auto pending = state_.pending.find(result.id());
    // Results for ids that are no longer pending are skipped.
    if (pending == state_.pending.end()) continue;
    PendingChange local = std::move(pending->second);
    state_.pending.erase(pending);
    if (const auto* applied = std::get_if<PushResult::Applied>(&result.value)) {
      const core::Envelope* envelope = local.kind.envelope();
      // An applied edit becomes the base at the server's new revision, with the content that was
      // sent.
      state_.base[applied->id] = {applied->revision,
                                  envelope ? std::optional(*envelope) : std::nullopt};
      if (applied->seq && *applied->seq > state_.cursor) {
        // Only the next sequence number may advance the cursor. With cursor 10, seq 11 moves it to
        // 11, while seq 13 leaves it at 10 and reports a gap, so the caller pulls 11 and 12.
        if (*applied->seq - state_.cursor == 1) {
          state_.cursor = *applied->seq;
        } else {
          gap = true;
        }
      }
    } else {
      const auto& conflict = std::get<PushResult::Conflict>(result.value);
      // A refused push takes the server's state as base and keeps the edit in the conflict list.
      state_.base[conflict.id] = conflict.server;
      add_conflict(conflict.id, std::move(local), conflict.server);
    }
  }
  return gap;
}

Result<void> SyncEngine::stage_change(const std::string& id, ChangeKind kind) {
  // An item in conflict takes no new edit until the conflict is resolved.
  if (conflict(id) != nullptr) return fail(conflict_unresolved);
  if (const auto pending = state_.pending.find(id); pending != state_.pending.end()) {
    // A second edit to a pending item replaces its kind but keeps the original base revision.
    pending->second.kind = std::move(kind);
    return {};
  }
  const auto known = state_.base.find(id);
  // An item unknown to base is staged on revision 0.
  const std::int32_t base = known == state_.base.end() ? 0 : known->second.revision;
  state_.pending.emplace(id, PendingChange{base, std::move(kind)});
  return {};
}

Result<void> SyncEngine::resolve_conflict(std::string_view id, bool keep_server) {
  auto& list = state_.conflicts;
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const Conflict& c) { return c.id == id; });
  if (found == list.end()) return fail(conflict_not_found);
  Conflict taken = std::move(*found);
  list.erase(found);
  // Keeping the server's version just drops the conflict, because base already holds the server
  // state. Keeping ours re-stages the edit on the server's revision, so the next push is based on
  // it.
  if (!keep_server) {
    state_.pending[taken.id] = {taken.server.revision, std::move(taken.local.kind)};
  }
  return {};
}

std::optional<Visible> SyncEngine::visible(std::string_view id) const {
  // A pending or conflicting edit is shown at the revision it would get once pushed, base + 1.
  const auto shown = [](const PendingChange& change) {
    const core::Envelope* envelope = change.kind.envelope();
    return Visible{next_revision(change.base_revision),
                   envelope ? std::optional(*envelope) : std::nullopt};
  };
  // Pending edits take precedence over conflicts, and conflicts over the known server state.
  if (const PendingChange* change = pending(id)) return shown(*change);
  if (const Conflict* c = conflict(id)) return shown(c->local);
  if (const auto known = state_.base.find(std::string(id)); known != state_.base.end()) {
    return Visible{known->second.revision, known->second.envelope};
  }
  return std::nullopt;
}

std::vector<std::string> SyncEngine::known_ids() const {
  std::vector<std::string> ids;
  // An id may sit in more than one collection; sorting and unique leave each id once.
  ids.reserve(state_.base.size() + state_.pending.size() + state_.conflicts.size());
  for (const auto& [id, _] : state_.base) ids.push_back(id);
  for (const auto& [id, _] : state_.pending) ids.push_back(id);
  for (const auto& c : state_.conflicts) ids.push_back(c.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

const Conflict* SyncEngine::conflict(std::string_view id) const noexcept {
  for (const auto& c : state_.conflicts) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const PendingChange* SyncEngine::pending(std::string_view id) const noexcept {
  const auto found = state_.pending.find(std::string(id));
  return found == state_.pending.end() ? nullptr : &found->second;
}

std::vector<std::string> SyncEngine::conflict_ids() const {
  std::vector<std::string> ids;
  ids.reserve(state_.conflicts.size());
  for (const auto& c : state_.conflicts) ids.push_back(c.id);
  return ids;
}

void SyncEngine::add_conflict(const std::string& id, PendingChange local, ItemState server) {
  // At most one conflict is kept per id: a newer one replaces the older.
  std::erase_if(state_.conflicts, [&](const Conflict& c) { return c.id == id; });
  state_.conflicts.push_back({id, std::move(local), std::move(server)});
}

}  // namespace vault_sync
