// From no account to a signed-in, synchronised one and back: e-mail codes,
// registration, sign-in, status, lock and sign-out.
#include "desktop/account_road.hpp"
#include "desktop/biometric_record.hpp"
#include "desktop/emergency_kit.hpp"
#include "desktop/local_commands.hpp"
#include "email_codes.hpp"
#include "vault_core/account.hpp"
#include "vault_core/secret_key.hpp"

namespace desktop {

namespace {

using account_session::AccountSession;

// A biometric record stays only for the account and service about to sign
// in; any other is deleted before the password is tried.
Outcome<void> drop_foreign_biometric_record(const AccountState& state, std::string_view email,
                                            std::string_view origin) {
  // Without a data directory no record can exist, so there is nothing to drop.
  if (!state.app_data_dir) return {};
  auto record = biometric::load_biometric_record(*state.app_data_dir);
  // A record that fails to load, or is absent, is left alone and sign-in goes on, so a read error
  // never blocks the password attempt.
  if (!record || !*record) return {};
  const auto& found = **record;
  // The stored email is compared in its srp_identity form, not as typed; both it and the service
  // origin must match for the record to survive.
  if (found.email == account::srp_identity(email) && found.origin == origin) return {};
  return biometric::delete_biometric_record(*state.app_data_dir);
}

Answer account_status_command(const AccountCall& call, const Args&) {
  return answer_outcome(call.job<AccountStatus>(
      [](AccountJob& job) -> Outcome<AccountStatus> { return build_account_status(job.state); }));
}

// Locking only clears the in-memory session; unlike logout it keeps the journal and the biometric
// record, so the account can be unlocked again.
Answer account_lock_command(const AccountCall& call, const Args&) {
  return answer_outcome(call.job<AccountStatus>([](AccountJob& job) -> Outcome<AccountStatus> {
    clear_account_session(job.state);
    return build_account_status(job.state);
  }));
}

Answer account_logout_command(const AccountCall& call, const Args&) {
  return answer_outcome(call.job<void>([](AccountJob& job) -> Outcome<void> {
    AccountState& state = job.state;
    // Shared vaults are cleared even when no session was open.
    state.shared_vaults.clear();
    Outcome<void> signed_out;
    // The session is taken out of the state before logout runs, so the app is signed out locally
    // even when the service call fails; signed_out carries that call's result.
    if (auto session = std::exchange(state.session, std::nullopt)) {
      signed_out = session->logout();
      // The journal and activity time are dropped only when a session existed.
      delete_account_journal(state);
      state.last_activity_at.reset();
    }
    // Signed out locally whatever the service said.
    if (state.app_data_dir) {
      // A failed record deletion is reported in place of the service result; otherwise the logout
      // result is returned.
      if (auto deleted = biometric::delete_biometric_record(*state.app_data_dir); !deleted) {
        return deleted;
      }
    }
    return signed_out;
  }));
}

Answer account_request_code_command(const AccountCall& call, const Args& args) {
  return request_email_code(call, args, &account::AccountClient::request_code);
}

// A verified code leaves its ticket in AccountState::register_ticket, which account_register later
// consumes.
Answer account_verify_code_command(const AccountCall& call, const Args& args) {
  return verify_email_code(call, args, &account::AccountClient::verify_code,
                           &AccountState::register_ticket);
}

Answer account_register_command(const AccountCall& call, const Args& args) {
  // Missing or malformed arguments are answered before any job is queued.
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  auto master = args.secret("master");
  if (!master) return std::unexpected(master.error());
  auto device_name = args.text("deviceName");
  if (!device_name) return std::unexpected(device_name.error());
  auto body = [&](AccountJob& job) -> Outcome<client::RegistrationResult> {
    // Spent from here on, whatever the outcome.
    const auto ticket = std::exchange(job.state.register_ticket, std::nullopt);
    // Registration needs a ticket from account_verify_code; without one it fails before contacting
    // the service.
    if (!ticket) return std::unexpected(std::string(email_unverified_text));
    auto client = account_client_for_origin();
    if (!client) return std::unexpected(client.error());
    auto made = AccountSession::register_account(std::move(*client), *email, ticket->view(),
                                                 master->bytes(), *device_name);
    // Only the error code of a failed registration is passed on.
    if (!made) return std::unexpected(std::move(made.error().code));

    client::RegistrationResult result;
    result.account_id = made->session.account_id();
    result.vault_id = made->session.vault_id();
    // The display form has no white space to trim.
    result.secret_key = std::move(made->secret_key);
    // The emergency kit text is built from the email and the new secret key, both returned to the
    // page.
    result.kit = emergency_kit_text(*email, result.secret_key.view());
    // The session is installed and the activity time recorded before syncing, which starts the
    // idle clock.
    job.state.install_session(std::move(made->session));
    job.state.record_activity(job.clock());
    auto* session = job.state.unlocked();
    if (session == nullptr) return std::unexpected(std::string(account_closed_text));
    // The account exists; a first sync that fails is caught up later.
    (void)session->sync();
    // The journal is saved after the sync attempt, whether or not it succeeded.
    save_account_journal(job.state);
    return result;
  };
  return answer_outcome(call.job<client::RegistrationResult>(body, {&*master}));
}

Answer account_login_command(const AccountCall& call, const Args& args) {
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  auto master = args.secret("master");
  if (!master) return std::unexpected(master.error());
  auto secret_key = args.secret("secretKey");
  if (!secret_key) return std::unexpected(secret_key.error());
  auto body = [&](AccountJob& job) -> Outcome<AccountStatus> {
    // The secret key is parsed before any network call; a badly formed key fails with the format
    // text and leaves the biometric record untouched.
    auto key = account::SecretKey::parse(secret_key->view());
    if (!key) return std::unexpected(std::string(secret_key_format_text));
    auto client = account_client_for_origin();
    if (!client) return std::unexpected(client.error());
    // A failed deletion of a foreign record stops the login.
    if (auto kept = drop_foreign_biometric_record(job.state, *email, client->origin()); !kept) {
      return std::unexpected(kept.error());
    }
    auto session = AccountSession::login(std::move(*client), *email, master->bytes(), key->bytes());
    if (!session) return std::unexpected(std::move(session.error()));
    // Replaying the journal installs the session and produces the status the page receives.
    return replay_account_journal(job.state, std::move(*session), job.clock());
  };
  return answer_outcome(call.job<AccountStatus>(body, {&*master, &*secret_key}));
}

constexpr AccountRoad no_idle_rule{AccountIdle::not_run, false};

// Only account_status runs the idle rule, with its answer ignored; every other command skips it.
constexpr AccountCommand rows[] = {
    {"account_status", {AccountIdle::answer_ignored, false}, account_status_command},
    {"account_lock", no_idle_rule, account_lock_command},
    {"account_logout", no_idle_rule, account_logout_command},
    {"account_request_code", no_idle_rule, account_request_code_command},
    {"account_verify_code", no_idle_rule, account_verify_code_command},
    {"account_register", no_idle_rule, account_register_command},
    {"account_login", no_idle_rule, account_login_command},
};

}  // namespace

std::vector<Command> sign_in_commands() {
  return account_commands(rows);
}

}  // namespace desktop
