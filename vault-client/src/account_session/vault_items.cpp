// The item operations of one account vault over its id, key and engine:
// sealing at the right revision, staging, reading and conflict views.
#include <limits>

#include "vault_client/account_session.hpp"
#include "vault_core/uuid.hpp"

namespace account_session {

namespace {

// Implements item operations over a VaultRef, which bundles a vault id, a key pointer that may be
// null and a sync engine. This lets the personal vault and every shared vault share one code path.
// Changes are encrypted with the vault id, item id and revision, then staged in the engine. Reads
// ask the engine for the visible envelope and decrypt it, marking items that do not open as
// sealed. Conflicted items are left out of listings and handled only through conflict_views and
// stage_resolution. The AccountSession members bind all this to the personal vault.
std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

// The revision a change on this item is sealed at: its pending change's base
// + 1, else its base item's revision + 1, else 1.
std::int64_t next_revision(const VaultRef& vault, const std::string& id) {
  // Example: a pending change based on revision 4 gives 5. With none, a base item at revision 7
  // gives 8, and an unknown id gives 1. The sum is taken in 64 bits, so a revision at the 32-bit
  // limit gives a value past it, which seal_record refuses.
  if (const auto* pending = vault.engine.pending(id))
    return std::int64_t{pending->base_revision} + 1;
  const auto& base = vault.engine.state().base;
  const auto known = base.find(id);
  return known == base.end() ? 1 : std::int64_t{known->second.revision} + 1;
}

client::ConflictSide side_of(const VaultRef& vault, const std::string& id,
                             const core::Envelope* envelope, std::int64_t revision) {
  // No envelope means the side is deleted. An envelope that does not decrypt stays sealed.
  // Otherwise the record is ready.
  if (envelope == nullptr) return {client::ConflictState::deleted, std::nullopt};
  auto record = decrypt_record(vault, id, revision, *envelope);
  if (!record) return {client::ConflictState::sealed, std::nullopt};
  return {client::ConflictState::ready, std::move(record)};
}

}  // namespace

Result<core::Envelope> seal_record(const VaultRef& vault, std::string_view id,
                                   std::int64_t revision, const AccountRecord& record) {
  // A null key means no vault key is held, and this is reported as session_closed.
  if (vault.key == nullptr) return fail(session_closed);
  // Revisions are signed 32-bit on the wire: the top one has no successor.
  if (revision < 1 || revision > std::numeric_limits<std::int32_t>::max()) {
    return fail("invalid_item");
  }
  // The record is written as secret text and encrypted as raw bytes. The same vault id, item id
  // and revision are given to decrypt_item when reading.
  const core::SecretText plaintext = record::write(record);
  auto sealed = vault.key->encrypt_item(
      vault.vault_id, id, static_cast<std::uint64_t>(revision),
      {reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()});
  if (!sealed) return std::unexpected(std::move(sealed.error().code));
  return std::move(*sealed);
}

std::optional<AccountRecord> decrypt_record(const VaultRef& vault, std::string_view id,
                                            std::int64_t revision, const core::Envelope& envelope) {
  // Revisions below 1 are never sealed, so they are refused before decrypting. A missing key, a
  // failed decrypt and a failed parse all yield nullopt.
  if (vault.key == nullptr || revision < 1) return std::nullopt;
  auto plaintext =
      vault.key->decrypt_item(vault.vault_id, id, static_cast<std::uint64_t>(revision), envelope);
  if (!plaintext) return std::nullopt;
  auto record = record::read<AccountRecord>(plaintext->span());
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<std::string> stage_new_item(VaultRef vault, const AccountRecord& record) {
  // A new item gets a fresh identifier and is sealed at revision 1.
  std::string id = core::new_identifier();
  auto sealed = seal_record(vault, id, 1, record);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto staged = vault.engine.stage_change(id, vault_sync::ChangeKind::upsert(std::move(*sealed)));
  if (!staged) return std::unexpected(std::move(staged.error()));
  return id;
}

Result<void> stage_update(VaultRef vault, const std::string& id, const AccountRecord& record) {
  // A conflicted item must be resolved before it can be changed.
  if (vault.engine.conflict(id) != nullptr) return fail(vault_sync::conflict_unresolved);
  // If a change is already pending, the item may exist only locally, so the visibility check is
  // skipped. Otherwise the item must be visible and carry an envelope.
  if (vault.engine.pending(id) == nullptr) {
    const auto shown = vault.engine.visible(id);
    if (!shown || !shown->envelope) return item_not_found_error();
  }
  // Example: an item at base revision 3 with no pending change is sealed at 4.
  auto sealed = seal_record(vault, id, next_revision(vault, id), record);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return vault.engine.stage_change(id, vault_sync::ChangeKind::upsert(std::move(*sealed)));
}

Result<void> stage_delete(VaultRef vault, const std::string& id) {
  if (vault.engine.conflict(id) != nullptr) return fail(vault_sync::conflict_unresolved);
  if (vault.engine.pending(id) == nullptr) {
    const auto shown = vault.engine.visible(id);
    if (!shown || !shown->envelope) return item_not_found_error();
    // A delete is pushed on the item's revision + 1 too.
    if (shown->revision == std::numeric_limits<std::int32_t>::max()) return fail("invalid_item");
  }
  // A removal carries no envelope, so nothing is sealed. The check above takes the place of
  // seal_record's limit check.
  return vault.engine.stage_change(id, vault_sync::ChangeKind::remove());
}

Result<void> stage_resolution(VaultRef vault, const std::string& id, bool keep_local) {
  const vault_sync::Conflict* conflict = vault.engine.conflict(id);
  if (conflict == nullptr) return fail(vault_sync::conflict_not_found);
  const core::Envelope* local = conflict->local.kind.envelope();
  // Choosing the server side, or keeping a local side with no envelope, goes straight to the
  // engine without sealing.
  if (!keep_local || local == nullptr) return vault.engine.resolve_conflict(id, !keep_local);

  if (vault.key == nullptr) return fail(session_closed);
  // The local envelope was sealed at its base revision + 1, so it is opened there. Example: local
  // base 5 opens at 6.
  auto plaintext = vault.key->decrypt_item(
      vault.vault_id, id,
      static_cast<std::uint64_t>(std::int64_t{conflict->local.base_revision} + 1), *local);
  if (!plaintext) return fail("conflict_local_undecryptable");
  // Sealed on the server's revision first, so a refusal changes nothing.
  const std::int64_t revision = std::int64_t{conflict->server.revision} + 1;
  // Example: a server revision of 9 reseals the local plaintext at 10. The 32-bit maximum gives a
  // value past the limit and is refused.
  if (revision > std::numeric_limits<std::int32_t>::max()) return fail("invalid_item");
  auto sealed = vault.key->encrypt_item(vault.vault_id, id, static_cast<std::uint64_t>(revision),
                                        plaintext->span());
  if (!sealed) return std::unexpected(std::move(sealed.error().code));
  // The conflict is resolved only after sealing succeeded. The resealed record is then staged as
  // an upsert.
  if (auto resolved = vault.engine.resolve_conflict(id, false); !resolved) return resolved;
  return vault.engine.stage_change(id, vault_sync::ChangeKind::upsert(std::move(*sealed)));
}

// Does not skip conflicted items; list_items and item_of add that filter.
std::optional<AccountItem> record_of(const VaultRef& vault, std::string_view id) {
  auto shown = vault.engine.visible(id);
  if (!shown || !shown->envelope) return std::nullopt;
  AccountItem item;
  item.id = std::string(id);
  item.revision = shown->revision;
  // True while the engine holds a staged change for this id.
  item.pending = vault.engine.pending(id) != nullptr;
  item.record = decrypt_record(vault, id, shown->revision, *shown->envelope);
  // A record that will not decrypt still gives an item, flagged sealed and without its record.
  item.sealed = !item.record.has_value();
  return item;
}

std::vector<AccountItem> list_items(const VaultRef& vault) {
  std::vector<AccountItem> list;
  for (const auto& id : vault.engine.known_ids()) {
    if (vault.engine.conflict(id) != nullptr) continue;
    if (auto item = record_of(vault, id)) list.push_back(std::move(*item));
  }
  return list;
}

std::optional<AccountItem> item_of(const VaultRef& vault, std::string_view id) {
  if (vault.engine.conflict(id) != nullptr) return std::nullopt;
  return record_of(vault, id);
}

std::vector<ConflictView> conflict_views(const VaultRef& vault) {
  std::vector<ConflictView> views;
  // Each side is decrypted at the revision it was sealed at: the local side at its base + 1, the
  // server side at its own revision.
  for (const auto& c : vault.engine.state().conflicts) {
    const auto& server = c.server;
    views.push_back(
        {c.id,
         side_of(vault, c.id, c.local.kind.envelope(), std::int64_t{c.local.base_revision} + 1),
         side_of(vault, c.id, server.envelope ? &*server.envelope : nullptr, server.revision),
         server.revision});
  }
  return views;
}

// ---------------------------------------------------------------- the personal vault

VaultRef AccountSession::personal() {
  // A missing vault key becomes a null key pointer, which seal_record and decrypt_record check
  // for.
  return {vault_id_, vault_key_ ? &*vault_key_ : nullptr, engine_};
}

Result<client::SyncSummary> AccountSession::sync() {
  if (!auth_) return fail(session_closed);
  // nullopt selects the personal vault.
  return engine_.sync_round(std::nullopt, client_, auth_->token);
}

Result<std::string> AccountSession::create_item(const AccountRecord& record) {
  auto id = stage_new_item(personal(), record);
  if (!id) return id;
  // A failed round keeps the item pending for the next one.
  if (auto synced = sync(); !synced) return std::unexpected(std::move(synced.error()));
  return id;
}

Result<void> AccountSession::update_item_pending(const std::string& id,
                                                 const AccountRecord& record) {
  // Only stages the change. It is sent by a later sync round.
  return stage_update(personal(), id, record);
}

Result<client::SyncSummary> AccountSession::delete_item(const std::string& id) {
  if (auto staged = stage_delete(personal(), id); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  return sync();
}

Result<client::SyncSummary> AccountSession::resolve_conflict(const std::string& id,
                                                             bool keep_local) {
  if (auto staged = stage_resolution(personal(), id, keep_local); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  return sync();
}

std::vector<AccountItem> AccountSession::items() {
  return list_items(personal());
}

std::optional<AccountItem> AccountSession::personal_record(std::string_view id) {
  return record_of(personal(), id);
}

std::optional<AccountItem> AccountSession::item(std::string_view id) {
  return item_of(personal(), id);
}

}  // namespace account_session
