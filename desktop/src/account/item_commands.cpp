// The personal vault's items in account mode: listing, reading, saving,
// deleting, copying a field, one-time codes, the generator, sync and
// conflicts. Every reply that holds a decrypted record is written inside the
// job, so the plaintext never outlives the state lock.
#include "desktop/lock_sweep.hpp"
#include "road_for_items.hpp"
#include "vault_client/account_vault.hpp"
#include "vault_client/otp.hpp"
#include "vault_client/page_results_account.hpp"
#include "vault_client/password_generator.hpp"

// The one-time code reply: {"code", "period", "remaining"}.
template <>
struct record::Schema<totp::Code> : client::page_detail::WriteOnly {
  using R = totp::Code;
  static constexpr auto fields = std::tuple{
      field<&R::code>("code"),
      field<&R::period>("period"),
      field<&R::remaining>("remaining"),
  };
};

namespace desktop {

namespace {

using account_session::AccountSession;

constexpr std::string_view missing_or_conflicted_text = "条目不存在或正处于冲突中。";
constexpr std::string_view sealed_item_text = "条目无法解密，不能复制。";
constexpr std::string_view field_not_copyable_text = "不能复制这个字段。";
constexpr std::string_view sign_in_first_text = "请先登录账号。";
constexpr std::string_view session_locked_text = "账号会话未解锁。";

// A change that the session has staged is followed by one sync round. The
// journal is saved whether or not that round went through: a change shown as
// pending must survive the program being killed. Only a round that went
// through counts as activity.
template <class T>
Outcome<T> after_staged_change(Native& native, AccountState& state, account::Result<T> round) {
  save_account_journal(state);
  if (!round) return std::unexpected(std::move(round.error()));
  state.last_activity_at = native.clock->uptime_now();
  return round;
}

Outcome<core::SecretText> summary_reply(Outcome<client::SyncSummary> summary) {
  if (!summary) return std::unexpected(std::move(summary.error()));
  return record::write(*summary);
}

Answer account_items_command(const CommandContext& context, const Args&) {
  return run_account_job<core::SecretText>(
      *context.native, AccountIdle::answer_ignored,
      [](Native&, AccountState& state) -> Outcome<core::SecretText> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return core::SecretText("[]");
        return record::write(session->items());
      });
}

// The item as `account_get` finds it: not while it has a conflict, and not
// when it is deleted or unknown.
Outcome<client::AccountItem> visible_item(AccountState& state, std::string_view id) {
  AccountSession* session = state.unlocked();
  if (session == nullptr) return std::unexpected(std::string(session_closed_text));
  auto item = session->item(id);
  if (!item) return std::unexpected(std::string(missing_or_conflicted_text));
  return std::move(*item);
}

Answer account_get_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return run_account_job<core::SecretText>(
      *context.native, AccountIdle::answer_ignored,
      [&](Native&, AccountState& state) -> Outcome<core::SecretText> {
        auto item = visible_item(state, *id);
        if (!item) return std::unexpected(std::move(item.error()));
        return record::write(*item);
      });
}

Answer account_save_command(const CommandContext& context, const Args& args) {
  auto id = args.optional_text("id");
  if (!id) return std::unexpected(id.error());
  auto record = args.record_of<account_session::AccountRecord>("record", "struct AccountRecord");
  if (!record) return std::unexpected(record.error());
  auto saved = run_account_job<std::string>(
      *context.native, AccountIdle::applied,
      [&](Native& native, AccountState& state) -> Outcome<std::string> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return std::unexpected(std::string(session_closed_text));
        std::string saved_id;
        if (*id) {
          auto staged = session->update_item_pending(**id, *record);
          if (!staged) return std::unexpected(std::move(staged.error()));
          saved_id = **id;
        } else {
          auto created = account_session::stage_new_item(session->personal(), *record);
          if (!created) return std::unexpected(std::move(created.error()));
          saved_id = std::move(*created);
        }
        auto round = after_staged_change(native, state, session->sync());
        if (!round) return std::unexpected(std::move(round.error()));
        return saved_id;
      });
  return answer_outcome(saved);
}

Answer account_delete_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return run_account_job<core::SecretText>(
      *context.native, AccountIdle::applied,
      [&](Native& native, AccountState& state) -> Outcome<core::SecretText> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return std::unexpected(std::string(session_closed_text));
        auto staged = account_session::stage_delete(session->personal(), *id);
        if (!staged) return std::unexpected(std::move(staged.error()));
        return summary_reply(after_staged_change(native, state, session->sync()));
      });
}

