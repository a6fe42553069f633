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

#include "desktop/native.hpp"
#include "vault_client/account_client.hpp"
#include "vault_client/account_session.hpp"
#include "vault_core/secret.hpp"

namespace desktop {

struct AccountStatus {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> account_id;
  std::optional<std::string> vault_id;
  std::uint64_t items = 0;
  std::uint64_t conflicts = 0;
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

struct AccountState final : AccountPart {
  std::optional<account_session::AccountSession> session;
  std::optional<core::SecretText> register_ticket;
  std::optional<core::SecretText> recovery_ticket;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<platform::Uptime> last_activity_at;
  std::map<std::string, account_session::SharedVault, std::less<>> shared_vaults;

  // An unlocked session: present and `is_unlocked`.
  account_session::AccountSession* unlocked() noexcept;

  // AccountPart
  void set_data_dir(std::optional<std::filesystem::path> dir) override;
  bool session_unlocked() const override;
  std::optional<platform::Uptime> last_activity() const override;
  void clear_item_cache() override;  // empties `shared_vaults`
  void save_journal() override;
  void drop_session() override;
  void clear_last_activity() override;
};

// The account state of `native`; null until the account layer is linked in.
AccountState* account_state(Native& native) noexcept;

// A new service client for the configured origin: `PM_ACCOUNT_ORIGIN` when
// set and not blank, else the build's default https origin. The client's
// error code on failure.
std::expected<account::AccountClient, std::string> account_client_for_origin();

// Time left before the account idle rule fires; none without an unlocked
// session, a recorded activity, or time left.
std::optional<std::chrono::nanoseconds> account_idle_remaining(const AccountState& state,
                                                               const platform::Clock& clock);

// Writes the journal of the present session to the data directory; failures
// are ignored.
void save_account_journal(AccountState& state);

// Installs a freshly signed-in session, replays the stored journal, syncs,
// records the activity and saves; the status, or the sync's code / the
// no-session sentence.
std::expected<AccountStatus, std::string> replay_account_journal(
    AccountState& state, account_session::AccountSession session, const platform::Clock& clock);

AccountStatus build_account_status(AccountState& state);

// The data directory for the biometric record, or its sentence.
std::expected<std::filesystem::path, std::string> biometric_data_dir(const AccountState& state);

}  // namespace desktop
