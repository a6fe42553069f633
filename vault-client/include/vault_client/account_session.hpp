// The signed-in account: its service client, identity, token, personal vault
// key and sync engine, identity key pair and unlock secrets. Made by a
// password sign-in, a sign-in with unlock secrets or a registration; closed
// by logout or a password change, after which nothing that needs the token
// or the keys works. Dropping it zeroes every secret it holds.
//
// The item operations of an account vault are written once over the vault's
// id, key and engine (VaultRef), for the personal vault here and for shared
// vaults alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_client/account_client.hpp"
#include "vault_client/account_item.hpp"
#include "vault_client/journal_records.hpp"
#include "vault_client/oauth_requests.hpp"
#include "vault_client/page_results_account.hpp"
#include "vault_client/sync_engine.hpp"
#include "vault_core/account.hpp"
#include "vault_core/sharing.hpp"

namespace account_session {

struct CreateCardForm;

using account::Code;
using account::Result;

inline constexpr std::string_view session_closed = "session_closed";
inline constexpr std::string_view item_not_found = "item_not_found";

// A failed result with this code.
inline std::unexpected<Code> failure(std::string_view code) {
  return std::unexpected(Code(code));
}

// The error "item_not_found".
inline std::unexpected<Code> item_not_found_error() {
  return std::unexpected(Code(item_not_found));
}

// The session's view of an item is the page's (sealed: the record did not open).
using AccountItem = client::AccountItem;
// One conflict prepared for display; each side a record, deleted or sealed.
using ConflictView = client::ConflictRow;

// One account vault as its item operations need it. No key: the session is
// closed.
struct VaultRef {
  std::string_view vault_id;
  const account::DerivedVaultKey* key = nullptr;
  vault_sync::SyncEngine& engine;
};

// The record's compact JSON sealed at this revision; "session_closed",
// "record_encode_failed", "invalid_item" (a revision past the 32-bit range).
Result<core::Envelope> seal_record(const VaultRef& vault, std::string_view id,
                                   std::int64_t revision, const AccountRecord& record);
// None when the envelope does not open or its plaintext is not a record.
std::optional<AccountRecord> decrypt_record(const VaultRef& vault, std::string_view id,
                                            std::int64_t revision, const core::Envelope& envelope);

// A new item sealed at revision 1 and staged; its new id.
Result<std::string> stage_new_item(VaultRef vault, const AccountRecord& record);
// A change sealed at its base + 1 and staged; no sync.
Result<void> stage_update(VaultRef vault, const std::string& id, const AccountRecord& record);
// A deletion staged; no sync.
Result<void> stage_delete(VaultRef vault, const std::string& id);
// The conflict resolved in the engine (keeping the local side re-seals it on
// the server's revision); the caller syncs.
Result<void> stage_resolution(VaultRef vault, const std::string& id, bool keep_local);

std::optional<AccountItem> record_of(const VaultRef& vault, std::string_view id);
// Every visible item less those with a conflict, in id order.
std::vector<AccountItem> list_items(const VaultRef& vault);
// None also while the id has a conflict.
std::optional<AccountItem> item_of(const VaultRef& vault, std::string_view id);
std::vector<ConflictView> conflict_views(const VaultRef& vault);

// A shared vault opened with the caller's own wrap: its key, id and a sync
// engine that starts empty (the first sync pulls the whole vault). The holder
// keeps it; the session keeps none. The key is zeroed when the value drops.
struct SharedVault {
  std::string vault_id;
  std::string role;    // as the service lists it ("owner" for the creator)
  std::string access;  // "read" or "write"
  vault_sync::SyncEngine engine;
  std::optional<std::string> name;
  account::DerivedVaultKey key;

