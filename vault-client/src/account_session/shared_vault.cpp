// Shared vaults: opening one with the caller's own wrap, its items through
// the same item code as the personal vault, creating a vault and inviting a
// member (each with a wrap of the vault key).
#include <algorithm>
#include <utility>

#include "vault_client/account_session.hpp"

namespace account_session {

namespace {

// Works with shared vaults alongside the personal one. open_shared lists the account's vaults,
// picks the shared entry with the given id and unwraps its key with the identity's private key.
// The result is a SharedVault that owns its own sync engine. The shared_* methods run the same
// staging and reading functions as the personal vault through vault.ref(), and create, update,
// delete and resolve then run a sync round on that vault's engine. create_shared_vault and
// invite_to_vault store wraps of a vault key for a given public key through store_wrap.
std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

// Syncs only when staging succeeded. A staging error is returned as is, and nothing is sent.
template <class T>
Result<client::SyncSummary> then_sync(const Result<T>& staged, AccountSession& session,
                                      SharedVault& vault) {
  if (!staged) return std::unexpected(staged.error());
  return session.shared_sync(vault);
}

}  // namespace

Result<SharedVault> AccountSession::open_shared(std::string_view vault_id) {
  if (!auth_) return fail(session_closed);
  auto vaults = client_.list_vaults(auth_->token);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  // An entry with the right id but another kind is reported as vault_not_found.
  const auto listed = std::ranges::find_if(*vaults, [&](const account::VaultSummary& v) {
    return v.vault_id == vault_id && v.kind == "shared";
  });
  if (listed == vaults->end()) return fail("vault_not_found");
  // The checks run in this order, so a missing identity is reported even when the vault exists but
  // has no wrap for this account.
  if (!identity_) return fail("identity_unavailable");
  if (!listed->my_wrap) return fail("vault_key_unavailable");
  // The unwrap takes the vault id and the caller's account id along with the private key.
  auto key = account::sharing::unwrap_vault_key(identity_->private_key(), listed->vault_id,
                                                account_id_, listed->my_wrap->wrapped_key);
  if (!key) return std::unexpected(std::move(key.error().code));
  auto vault_key = account::DerivedVaultKey::from_bytes(key->span());
  if (!vault_key) return std::unexpected(std::move(vault_key.error().code));
  // Each open starts a fresh engine, so sync state and pending changes live only as long as the
  // returned SharedVault.
  return SharedVault{.vault_id = listed->vault_id,
                     .role = listed->role,
                     .access = listed->access,
                     .engine = {},
                     .name = listed->name,
                     .key = std::move(*vault_key)};
}

Result<client::SyncSummary> AccountSession::shared_sync(SharedVault& vault) {
  if (!auth_) return fail(session_closed);
  // Passing the vault id aims the round at this shared vault, where the personal sync passes
  // nullopt.
  return vault.engine.sync_round(vault.vault_id, client_, auth_->token);
}

std::vector<AccountItem> AccountSession::shared_items(SharedVault& vault) {
  return list_items(vault.ref());
}

// Unlike shared_item and shared_items, this shows an item even while it is in conflict.
std::optional<AccountItem> AccountSession::shared_record(SharedVault& vault, std::string_view id) {
  return record_of(vault.ref(), id);
}

std::optional<AccountItem> AccountSession::shared_item(SharedVault& vault, std::string_view id) {
  return item_of(vault.ref(), id);
}

Result<std::string> AccountSession::shared_create(SharedVault& vault, const AccountRecord& record) {
  auto id = stage_new_item(vault.ref(), record);
  if (!id) return id;
  // A failed round keeps the item pending in the vault's engine.
  if (auto synced = shared_sync(vault); !synced) return std::unexpected(std::move(synced.error()));
  return id;
}

Result<client::SyncSummary> AccountSession::shared_update(SharedVault& vault, const std::string& id,
                                                          const AccountRecord& record) {
  return then_sync(stage_update(vault.ref(), id, record), *this, vault);
}

Result<client::SyncSummary> AccountSession::shared_delete(SharedVault& vault,
                                                          const std::string& id) {
  return then_sync(stage_delete(vault.ref(), id), *this, vault);
}

Result<client::SyncSummary> AccountSession::shared_resolve(SharedVault& vault,
                                                           const std::string& id, bool keep_local) {
  return then_sync(stage_resolution(vault.ref(), id, keep_local), *this, vault);
}

Result<VaultItems> AccountSession::vault_items(std::string_view vault_id) {
  // The personal vault is served from the session's own engine, with no sync and no SharedVault.
  if (vault_id == vault_id_) return VaultItems{items(), std::nullopt};
  // A shared vault is opened afresh and synced before listing, because its new engine starts
  // empty. The opened vault is returned with the list.
  auto vault = open_shared(vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (auto synced = shared_sync(*vault); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  auto list = shared_items(*vault);
  return VaultItems{std::move(list), std::move(*vault)};
}

Result<std::string> AccountSession::create_item_in_vault(std::string_view vault_id,
                                                         const AccountRecord& record) {
  // The personal id goes through create_item. Any other id is opened as a shared vault for the
  // create.
  if (vault_id == vault_id_) return create_item(record);
  auto vault = open_shared(vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return shared_create(*vault, record);
}

Result<SharedVault> AccountSession::create_shared_vault(std::string_view name) {
  if (!identity_) return fail("identity_unavailable");
  if (!auth_) return fail(session_closed);
  // The vault is made on the service first. Its key is then generated locally and wrapped to the
  // caller's own public key.
  auto vault_id = client_.create_vault(auth_->token, name);
  if (!vault_id) return std::unexpected(std::move(vault_id.error()));
  auto key = account::DerivedVaultKey::generate_random();
  auto stored = store_wrap(*vault_id, account_id_, identity_->public_key_text(), key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Role and access are set locally as owner and write, not read back from the service.
  return SharedVault{.vault_id = std::move(*vault_id),
                     .role = "owner",
                     .access = "write",
                     .engine = {},
                     .name = std::string(name),
                     .key = std::move(key)};
}

Result<account::InviteResult> AccountSession::invite_to_vault(std::string_view vault_id,
                                                              std::string_view email,
                                                              std::string_view access) {
  if (!auth_) return fail(session_closed);
  // A successful invite carries the member's account id and public key, which the wrap below uses.
  auto invited = client_.invite_member(auth_->token, vault_id, email, access);
  if (!invited) return invited;
  // From here the invitation stands; a failure leaves the member without a wrap.
  auto vault = open_shared(vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto stored = store_wrap(vault->vault_id, invited->account_id, invited->public_key, vault->key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return invited;
}

Result<void> AccountSession::store_wrap(std::string_view vault_id, std::string_view account_id,
                                        std::string_view public_key,
                                        const account::DerivedVaultKey& key) const {
  if (!auth_) return fail(session_closed);
  // The key is wrapped for the given public key together with the vault and account ids, and a
  // fingerprint of the key is stored with the wrap.
  auto wrapped = account::sharing::wrap_vault_key(public_key, vault_id, account_id, key.bytes());
  if (!wrapped) return std::unexpected(std::move(wrapped.error().code));
  return client_.put_wrap(auth_->token, vault_id, account_id, *wrapped,
                          account::sharing::vault_key_fingerprint(key.bytes()));
}

}  // namespace account_session
