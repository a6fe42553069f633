// The sync engine of one account vault (the personal vault or a shared one):
// the server's last known items, the local changes not yet pushed and the
// conflicts between the two. It never sees plaintext: items travel as sealed
// envelopes and are compared only as data. It speaks to the service only
// through the account client's sync pull and push.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault_client/account_client.hpp"
#include "vault_client/journal_records.hpp"
#include "vault_client/page_results_account.hpp"
#include "vault_client/sync_records.hpp"

namespace vault_sync {

using account::Result;

inline constexpr std::string_view protocol_error = "sync_protocol_error";
inline constexpr std::string_view conflict_unresolved = "sync_conflict_unresolved";
inline constexpr std::string_view conflict_not_found = "sync_conflict_not_found";

// One checked push result.
struct PushResult {
  struct Applied {
    std::string id;
    std::int32_t revision = 0;
    std::optional<std::int64_t> seq;
  };
  struct Conflict {
    std::string id;
    ItemState server;
  };
  std::variant<Applied, Conflict> value;

  const std::string& id() const noexcept {
    return std::visit([](const auto& r) -> const std::string& { return r.id; }, value);
  }
  bool applied() const noexcept { return std::holds_alternative<Applied>(value); }

  // "applied" needs a revision, "conflict" a server state; anything else is
  // "sync_protocol_error".
  static Result<PushResult> from_wire(const PushResultWire& wire);
};

// What the user sees of an item: its revision and envelope, none when deleted.
struct Visible {
  std::int32_t revision = 0;
  std::optional<core::Envelope> envelope;
};

class SyncEngine {
 public:
  SyncEngine() = default;
  explicit SyncEngine(SyncState state) : state_(std::move(state)) {}

  // Pull from the cursor (page by page until complete, or one snapshot),
  // then push every pending change in id order. No vault id: the personal
  // vault. Pages applied before a failure stay applied.
  Result<client::SyncSummary> sync_round(std::optional<std::string_view> vault_id,
                                         const account::AccountClient& client,
                                         const core::SecretText& token);

  void apply_changes(std::span<const RemoteChange> changes, std::int64_t head, bool complete);
  void apply_snapshot(std::span<const SnapshotWire> items, std::int64_t head);
  // True when an applied result's number is not the next one after the
  // cursor: someone else's change may lie between, so the cursor stays and
  // the caller must pull again.
  [[nodiscard]] bool apply_push_results(std::span<const PushResult> results);

  // "sync_conflict_unresolved" while the id has a conflict.
  Result<void> stage_change(const std::string& id, ChangeKind kind);
  // "sync_conflict_not_found" when the id has none.
  Result<void> resolve_conflict(std::string_view id, bool keep_server);

  std::optional<Visible> visible(std::string_view id) const;
  // Base, pending and conflict ids, sorted by bytes, each once.
  std::vector<std::string> known_ids() const;

  SyncState export_state() const { return state_; }
  void restore_state(SyncState state) { state_ = std::move(state); }

  // Direct reads.
  const SyncState& state() const noexcept { return state_; }
  const Conflict* conflict(std::string_view id) const noexcept;
  const PendingChange* pending(std::string_view id) const noexcept;
  std::vector<std::string> conflict_ids() const;

 private:
  // Pages until one completes (or a snapshot); adds to `pulled`.
  Result<void> pull(std::optional<std::string_view> vault_id, const account::AccountClient& client,
                    const core::SecretText& token, std::uint64_t& pulled);
  // The conflict of this id leaves the list and a new one goes to its end.
  void add_conflict(const std::string& id, PendingChange local, ItemState server);

  SyncState state_;
};

}  // namespace vault_sync