  VaultRef ref() { return {vault_id, &key, engine}; }
};

// The items of any vault: a shared vault's list comes with the vault opened
// and synced once; the personal vault gives no opened vault.
struct VaultItems {
  std::vector<AccountItem> items;
  std::optional<SharedVault> shared;
};

// What a registration gives: the session, the Secret Key's text (shown
// once) and the first device's file.
class AccountSession;
struct Registered;
// A registration whose account exists but whose sign-in failed still hands
// out the Secret Key and device file, so the user can keep them.
struct RegisterFailure {
  Code code;
  std::optional<core::SecretText> secret_key;
  std::optional<core::SecretText> device_file;
};

class AccountSession {
 public:
  static Result<AccountSession> login(account::AccountClient client, std::string_view email,
                                      std::span<const unsigned char> master_password,
                                      std::span<const unsigned char> secret_key);
  static Result<AccountSession> login_with_secrets(account::AccountClient client,
                                                   std::string_view email,
                                                   account::UnlockSecrets secrets);
  // Builds the open session and finds, fetches or creates the identity key
  // pair. Never fails: identity problems leave the session without one.
  static AccountSession ensure_identity(account::AccountClient client, account::LoginResult auth,
                                        std::string_view email, account::UnlockSecrets secrets);
  static std::expected<Registered, RegisterFailure> register_account(
      account::AccountClient client, std::string_view email, std::string_view ticket,
      std::span<const unsigned char> master_password, std::string_view device_name);

  AccountSession(AccountSession&&) noexcept = default;
  AccountSession& operator=(AccountSession&&) noexcept = default;

  // Closes the session and zeroes its keys, then logs the token out.
  Result<void> logout();
  Result<void> change_password(std::span<const unsigned char> current_password,
                               std::span<const unsigned char> new_password,
                               std::span<const unsigned char> secret_key);
  Result<std::uint64_t> reset_vault();

  bool is_unlocked() const noexcept { return auth_.has_value(); }
  Result<const account::LoginResult*> auth_grant() const;

  const account::AccountClient& client() const noexcept { return client_; }
  const std::string& email() const noexcept { return email_; }
  const std::string& account_id() const noexcept { return account_id_; }
  const std::string& vault_id() const noexcept { return vault_id_; }
  const vault_sync::SyncEngine& engine() const noexcept { return engine_; }
  const std::optional<account::sharing::IdentityKeypair>& identity() const noexcept {
    return identity_;
  }
  const std::optional<account::UnlockSecrets>& secrets() const noexcept { return secrets_; }
  VaultRef personal();

  // ---- personal items
  Result<std::string> create_item(const AccountRecord& record);
  Result<void> update_item_pending(const std::string& id, const AccountRecord& record);
  Result<client::SyncSummary> delete_item(const std::string& id);
  std::vector<AccountItem> items();
  std::optional<AccountItem> personal_record(std::string_view id);
  std::optional<AccountItem> item(std::string_view id);
  Result<client::SyncSummary> resolve_conflict(const std::string& id, bool keep_local);
  Result<client::SyncSummary> sync();

  // ---- shared vaults (shared_vault.cpp)
  Result<SharedVault> open_shared(std::string_view vault_id);
  Result<client::SyncSummary> shared_sync(SharedVault& vault);
  std::vector<AccountItem> shared_items(SharedVault& vault);
  std::optional<AccountItem> shared_record(SharedVault& vault, std::string_view id);
  // None also while the id has a conflict.
  std::optional<AccountItem> shared_item(SharedVault& vault, std::string_view id);
  Result<std::string> shared_create(SharedVault& vault, const AccountRecord& record);
  Result<client::SyncSummary> shared_update(SharedVault& vault, const std::string& id,
                                            const AccountRecord& record);
  Result<client::SyncSummary> shared_delete(SharedVault& vault, const std::string& id);
  Result<client::SyncSummary> shared_resolve(SharedVault& vault, const std::string& id,
                                             bool keep_local);
  Result<VaultItems> vault_items(std::string_view vault_id);
  Result<std::string> create_item_in_vault(std::string_view vault_id, const AccountRecord& record);
  Result<SharedVault> create_shared_vault(std::string_view name);
  Result<account::InviteResult> invite_to_vault(std::string_view vault_id, std::string_view email,
                                                std::string_view access);
  // Moves every item to a new key, stores the wraps (own first, made to the
  // session's own identity key) and removes the member. Any failure before
  // the own wrap of the new key is stored rolls the moved items back; a
  // failed store for another member returns its error, and running the
  // removal again completes it.
  Result<void> remove_member_with_rotation(std::string_view vault_id,
                                           std::string_view member_account_id);

