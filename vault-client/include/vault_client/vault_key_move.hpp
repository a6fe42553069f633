// Moving every item of one account vault from its key to a new one, as the
// master-password change (personal vault) and the removal of a shared-vault
// member (a new vault key) both do: the whole vault pulled once, every item
// opened with the old key, then each sealed with the new key at its revision
// + 1 and pushed alone, so that a change made elsewhere meanwhile stops the
// move at the first item it touches. Before it reports success, a pull since
// the snapshot must show the move's own pushes and nothing else: an item
// added or changed meanwhile would stay under the old key.
//
// Any failure after the first push brings the moved items back: a fresh
// snapshot, and every item that opens with the new key sealed again under
// the old one. The caller may also roll back later (a failed commit or wrap
// store), as long as it holds both keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/account_client.hpp"

namespace account {

class VaultKeyMove {
 public:
  // `vault_id` is the id the envelopes are bound to; `selector` the shared
  // vault's id in pulls and pushes, none for the personal vault. A refused
  // or unanswered push, or a change found since the snapshot, ends the move
  // with `conflict_code`.
  VaultKeyMove(const AccountClient& client, const core::SecretText& token,
               std::string_view vault_id, std::optional<std::string_view> selector,
               const DerivedVaultKey& old_key, const DerivedVaultKey& new_key,
               std::string_view conflict_code)
      : client_(client),
        token_(token),
        vault_id_(vault_id),
        selector_(selector),
        old_key_(old_key),
        new_key_(new_key),
        conflict_code_(conflict_code) {}

  // The move: "unexpected_pull_mode", "item_decrypt_failed" (nothing pushed
  // yet), "item_encrypt_failed", the conflict code, or a request's error.
  // A failure after the first push has rolled back before it returns.
  Result<void> run();

  // Every item that opens with the new key goes back under the old one, if
  // anything was pushed; errors are not reported (best effort).
  void roll_back() const;

  // How many items went out under the new key.
  std::size_t moved() const noexcept { return moved_.size(); }

 private:
  struct Moved {
    std::string id;
    std::int32_t revision = 0;
  };

  Result<std::vector<vault_sync::SnapshotWire>> snapshot(std::int64_t& head) const;
  Result<vault_sync::PushWire> push_one(std::string id, std::int32_t base,
                                        core::Envelope envelope) const;
  Result<void> move_all();
  // Whether the log since the snapshot holds exactly the move's own pushes.
  Result<bool> untouched_since_snapshot() const;

  const AccountClient& client_;
  const core::SecretText& token_;
  std::string_view vault_id_;
  std::optional<std::string_view> selector_;
  const DerivedVaultKey& old_key_;
  const DerivedVaultKey& new_key_;
  std::string_view conflict_code_;
  std::vector<Moved> moved_;
  std::int64_t snapshot_head_ = 0;
  bool pushed_ = false;  // a push went out: items may be under the new key
};

}  // namespace account
