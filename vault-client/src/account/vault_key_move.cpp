// Moving one account vault's items to a new key, item by item, with the
// check since the snapshot and the roll-back from a fresh snapshot.
#include "vault_client/vault_key_move.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace account {

namespace {

std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

// One item as the move holds it: its plaintext under the old key.
struct WorkItem {
  std::string id;
  std::int32_t revision = 0;
  core::SecretBytes plaintext;
};

// The envelope of `plaintext` for revision + 1; none past the 32-bit range.
std::optional<core::Envelope> sealed_after(const DerivedVaultKey& key, std::string_view vault_id,
                                           std::string_view id, std::int32_t revision,
                                           std::span<const unsigned char> plaintext) {
  if (revision < 0 || revision == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  auto envelope =
      key.encrypt_item(vault_id, id, static_cast<std::uint64_t>(revision) + 1, plaintext);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

}  // namespace

Result<std::vector<vault_sync::SnapshotWire>> VaultKeyMove::snapshot(std::int64_t& head) const {
  auto pulled = client_.sync_pull_vault(token_, 0, selector_);
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  auto* snapshot = std::get_if<vault_sync::PullWire::Snapshot>(&pulled->value);
  if (snapshot == nullptr) return fail("unexpected_pull_mode");
  head = snapshot->head;
  return std::move(snapshot->items);
}

Result<vault_sync::PushWire> VaultKeyMove::push_one(std::string id, std::int32_t base,
                                                    core::Envelope envelope) const {
  const PushChange change{std::move(id), base, std::move(envelope)};
  return client_.sync_push_vault(token_, std::span(&change, 1), selector_);
}

Result<void> VaultKeyMove::run() {
  auto moved = move_all();
  if (!moved) roll_back();
  return moved;
}

Result<void> VaultKeyMove::move_all() {
  auto items = snapshot(snapshot_head_);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<WorkItem> work;
  work.reserve(items->size());
  for (const auto& item : *items) {
    auto plaintext = old_key_.decrypt_item(
        vault_id_, item.id, static_cast<std::uint64_t>(std::max(item.revision, 0)), item.envelope);
    if (!plaintext || item.revision < 1) return fail("item_decrypt_failed");
    work.push_back({item.id, item.revision, std::move(*plaintext)});
  }
  for (const auto& item : work) {
    auto envelope =
        sealed_after(new_key_, vault_id_, item.id, item.revision, item.plaintext.span());
    if (!envelope) return fail("item_encrypt_failed");
    pushed_ = true;
    auto reply = push_one(item.id, item.revision, std::move(*envelope));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto& results = reply->results;
    if (results.empty() || results.front().status != "applied" || !results.front().revision) {
      return fail(conflict_code_);
    }
    moved_.push_back({item.id, *results.front().revision});
  }
  // An item made or changed elsewhere meanwhile would stay under the old key.
  auto untouched = untouched_since_snapshot();
  if (!untouched) return std::unexpected(std::move(untouched.error()));
  if (!*untouched) return fail(conflict_code_);
  return {};
}

Result<bool> VaultKeyMove::untouched_since_snapshot() const {
  std::int64_t cursor = snapshot_head_;
  std::size_t seen = 0;
  for (std::size_t page = 0; page < vault_sync::max_pull_pages; ++page) {
    auto pulled = client_.sync_pull_vault(token_, cursor, selector_);
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    // From cursor 0 (an empty vault) or past a compaction the answer is a
    // snapshot: it must hold exactly the moved items at their new revisions.
    if (const auto* snapshot = std::get_if<vault_sync::PullWire::Snapshot>(&pulled->value)) {
      std::map<std::string_view, std::int32_t> expected;
      for (const auto& m : moved_) expected.emplace(m.id, m.revision);
      if (snapshot->items.size() != expected.size()) return false;
      return std::ranges::all_of(snapshot->items, [&](const vault_sync::SnapshotWire& item) {
        const auto found = expected.find(item.id);
        return found != expected.end() && found->second == item.revision;
      });
    }
    const auto& changes = std::get<vault_sync::PullWire::Changes>(pulled->value);
    for (const auto& change : changes.changes) {
      if (change.seq <= cursor) continue;
      const bool own = seen < moved_.size() && change.id == moved_[seen].id &&
                       change.revision == moved_[seen].revision && !change.deleted;
      if (!own) return false;
      ++seen;
      cursor = change.seq;
    }
    if (changes.changes.empty() || changes.changes.back().seq >= changes.head) break;
  }
  return seen == moved_.size();
}

void VaultKeyMove::roll_back() const {
  if (!pushed_) return;
  std::int64_t head = 0;
  auto items = snapshot(head);
  if (!items) return;
  // Sealed for the old key at revision + 1 and pushed on `revision`; a
  // conflict whose server side still opens with the new key is tried once
  // more on the server's revision.
  const auto move_back = [&](const std::string& id, std::int32_t revision,
                             const core::Envelope& envelope, int tries, auto&& again) -> void {
    auto plaintext = new_key_.decrypt_item(
        vault_id_, id, static_cast<std::uint64_t>(std::max(revision, 0)), envelope);
    if (!plaintext || revision < 1) return;  // not moved: already under the old key
    auto sealed = sealed_after(old_key_, vault_id_, id, revision, plaintext->span());
    if (!sealed) return;
    auto reply = push_one(id, revision, std::move(*sealed));
    if (!reply || reply->results.empty() || tries == 0) return;
    const auto& result = reply->results.front();
    if (result.status == "conflict" && result.server && !result.server->deleted &&
        result.server->envelope) {
      again(id, result.server->revision, *result.server->envelope, tries - 1, again);
    }
  };
  for (const auto& item : *items) move_back(item.id, item.revision, item.envelope, 1, move_back);
}

}  // namespace account