Answer account_resolve_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto keep_local = args.boolean("keepLocal");
  if (!keep_local) return std::unexpected(keep_local.error());
  return run_account_job<core::SecretText>(
      *context.native, AccountIdle::applied,
      [&](Native& native, AccountState& state) -> Outcome<core::SecretText> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return std::unexpected(std::string(session_closed_text));
        auto staged = account_session::stage_resolution(session->personal(), *id, *keep_local);
        if (!staged) return std::unexpected(std::move(staged.error()));
        return summary_reply(after_staged_change(native, state, session->sync()));
      });
}

Answer account_sync_command(const CommandContext& context, const Args&) {
  return run_account_job<core::SecretText>(
      *context.native, AccountIdle::applied,
      [&](Native& native, AccountState& state) -> Outcome<core::SecretText> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return std::unexpected(std::string(session_closed_text));
        auto round = session->sync();
        if (!round) return std::unexpected(std::move(round.error()));
        state.last_activity_at = native.clock->uptime_now();
        save_account_journal(state);
        return record::write(*round);
      });
}

Answer account_conflicts_command(const CommandContext& context, const Args&) {
  return run_account_job<core::SecretText>(
      *context.native, AccountIdle::answer_ignored,
      [](Native&, AccountState& state) -> Outcome<core::SecretText> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return core::SecretText("[]");
        return record::write(account_session::conflict_views(session->personal()));
      });
}

Answer account_copy_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto field = args.text("field");
  if (!field) return std::unexpected(field.error());
  // No idle rule: a copy still works until the idle loop ends the session.
  auto copied =
      run_account_job<void>(*context.native, AccountIdle::not_run,
                            [&](Native& native, AccountState& state) -> Outcome<void> {
                              auto item = visible_item(state, *id);
                              if (!item) return std::unexpected(std::move(item.error()));
                              if (!item->record)
                                return std::unexpected(std::string(sealed_item_text));
                              const core::SecretText* value = nullptr;
                              if (*field == "username") {
                                value = &item->record->username;
                              } else if (*field == "secret") {
                                value = &item->record->password;
                              } else {
                                return std::unexpected(std::string(field_not_copyable_text));
                              }
                              return copy_secret(native, *value);
                            });
  return answer_outcome(copied);
}

Answer account_totp_code_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto copy = args.optional_boolean("copy");
  if (!copy) return std::unexpected(copy.error());
  return run_account_job<core::SecretText>(
      *context.native, AccountIdle::answer_ignored,
      [&](Native& native, AccountState& state) -> Outcome<core::SecretText> {
        AccountSession* session = state.unlocked();
        if (session == nullptr) return std::unexpected(std::string(session_locked_text));
        browser_account_fill::SessionAccountVault vault(*session);
        auto code = otp::code_any_site(vault, *id, *native.clock);
        if (!code) return std::unexpected(std::move(code.error()));
        if (copy->value_or(false)) {
          if (auto copied = copy_secret(native, code->code); !copied) {
            return std::unexpected(std::move(copied.error()));
          }
        }
        return record::write(*code);
      });
}

Answer account_generate_password_command(const CommandContext& context, const Args& args) {
  auto length = args.unsigned_integer("length");
  if (!length) return std::unexpected(length.error());
  auto symbols = args.boolean("symbols");
  if (!symbols) return std::unexpected(symbols.error());
  return run_account_job<core::SecretText>(
      *context.native, AccountIdle::not_run,
      [&](Native&, AccountState& state) -> Outcome<core::SecretText> {
        if (state.unlocked() == nullptr) return std::unexpected(std::string(sign_in_first_text));
        auto password = client::generate_password(*length, *symbols);
        if (!password) return std::unexpected(password.error());
        return record::write(*password);
      });
}

}  // namespace

std::vector<Command> account_item_commands() {
  return {
      {"account_items", false, account_items_command},
      {"account_get", false, account_get_command},
      {"account_save", false, account_save_command},
      {"account_delete", false, account_delete_command},
      {"account_copy", false, account_copy_command},
      {"account_totp_code", false, account_totp_code_command},
      {"account_generate_password", false, account_generate_password_command},
      {"account_sync", false, account_sync_command},
      {"account_conflicts", false, account_conflicts_command},
      {"account_resolve", false, account_resolve_command},
  };
}

}  // namespace desktop
