// Replacing the master password: recovery by e-mail code and Secret Key for a
// forgotten one, and a change by a signed-in user who knows the old one. Both
// end the local session and delete the journal, which no longer matches.
#include "desktop/account_road.hpp"
#include "desktop/biometric_record.hpp"
#include "desktop/local_commands.hpp"
#include "email_codes.hpp"
#include "vault_core/account.hpp"
#include "vault_core/secret_key.hpp"

namespace desktop {

namespace {

constexpr std::string_view unsynced_changes_text =
    "个人库还有未同步的更改或未解决的冲突，请先同步并处理后再修改主密码。";

Answer account_recover_request_command(const AccountCall& call, const Args& args) {
  return request_email_code(call, args, &account::AccountClient::request_recovery_code);
}

Answer account_recover_verify_command(const AccountCall& call, const Args& args) {
  return verify_email_code(call, args, &account::AccountClient::verify_recovery_code,
                           &AccountState::recovery_ticket);
}

Answer account_recover_rotate_command(const AccountCall& call, const Args& args) {
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  auto new_master = args.secret("newMaster");
  if (!new_master) return std::unexpected(new_master.error());
  auto secret_key = args.secret("secretKey");
  if (!secret_key) return std::unexpected(secret_key.error());
  auto body = [&](AccountJob& job) -> Outcome<void> {
    AccountState& state = job.state;
    // Spent from here on, whatever the outcome.
    const auto ticket = std::exchange(state.recovery_ticket, std::nullopt);
    if (!ticket) return std::unexpected(std::string(email_unverified_text));
    auto key = account::SecretKey::parse(secret_key->view());
    if (!key) return std::unexpected(std::string(secret_key_format_text));
    auto client = account_client_for_origin();
    if (!client) return std::unexpected(client.error());
    if (auto rotated =
            client->recover_rotate(*email, ticket->view(), new_master->bytes(), key->bytes());
        !rotated) {
      return rotated;
    }
    // Whichever account was signed in here, it is signed out.
    state.discard_session();
    if (!state.app_data_dir) return {};
    delete_account_journal(state);
    // The biometric record of the recovered account holds the old password's
    // secrets; another account's record stays.
    auto record = biometric::load_biometric_record(*state.app_data_dir);
    if (record && *record && (*record)->email == account::srp_identity(*email)) {
      return biometric::delete_biometric_record(*state.app_data_dir);
    }
    return {};
  };
  return answer_outcome(call.job<void>(body, {&*new_master, &*secret_key}));
}

Answer account_change_password_command(const AccountCall& call, const Args& args) {
  auto old_master = args.secret("oldMaster");
  if (!old_master) return std::unexpected(old_master.error());
  auto new_master = args.secret("newMaster");
  if (!new_master) return std::unexpected(new_master.error());
  auto secret_key = args.secret("secretKey");
  if (!secret_key) return std::unexpected(secret_key.error());
  auto body = [&](AccountJob& job) -> Outcome<void> {
    AccountState& state = job.state;
    auto key = account::SecretKey::parse(secret_key->view());
    if (!key) return std::unexpected(std::string(secret_key_format_text));
    auto* session = state.unlocked();
    if (session == nullptr) return std::unexpected(std::string(account_closed_text));
    // The change starts the personal vault afresh: every local change must be
    // on the service first, or it is lost without a word.
    auto synced = session->sync();
    save_account_journal(state);
    if (!synced) return std::unexpected(std::move(synced.error()));
    const auto& sync_state = session->engine().state();
    if (!sync_state.pending.empty() || !sync_state.conflicts.empty()) {
      return std::unexpected(std::string(unsynced_changes_text));
    }
    if (auto changed =
            session->change_password(old_master->bytes(), new_master->bytes(), key->bytes());
        !changed) {
      return changed;
    }
    state.discard_session();
    if (!state.app_data_dir) return {};
    delete_account_journal(state);
    return biometric::delete_biometric_record(*state.app_data_dir);
  };
  return answer_outcome(call.job<void>(body, {&*old_master, &*new_master, &*secret_key}));
}

constexpr AccountRoad no_idle_rule{AccountIdle::not_run, false};

constexpr AccountCommand rows[] = {
    {"account_recover_request", no_idle_rule, account_recover_request_command},
    {"account_recover_verify", no_idle_rule, account_recover_verify_command},
    {"account_recover_rotate", no_idle_rule, account_recover_rotate_command},
    // The Secret Key's form is checked before the session.
    {"account_change_password", {AccountIdle::applied, false}, account_change_password_command},
};

}  // namespace

std::vector<Command> recovery_commands() {
  return account_commands(rows);
}

}  // namespace desktop
