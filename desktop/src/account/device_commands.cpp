// The account as a whole: its devices, revoking one, and emptying the
// personal vault on the service once the user has typed the account's
// address. The account stays signed in throughout.
#include "road_for_items.hpp"

namespace desktop {

namespace {

using account_session::AccountSession;

constexpr std::string_view confirm_email_mismatch_text = "确认邮箱与当前账号不一致。";

// The session's bearer token; the session is unlocked, so it has one.
Outcome<const core::SecretText*> token_of(const AccountSession& session) {
  auto grant = session.auth_grant();
  if (!grant) return std::unexpected(std::move(grant.error()));
  return &(*grant)->token;
}

Answer account_devices_command(const CommandContext& context, const Args&) {
  auto devices = run_account_job<std::vector<account::AccountDevice>>(
      *context.native, AccountIdle::answer_ignored,
      [](Native&, AccountState& state) -> Outcome<std::vector<account::AccountDevice>> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return std::unexpected(std::string(session_closed_text));
        auto token = token_of(*session);
        if (!token) return std::unexpected(std::move(token.error()));
        return session->client().list_devices(**token);
      });
  return answer_outcome(devices);
}

Answer account_revoke_device_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto revoked = run_account_job<void>(
      *context.native, AccountIdle::applied,
      [&](Native& native, AccountState& state) -> Outcome<void> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return std::unexpected(std::string(session_closed_text));
        auto token = token_of(*session);
        if (!token) return std::unexpected(std::move(token.error()));
        if (auto done = session->client().revoke_device(**token, *id); !done) {
          return std::unexpected(std::move(done.error()));
        }
        // Nothing in the sync state changed, so the journal stays as it is.
        state.last_activity_at = native.clock->uptime_now();
        return {};
      });
  return answer_outcome(revoked);
}

Answer account_reset_vault_command(const CommandContext& context, const Args& args) {
  auto confirm_email = args.text("confirmEmail");
  if (!confirm_email) return std::unexpected(confirm_email.error());
  auto deleted = run_account_job<std::uint64_t>(
      *context.native, AccountIdle::applied,
      [&](Native& native, AccountState& state) -> Outcome<std::uint64_t> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return std::unexpected(std::string(session_closed_text));
        // Byte for byte against the session's (already normalised) address:
        // what the user typed is neither trimmed nor folded here.
        if (*confirm_email != session->email()) {
          return std::unexpected(std::string(confirm_email_mismatch_text));
        }
        auto count = session->reset_vault();
        if (!count) return std::unexpected(std::move(count.error()));
        state.last_activity_at = native.clock->uptime_now();
        save_account_journal(state);
        return *count;
      });
  return answer_outcome(deleted);
}

}  // namespace

std::vector<Command> account_device_commands() {
  return {
      {"account_devices", false, account_devices_command},
      {"account_revoke_device", false, account_revoke_device_command},
      {"account_reset_vault", false, account_reset_vault_command},
  };
}

}  // namespace desktop
