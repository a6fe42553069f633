// The account state and its helpers: the service client of the configured
// origin, the time left before the idle rule, the journal's save and replay,
// the status reply and the biometric record's directory.
#include "desktop/account_state.hpp"

#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "private_files.hpp"
#include "vault_core/account.hpp"

#ifndef QUILLET_ACCOUNT_ORIGIN
#error "QUILLET_ACCOUNT_ORIGIN (the account service origin) is a setting of the build"
#endif

namespace desktop {

namespace {

bool valid_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
         U_SUCCESS(status);
}

}  // namespace

account_session::AccountSession* AccountState::unlocked() noexcept {
  return session && session->is_unlocked() ? &*session : nullptr;
}

void AccountState::install_session(account_session::AccountSession fresh) {
  shared_vaults.clear();
  session.reset();
  session.emplace(std::move(fresh));
}

void AccountState::discard_session() {
  shared_vaults.clear();
  session.reset();
  last_activity_at.reset();
}

void AccountState::record_activity(const platform::Clock& clock) {
  last_activity_at = clock.uptime_now();
}

std::optional<std::filesystem::path> AccountState::journal_path() const {
  if (!app_data_dir) return std::nullopt;
  return *app_data_dir / std::string(journal_file_name);
}

void AccountState::set_data_dir(std::optional<std::filesystem::path> dir) {
  app_data_dir = std::move(dir);
}

bool AccountState::session_unlocked() const {
  return session && session->is_unlocked();
}

std::optional<platform::Uptime> AccountState::last_activity() const {
  return last_activity_at;
}

void AccountState::clear_item_cache() {
  shared_vaults.clear();
}

void AccountState::save_journal() {
  save_account_journal(*this);
}

void AccountState::drop_session() {
  session.reset();
}

void AccountState::clear_last_activity() {
  last_activity_at.reset();
}

std::unique_ptr<browser_account_fill::AccountVault> AccountState::link_vault() {
  auto* live = unlocked();
  if (live == nullptr) return nullptr;
  return std::make_unique<browser_account_fill::SessionAccountVault>(*live);
}

AccountState* account_state(Native& native) noexcept {
  return dynamic_cast<AccountState*>(native.account.get());
}

std::expected<account::AccountClient, std::string> account_client_for_origin() {
  const char* configured = std::getenv("PM_ACCOUNT_ORIGIN");
  if (configured != nullptr) {
    const std::string_view value(configured);
    // Blank means unset; the value itself goes on untrimmed.
    if (valid_utf8(value) && !account::srp_identity(value).empty()) {
      return account::AccountClient::with_origin(value);
    }
  }
  return account::AccountClient::new_for_origin(QUILLET_ACCOUNT_ORIGIN, true);
}

std::optional<std::chrono::nanoseconds> account_idle_remaining(const AccountPart& state,
                                                               const platform::Clock& clock) {
  const auto last = state.last_activity();
  if (!state.session_unlocked() || !last) return std::nullopt;
  const auto elapsed = std::max(clock.uptime_now() - *last, platform::Uptime{});
  if (elapsed >= account_idle_limit) return std::nullopt;
  return std::chrono::nanoseconds(account_idle_limit) - elapsed;
}

void save_account_journal(AccountState& state) {
  const auto path = state.journal_path();
  if (!path || !state.session) return;
  // The directory is private like every other file of the program's.
  ensure_private_directories(*state.app_data_dir);
  (void)account_session::save_journal(*path, state.session->journal());
}

void delete_account_journal(const AccountState& state) {
  if (const auto path = state.journal_path()) ::unlink(path->c_str());
}

std::expected<AccountStatus, std::string> replay_account_journal(
    AccountState& state, account_session::AccountSession session, const platform::Clock& clock) {
  state.install_session(std::move(session));
  // Active from here on, so that a session whose first sync fails is still
  // ended by the idle rule.
  state.record_activity(clock);
  if (const auto path = state.journal_path()) {
    std::error_code error;
    if (std::filesystem::exists(*path, error)) {
      // A journal that cannot be read or is another account's is passed
      // over: the session keeps the fresh state its sign-in gave it.
      if (auto journal = account_session::load_journal(*path)) {
        (void)state.session->restore_journal(std::move(*journal));
      }
    }
  }
  auto* live = state.unlocked();
  if (live == nullptr) return std::unexpected(std::string(account_closed_text));
  if (auto synced = live->sync(); !synced) return std::unexpected(std::move(synced.error()));
  state.record_activity(clock);
  save_account_journal(state);
  return build_account_status(state);
}

AccountStatus build_account_status(AccountState& state) {
  auto* live = state.unlocked();
  if (live == nullptr) return {};
  AccountStatus status;
  status.signed_in = true;
  status.email = live->email();
  status.account_id = live->account_id();
  status.vault_id = live->vault_id();
  // The items the list shows: visible, not deleted, not in conflict. An item
  // whose envelope does not open is listed (as sealed) all the same, so
  // counting needs no decryption, and the page's poll holds the lock briefly.
  const auto& engine = live->engine();
  for (const auto& id : engine.known_ids()) {
    if (engine.conflict(id) != nullptr) continue;
    const auto shown = engine.visible(id);
    status.items += shown && shown->envelope ? 1 : 0;
  }
  status.conflicts = engine.state().conflicts.size();
  return status;
}

std::expected<std::filesystem::path, std::string> biometric_data_dir(const AccountState& state) {
  if (!state.app_data_dir) return std::unexpected(std::string(no_data_dir_text));
  return *state.app_data_dir;
}

}  // namespace desktop