  // ---- outside clients' device requests (oauth_requests.cpp, oauth_update.cpp)
  // GET one request: the reply's "request" object, else the whole reply.
  Result<record::Value> oauth_request(std::string_view request_id);
  // The decision posted as given, without a reason.
  Result<record::Value> oauth_decide(std::string_view request_id, std::string_view decision);
  // Pass-throughs of the consent flow: POST oauth/authorize, oauth/clients.
  Result<record::Value> oauth_authorize(const record::Value& body);
  Result<record::Value> oauth_register_client(const record::Value& body);
  // Carries out a list, get or pick request and posts its sealed result.
  Result<void> oauth_execute_with(const record::Value& request,
                                  std::optional<std::string_view> picked_item_id);
  // Creates the user's item for a create request; the client gets the item
  // only when its vault lies within the grant.
  Result<OAuthCreated> oauth_create_save(const record::Value& request, const CreateCardForm& form);
  // The item and the proposed change of an update request; remembered as
  // the review.
  Result<record::Value> oauth_update_review(const record::Value& request);
  // Saves the reviewed change: {"updated_item": {"id", "revision"}}.
  Result<record::Value> oauth_update_save(const record::Value& request);
  // The items a pick request may choose from, ranked.
  Result<std::vector<record::Value>> oauth_pick_candidates(const record::Value& request);

  // The grant with this id among the account's grants (a revoked one counts
  // as absent).
  Result<std::optional<record::Value>> find_grant(std::string_view grant_id);
  // The vault ids of the grant's device-mode (1) entries, in grant order;
  // "grant_not_found".
  Result<std::vector<std::string>> grant_vault_ids(std::string_view grant_id);
  // A request that reads or changes an existing item names one of its
  // grant's device-mode vaults, else "vault_not_in_grant" (also under a
  // revoked grant); "request_incomplete" without a grant id.
  Result<void> require_vault_in_grant(std::string_view grant_id, std::string_view vault_id);
  // The key a result for this request is sealed to: the request's own, else
  // its grant's; "client_seal_key_missing".
  Result<std::string> client_seal_key(const record::Value& request);
  const std::optional<OAuthReview>& review() const noexcept { return review_; }
  std::optional<OAuthReview> replace_review(std::optional<OAuthReview> review) {
    return std::exchange(review_, std::move(review));
  }

  // ---- journal
  AccountJournal journal() const;
  Result<void> restore_journal(AccountJournal journal);

 private:
  explicit AccountSession(account::AccountClient client) : client_(std::move(client)) {}
  // Everything secret cleared and the token taken out.
  std::optional<account::LoginResult> close();
  void find_identity();
  // oauth_update_save short of refusing the request on "conflict".
  Result<record::Value> save_update(const record::Value& request);
  // The vault key wrapped to one member's public key and stored as theirs,
  // with the key's fingerprint.
  Result<void> store_wrap(std::string_view vault_id, std::string_view account_id,
                          std::string_view public_key, const account::DerivedVaultKey& key) const;

  account::AccountClient client_;
  std::string email_;
  std::string account_id_;
  std::string vault_id_;
  vault_sync::SyncEngine engine_;
  std::optional<account::LoginResult> auth_;
  std::optional<OAuthReview> review_;
  std::optional<account::DerivedVaultKey> vault_key_;
  std::optional<account::sharing::IdentityKeypair> identity_;
  std::optional<account::UnlockSecrets> secrets_;
};

struct Registered {
  AccountSession session;
  core::SecretText secret_key;
  core::SecretText device_file;
};

// account-journal.json: read (bounded, a private regular file) and written
// through one atomic replacement of a 0600 file.
inline constexpr std::size_t journal_limit = 64 * 1024 * 1024;
Result<AccountJournal> load_journal(const std::filesystem::path& path);
Result<void> save_journal(const std::filesystem::path& path, const AccountJournal& journal);

}  // namespace account_session
