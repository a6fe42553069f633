// Removing a shared-vault member with a new vault key: every item moved to
// the new key, the wraps stored (the owner's own first), then the member
// removed. The removed member keeps only the old key, which then opens none
// of the vault's items.
#include <utility>
#include <vector>

#include "vault_client/account_session.hpp"
#include "vault_client/vault_key_move.hpp"

namespace account_session {

namespace {

std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

}  // namespace

Result<void> AccountSession::remove_member_with_rotation(std::string_view vault_id,
                                                         std::string_view member_account_id) {
  if (!auth_) return fail(session_closed);
  if (member_account_id == account_id_) return fail("cannot_remove_owner");
  const auto& token = auth_->token;
  auto detail = client_.vault_detail(token, vault_id);
  if (!detail) return std::unexpected(std::move(detail.error()));
  if (detail->role != "owner") return fail("owner_required");
  // The owner's own entry is left out: its wrap is made to the session's own
  // identity key, whatever key the service lists for it (or if it lists none).
  std::vector<const account::VaultMember*> others;
  for (const auto& member : detail->members) {
    if (member.account_id == member_account_id || member.account_id == account_id_) continue;
    if (!member.public_key) return fail("member_identity_missing");
    others.push_back(&member);
  }

  auto vault = open_shared(vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  const auto new_key = account::DerivedVaultKey::generate_random();
  account::VaultKeyMove move(client_, token, vault->vault_id, vault->vault_id, vault->key, new_key,
                             "rotation_conflict");
  if (auto moved = move.run(); !moved) return moved;

  const std::string own_key = identity_->public_key_text();
  if (auto stored = store_wrap(vault->vault_id, account_id_, own_key, new_key); !stored) {
    // The failed store may have been applied: the old key goes back first,
    // so that the owner can open the items once they are back under it.
    (void)store_wrap(vault->vault_id, account_id_, own_key, vault->key);
    move.roll_back();
    return stored;
  }
  // The owner now holds the new key: a failure from here moves nothing back,
  // and running the removal again completes it.
  for (const auto* member : others) {
    auto stored = store_wrap(vault->vault_id, member->account_id, *member->public_key, new_key);
    if (!stored) return stored;
  }
  return client_.remove_member(token, vault->vault_id, member_account_id);
}

}  // namespace account_session
