// The account as a whole: its devices, revoking one, and emptying the
// personal vault on the service once the user has typed the account's
// address. The account stays signed in throughout.
#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"

namespace desktop {

namespace {

using account_session::AccountSession;

constexpr std::string_view confirm_email_mismatch_text = "确认邮箱与当前账号不一致。";

// The session's bearer token; an unlocked session has one.
Outcome<const core::SecretText*> token_of(const AccountSession& session) {
  auto grant = session.auth_grant();
  if (!grant) return std::unexpected(std::move(grant.error()));
  return &(*grant)->token;
}

Answer account_devices_command(const AccountCall& call, const Args&) {
  using Devices = std::vector<account::AccountDevice>;
  return answer_outcome(call.job<Devices>([](AccountJob& job) -> Outcome<Devices> {
    auto token = token_of(*job.session);
    if (!token) return std::unexpected(std::move(token.error()));
    return job.session->client().list_devices(**token);
  }));
}

Answer account_revoke_device_command(const AccountCall& call, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    auto token = token_of(*job.session);
    if (!token) return std::unexpected(std::move(token.error()));
    if (auto done = job.session->client().revoke_device(**token, *id); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // Nothing in the sync state changed, so the journal stays as it is.
    job.state.record_activity(job.clock());
    return {};
  }));
}

Answer account_reset_vault_command(const AccountCall& call, const Args& args) {
  auto confirm_email = args.text("confirmEmail");
  if (!confirm_email) return std::unexpected(confirm_email.error());
  return answer_outcome(call.job<std::uint64_t>([&](AccountJob& job) -> Outcome<std::uint64_t> {
    // Byte for byte against the session's (already normalised) address:
    // what the user typed is neither trimmed nor folded here.
    if (*confirm_email != job.session->email()) {
      return std::unexpected(std::string(confirm_email_mismatch_text));
    }
    auto count = job.session->reset_vault();
    if (!count) return std::unexpected(std::move(count.error()));
    job.state.record_activity(job.clock());
    save_account_journal(job.state);
    return *count;
  }));
}

constexpr AccountCommand rows[] = {
    // Listing is no activity.
    {"account_devices", {AccountIdle::answer_ignored, true}, account_devices_command},
    {"account_revoke_device", {AccountIdle::applied, true}, account_revoke_device_command},
    {"account_reset_vault", {AccountIdle::applied, true}, account_reset_vault_command},
};

}  // namespace

std::vector<Command> account_device_commands() {
  return account_commands(rows);
}

}  // namespace desktop
