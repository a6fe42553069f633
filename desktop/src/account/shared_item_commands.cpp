// The items of a shared vault: listing, reading, saving, deleting and a sync
// round, on the vault as this session opened it (`ensure_shared_vault`).
// Writes to a vault opened with "read" access are refused before anything is
// staged. Every reply that holds a decrypted record is written inside the
// job, so the plaintext never outlives the state lock.
#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"
#include "vault_client/page_results_account.hpp"

namespace desktop {

std::expected<account_session::SharedVault*, std::string> ensure_shared_vault(
    AccountState& state, std::string_view vault_id) {
  account_session::AccountSession* session = state.unlocked();
  if (session == nullptr) return std::unexpected(std::string(account_closed_text));
  if (auto kept = state.shared_vaults.find(vault_id); kept != state.shared_vaults.end()) {
    return &kept->second;
  }
  auto opened = session->open_shared(vault_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Kept only once it has synced: a vault whose first round failed is opened
  // again by the next command.
  if (auto round = session->shared_sync(*opened); !round) {
    return std::unexpected(std::move(round.error()));
  }
  auto [kept, inserted] = state.shared_vaults.emplace(std::string(vault_id), std::move(*opened));
  return &kept->second;
}

namespace {

using account_session::SharedVault;

constexpr std::string_view missing_or_conflicted_text = "条目不存在或正处于冲突中。";
constexpr std::string_view read_only_text = "你在这个共享库里只有只读权限。";

// The vault as the commands that count as activity use it: the activity is
// recorded first, whether or not the vault then opens.
Outcome<SharedVault*> vault_in_use(AccountJob& job, std::string_view vault_id) {
  job.state.record_activity(job.clock());
  return ensure_shared_vault(job.state, vault_id);
}

// The vault opened for a write: its access as recorded when it was opened
// must be "write".
Outcome<SharedVault*> writable_vault(AccountJob& job, std::string_view vault_id) {
  auto vault = vault_in_use(job, vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if ((*vault)->access != "write") return std::unexpected(std::string(read_only_text));
  return *vault;
}

Answer account_shared_items_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    auto vault = vault_in_use(job, *vault_id);
    if (!vault) return std::unexpected(std::move(vault.error()));
    return record::write(job.state.session->shared_items(**vault));
  });
}

Answer account_shared_get_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    auto vault = ensure_shared_vault(job.state, *vault_id);
    if (!vault) return std::unexpected(std::move(vault.error()));
    if ((*vault)->engine.conflict(*id) != nullptr) {
      return std::unexpected(std::string(missing_or_conflicted_text));
    }
    auto item = job.state.session->shared_record(**vault, *id);
    if (!item) return std::unexpected(std::string(missing_or_conflicted_text));
    return record::write(*item);
  });
}

Answer account_shared_save_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto id = args.optional_text("id");
  if (!id) return std::unexpected(id.error());
  auto record = args.record_of<account_session::AccountRecord>("record", "struct AccountRecord");
  if (!record) return std::unexpected(record.error());
  return answer_outcome(call.job<std::string>([&](AccountJob& job) -> Outcome<std::string> {
    auto vault = writable_vault(job, *vault_id);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto& session = *job.state.session;
    if (!*id) return session.shared_create(**vault, *record);
    // The round's summary is not the page's business; a failed round leaves
    // the change pending in the vault's engine.
    auto updated = session.shared_update(**vault, **id, *record);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return **id;
  }));
}

Answer account_shared_delete_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    auto vault = writable_vault(job, *vault_id);
    if (!vault) return std::unexpected(std::move(vault.error()));
    return sync_summary_reply(job.state.session->shared_delete(**vault, *id));
  });
}

Answer account_shared_sync_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    auto vault = vault_in_use(job, *vault_id);
    if (!vault) return std::unexpected(std::move(vault.error()));
    // A vault opened just now has had its first round; this is the second.
    return sync_summary_reply(job.state.session->shared_sync(**vault));
  });
}

// The idle rule runs and its answer is ignored: `ensure_shared_vault` then
// finds no session.
constexpr AccountRoad shared_road{AccountIdle::answer_ignored, false};

constexpr AccountCommand rows[] = {
    {"account_shared_items", shared_road, account_shared_items_command},
    {"account_shared_get", shared_road, account_shared_get_command},
    {"account_shared_save", shared_road, account_shared_save_command},
    {"account_shared_delete", shared_road, account_shared_delete_command},
    {"account_shared_sync", shared_road, account_shared_sync_command},
};

}  // namespace

std::vector<Command> shared_item_commands() {
  return account_commands(rows);
}

}  // namespace desktop
