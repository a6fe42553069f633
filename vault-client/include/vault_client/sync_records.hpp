// Reply bodies of the account service's sync: pull (a snapshot or the changes
// after a cursor) and push (one result per pushed change). Only read, never
// written. All of them skip keys they do not know, so the service can add
// fields; the envelopes inside stay strict.
//
// The sync namespace is vault_sync rather than sync: POSIX declares a global
// function sync(), and a namespace of that name breaks every file that
// includes <unistd.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "vault_core/envelope.hpp"
#include "vault_core/record.hpp"

namespace vault_sync {

// A pull reads at most this many change pages before it gives up on a
// service that never completes.
inline constexpr std::size_t max_pull_pages = 1000;

// One item of a snapshot.
struct SnapshotWire {
  std::string id;
  std::int32_t revision = 0;
  core::Envelope envelope;
};

// One change of a vault after the cursor. A change that is deleted, or has
// no envelope, deletes the item.
struct RemoteChange {
  std::int64_t seq = 0;
  std::string id;
  std::int32_t revision = 0;
  bool deleted = false;
  std::optional<core::Envelope> envelope;
};

// The two variants of a pull reply, declared outside PullWire so that they are
// complete (default initialisers included) where its variant member needs them.
struct PullSnapshot {
  std::int64_t head = 0;
  std::vector<SnapshotWire> items;
};
struct PullChanges {
  std::int64_t head = 0;
  std::vector<RemoteChange> changes;
};

// The reply of a pull, told apart by its "mode" tag ("snapshot" or
// "changes"), which may stand anywhere among the keys. In the array form
// the tag comes first: ["snapshot", head, items] or ["changes", head, changes].
struct PullWire {
  using Snapshot = PullSnapshot;
  using Changes = PullChanges;
  std::variant<Snapshot, Changes> value;
};

// The server's version of an item in a conflict.
struct ServerWire {
  std::int32_t revision = 0;
  bool deleted = false;
  std::optional<core::Envelope> envelope;
};

// The outcome of one pushed change. Any status text reads; the account client
// judges it ("applied" needs revision, "conflict" needs server).
struct PushResultWire {
  std::string id;
  std::string status;
  std::optional<std::int32_t> revision;
  std::optional<std::int64_t> seq;
  std::optional<ServerWire> server;
};

// The reply of a push.
struct PushWire {
  std::vector<PushResultWire> results;
};

}  // namespace vault_sync

template <>
struct record::Schema<vault_sync::SnapshotWire> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::SnapshotWire::id>("id"),
      field<&vault_sync::SnapshotWire::revision>("revision"),
      field<&vault_sync::SnapshotWire::envelope>("envelope"),
  };
};

template <>
struct record::Schema<vault_sync::RemoteChange> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::RemoteChange::seq>("seq"),
      field<&vault_sync::RemoteChange::id>("id"),
      field<&vault_sync::RemoteChange::revision>("revision"),
      field<&vault_sync::RemoteChange::deleted>("deleted"),
      field<&vault_sync::RemoteChange::envelope>("envelope").or_absent(),
  };
};

// The two variants are read only through PullWire (object with the tag
// passed over, or the array's elements after the tag).
template <>
struct record::Schema<vault_sync::PullWire::Snapshot> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::PullWire::Snapshot::head>("head"),
      field<&vault_sync::PullWire::Snapshot::items>("items"),
  };
};

template <>
struct record::Schema<vault_sync::PullWire::Changes> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::PullWire::Changes::head>("head"),
      field<&vault_sync::PullWire::Changes::changes>("changes"),
  };
};

template <>
struct record::Codec<vault_sync::PullWire> {
  static bool read(const Value& v, vault_sync::PullWire& out);
};

template <>
struct record::Schema<vault_sync::ServerWire> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::ServerWire::revision>("revision"),
      field<&vault_sync::ServerWire::deleted>("deleted"),
      field<&vault_sync::ServerWire::envelope>("envelope").or_absent(),
  };
};

template <>
struct record::Schema<vault_sync::PushResultWire> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&vault_sync::PushResultWire::id>("id"),
      field<&vault_sync::PushResultWire::status>("status"),
      field<&vault_sync::PushResultWire::revision>("revision").or_absent(),
      field<&vault_sync::PushResultWire::seq>("seq").or_absent(),
      field<&vault_sync::PushResultWire::server>("server").or_absent(),
  };
};

template <>
struct record::Schema<vault_sync::PushWire> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field<&vault_sync::PushWire::results>("results")};
};
