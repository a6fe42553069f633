// The personal vault's items in account mode: listing, reading, saving,
// deleting, copying a field, one-time codes, the generator, sync and
// conflicts. Every reply that holds a decrypted record is written inside the
// job, so the plaintext never outlives the state lock.
#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"
#include "desktop/lock_sweep.hpp"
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
Outcome<T> after_staged_change(AccountJob& job, account::Result<T> round) {
  save_account_journal(job.state);
  if (!round) return std::unexpected(std::move(round.error()));
  job.state.record_activity(job.clock());
  return round;
}

Outcome<core::SecretText> summary_reply(Outcome<client::SyncSummary> summary) {
  if (!summary) return std::unexpected(std::move(summary.error()));
  return record::write(*summary);
}

Answer account_items_command(const AccountCall& call, const Args&) {
  return call.job<core::SecretText>([](AccountJob& job) -> Outcome<core::SecretText> {
    AccountSession* session = job.state.unlocked();
    if (session == nullptr) return core::SecretText("[]");
    return record::write(session->items());
  });
}

// The item as `account_get` finds it: not while it has a conflict, and not
// when it is deleted or unknown.
Outcome<client::AccountItem> visible_item(AccountSession& session, std::string_view id) {
  auto item = session.item(id);
  if (!item) return std::unexpected(std::string(missing_or_conflicted_text));
  return std::move(*item);
}

Answer account_get_command(const AccountCall& call, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    auto item = visible_item(*job.session, *id);
    if (!item) return std::unexpected(std::move(item.error()));
    return record::write(*item);
  });
}

Answer account_save_command(const AccountCall& call, const Args& args) {
  auto id = args.optional_text("id");
  if (!id) return std::unexpected(id.error());
  auto record = args.record_of<account_session::AccountRecord>("record", "struct AccountRecord");
  if (!record) return std::unexpected(record.error());
  return answer_outcome(call.job<std::string>([&](AccountJob& job) -> Outcome<std::string> {
    AccountSession& session = *job.session;
    std::string saved_id;
    if (*id) {
      auto staged = session.update_item_pending(**id, *record);
      if (!staged) return std::unexpected(std::move(staged.error()));
      saved_id = **id;
    } else {
      // Staged here rather than through create_item, so a failed round is
      // told apart from a change that was never staged.
      auto created = account_session::stage_new_item(session.personal(), *record);
      if (!created) return std::unexpected(std::move(created.error()));
      saved_id = std::move(*created);
    }
    auto round = after_staged_change(job, session.sync());
    if (!round) return std::unexpected(std::move(round.error()));
    return saved_id;
  }));
}

Answer account_delete_command(const AccountCall& call, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    auto staged = account_session::stage_delete(job.session->personal(), *id);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return summary_reply(after_staged_change(job, job.session->sync()));
  });
}

Answer account_resolve_command(const AccountCall& call, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto keep_local = args.boolean("keepLocal");
  if (!keep_local) return std::unexpected(keep_local.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    auto staged = account_session::stage_resolution(job.session->personal(), *id, *keep_local);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return summary_reply(after_staged_change(job, job.session->sync()));
  });
}

Answer account_sync_command(const AccountCall& call, const Args&) {
  return call.job<core::SecretText>([](AccountJob& job) -> Outcome<core::SecretText> {
    auto round = job.session->sync();
    if (!round) return std::unexpected(std::move(round.error()));
    job.state.record_activity(job.clock());
    save_account_journal(job.state);
    return record::write(*round);
  });
}

Answer account_conflicts_command(const AccountCall& call, const Args&) {
  return call.job<core::SecretText>([](AccountJob& job) -> Outcome<core::SecretText> {
    AccountSession* session = job.state.unlocked();
    if (session == nullptr) return core::SecretText("[]");
    return record::write(account_session::conflict_views(session->personal()));
  });
}

Answer account_copy_command(const AccountCall& call, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto field = args.text("field");
  if (!field) return std::unexpected(field.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    auto item = visible_item(*job.session, *id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!item->record) return std::unexpected(std::string(sealed_item_text));
    const core::SecretText* value = nullptr;
    if (*field == "username") {
      value = &item->record->username;
    } else if (*field == "secret") {
      value = &item->record->password;
    } else {
      return std::unexpected(std::string(field_not_copyable_text));
    }
    return copy_secret(job.native, *value);
  }));
}

Answer account_totp_code_command(const AccountCall& call, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto copy = args.optional_boolean("copy");
  if (!copy) return std::unexpected(copy.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    AccountSession* session = job.state.unlocked();
    if (session == nullptr) return std::unexpected(std::string(session_locked_text));
    browser_account_fill::SessionAccountVault vault(*session);
    auto code = otp::code_any_site(vault, *id, job.clock());
    if (!code) return std::unexpected(std::move(code.error()));
    if (copy->value_or(false)) {
      if (auto copied = copy_secret(job.native, code->code); !copied) {
        return std::unexpected(std::move(copied.error()));
      }
    }
    return record::write(*code);
  });
}

Answer account_generate_password_command(const AccountCall& call, const Args& args) {
  auto length = args.unsigned_integer("length");
  if (!length) return std::unexpected(length.error());
  auto symbols = args.boolean("symbols");
  if (!symbols) return std::unexpected(symbols.error());
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    // Signed out is checked before the length.
    if (job.state.unlocked() == nullptr) return std::unexpected(std::string(sign_in_first_text));
    auto password = client::generate_password(*length, *symbols);
    if (!password) return std::unexpected(password.error());
    return record::write(*password);
  });
}

// Reading, copying, codes and the generator are no activity; only changes
// and syncs (their bodies) record it.
constexpr AccountRoad reads{AccountIdle::answer_ignored, false};
constexpr AccountRoad reads_in_session{AccountIdle::answer_ignored, true};
constexpr AccountRoad changes{AccountIdle::applied, true};

constexpr AccountCommand rows[] = {
    {"account_items", reads, account_items_command},
    {"account_get", reads_in_session, account_get_command},
    {"account_save", changes, account_save_command},
    {"account_delete", changes, account_delete_command},
    // Copying and the generator are left to the idle loop.
    {"account_copy", {AccountIdle::not_run, true}, account_copy_command},
    {"account_totp_code", reads, account_totp_code_command},
    {"account_generate_password", {AccountIdle::not_run, false}, account_generate_password_command},
    {"account_sync", changes, account_sync_command},
    {"account_conflicts", reads, account_conflicts_command},
    {"account_resolve", changes, account_resolve_command},
};

}  // namespace

std::vector<Command> account_item_commands() {
  return account_commands(rows);
}

}  // namespace desktop
