// The persisted sync state of one account vault and the account journal
// (account-journal.json) that carries it from one sign-in to the next.
//
// Read leniently (unknown keys skipped; the envelopes inside stay strict).
// Written compactly with fixed key orders and the maps in byte order of their
// keys, so the same state always gives the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "vault_core/envelope.hpp"
#include "vault_core/record.hpp"

namespace vault_sync {

// An item as the server holds it; no envelope when deleted there.
struct ItemState {
  std::int32_t revision = 0;
  std::optional<core::Envelope> envelope;
};

// What a pending change does. Written externally tagged: {"Upsert": envelope}
// or "Delete" ({"Delete": null} also reads).
struct ChangeKind {
  struct Upsert {
    core::Envelope envelope;
  };
  struct Delete {};
  std::variant<Upsert, Delete> value{Delete{}};

  static ChangeKind upsert(core::Envelope envelope) { return {Upsert{std::move(envelope)}}; }
  static ChangeKind remove() { return {Delete{}}; }
  bool is_delete() const noexcept { return std::holds_alternative<Delete>(value); }
  // The new envelope of an upsert, or nullptr for a delete.
  const core::Envelope* envelope() const noexcept {
    const auto* u = std::get_if<Upsert>(&value);
    return u ? &u->envelope : nullptr;
  }
};

// A local change waiting to be pushed.
struct PendingChange {
  std::int32_t base_revision = 0;  // the server revision it was first staged on
  ChangeKind kind;
};

// An unresolved clash between a local change and the server.
struct Conflict {
  std::string id;
  PendingChange local;
  ItemState server;
};

// The sync state of one vault. std::less<std::string> orders keys byte by
// byte (as unsigned bytes, a prefix first), which is the written order.
struct SyncState {
  std::int64_t cursor = 0;
  std::map<std::string, ItemState> base;
  std::map<std::string, PendingChange> pending;
  std::vector<Conflict> conflicts;
};

}  // namespace vault_sync

namespace account_session {

// The content of account-journal.json: the personal vault's sync state and
// the account it belongs to.
struct AccountJournal {
  std::string email;
  std::string vault_id;
  std::string origin;
  vault_sync::SyncState state;
};

}  // namespace account_session

template <>
struct record::Schema<vault_sync::ItemState> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::ItemState::revision>("revision"),
      field<&vault_sync::ItemState::envelope>("envelope").or_absent(),
  };
};

template <>
struct record::Codec<vault_sync::ChangeKind> {
  static bool read(const Value& v, vault_sync::ChangeKind& out);
  static void write(Writer& w, const vault_sync::ChangeKind& v);
};

template <>
struct record::Schema<vault_sync::PendingChange> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::PendingChange::base_revision>("base_revision"),
      field<&vault_sync::PendingChange::kind>("kind"),
  };
};

template <>
struct record::Schema<vault_sync::Conflict> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::Conflict::id>("id"),
      field<&vault_sync::Conflict::local>("local"),
      field<&vault_sync::Conflict::server>("server"),
  };
};

template <>
struct record::Schema<vault_sync::SyncState> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::SyncState::cursor>("cursor"),
      field<&vault_sync::SyncState::base>("base"),
      field<&vault_sync::SyncState::pending>("pending"),
      field<&vault_sync::SyncState::conflicts>("conflicts"),
  };
};

template <>
struct record::Schema<account_session::AccountJournal> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&account_session::AccountJournal::email>("email"),
      field<&account_session::AccountJournal::vault_id>("vault_id"),
      field<&account_session::AccountJournal::origin>("origin"),
      field<&account_session::AccountJournal::state>("state"),
  };
};
