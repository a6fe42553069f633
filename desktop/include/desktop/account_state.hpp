// The account layer's part of `Native`: the signed-in session, the two
// verification tickets, the data directory, the last account activity on the
// uptime clock and the shared vaults opened during the session. Guarded by
// the `Native` lock; every helper here runs with that lock held.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/native.hpp"
#include "vault_client/account_client.hpp"
#include "vault_client/account_session.hpp"
#include "vault_client/page_results_account.hpp"
#include "vault_core/secret.hpp"

namespace desktop {

inline constexpr std::string_view journal_file_name = "account-journal.json";
inline constexpr std::string_view no_data_dir_text = "应用数据目录不可用，无法使用生物识别解锁。";
inline constexpr std::string_view account_closed_text = "账号会话已关闭，请重新登录。";
inline constexpr std::string_view account_idle_text = "账号会话已因闲置锁定，请重新登录。";

// The status reply: everything null or 0 when signed out.
using AccountStatus = client::AccountStatus;

struct AccountState final : AccountPart {
  std::optional<account_session::AccountSession> session;
  std::optional<core::SecretText> register_ticket;
  std::optional<core::SecretText> recovery_ticket;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<platform::Uptime> last_activity_at;
  std::map<std::string, account_session::SharedVault, std::less<>> shared_vaults;

  // An unlocked session: present and `is_unlocked`.
  account_session::AccountSession* unlocked() noexcept;

  // Puts `fresh` in place of the present session, whose journal is not
  // saved. The shared vaults opened by the old one go first: their keys must
  // not outlive it, nor be found by another account.
  void install_session(account_session::AccountSession fresh);
  // Drops the session without saving its journal (after a password change or
  // a recovery, whose journal is stale): shared vaults, session, activity.
  void discard_session();
  // The last account activity is now.
  void record_activity(const platform::Clock& clock) override;
  // `app_data_dir` / "account-journal.json", when the directory is known.
  std::optional<std::filesystem::path> journal_path() const;

  // AccountPart
  void set_data_dir(std::optional<std::filesystem::path> dir) override;
  bool session_unlocked() const override;
  std::optional<platform::Uptime> last_activity() const override;
  void clear_item_cache() override;  // empties `shared_vaults`
  void save_journal() override;
  void drop_session() override;
  void clear_last_activity() override;
  std::unique_ptr<browser_account_fill::AccountVault> link_vault() override;
};

// The account state of `native`; null until the account layer is installed.
AccountState* account_state(Native& native) noexcept;

// A new service client for the configured origin: `PM_ACCOUNT_ORIGIN` when
// set and not blank, else the build's default https origin. The client's
// error code on failure.
std::expected<account::AccountClient, std::string> account_client_for_origin();

// Time left before the account idle rule fires; none without an unlocked
// session, a recorded activity, or time left.
std::optional<std::chrono::nanoseconds> account_idle_remaining(const AccountPart& state,
                                                               const platform::Clock& clock);

// Writes the journal of the present session to the data directory; failures
// are ignored.
void save_account_journal(AccountState& state);

// Removes the journal file, when the data directory is known; failures
// (a missing file among them) are ignored.
void delete_account_journal(const AccountState& state);

// Installs a freshly signed-in session, replays the stored journal, syncs,
// records the activity and saves; the status, or the sync's code / the
// no-session sentence.
std::expected<AccountStatus, std::string> replay_account_journal(
    AccountState& state, account_session::AccountSession session, const platform::Clock& clock);

AccountStatus build_account_status(AccountState& state);

// The data directory for the biometric record, or its sentence.
std::expected<std::filesystem::path, std::string> biometric_data_dir(const AccountState& state);

}  // namespace desktop
