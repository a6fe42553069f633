// Shared vaults and their members: listing the account's vaults, creating,
// deleting and leaving a vault, reading its members, inviting one, removing
// one with a new vault key, and changing a member's access. The name and
// access checks come before the session check, so a bad value is told even
// signed out and nothing is sent.
#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"
#include "vault_client/page_results_account.hpp"
#include "vault_client/unicode_text.hpp"

namespace desktop {

namespace {

using account_session::AccountSession;

constexpr std::string_view vault_name_text = "共享库名称需要 1–100 个字符。";
constexpr std::string_view access_text = "权限只能是只读或可编辑。";
constexpr std::size_t max_vault_name_chars = 100;

// The name trimmed of White_Space, 1 to 100 characters.
Outcome<std::string> checked_vault_name(std::string_view name) {
  const std::string_view trimmed = client::text::trim_white_space(name);
  const std::size_t chars = client::text::code_points(trimmed);
  if (chars == 0 || chars > max_vault_name_chars) {
    return std::unexpected(std::string(vault_name_text));
  }
  return std::string(trimmed);
}

// Exactly "read" or "write": no trimming, no case folding.
Outcome<void> checked_access(std::string_view access) {
  if (access != "read" && access != "write") return std::unexpected(std::string(access_text));
  return {};
}

// The session check, made by the bodies after their own checks.
struct SignedIn {
  AccountSession* session;
  const core::SecretText* token;
  const account::AccountClient& client() const { return session->client(); }
};

Outcome<SignedIn> signed_in(AccountJob& job) {
  AccountSession* session = job.state.unlocked();
  if (session == nullptr) return std::unexpected(std::string(account_closed_text));
  auto token = session_token(*session);
  if (!token) return std::unexpected(std::move(token.error()));
  return SignedIn{session, *token};
}

client::VaultRow vault_row(account::VaultSummary summary) {
  // The caller's wrap itself never reaches the page.
  const bool openable = summary.kind != "shared" || summary.my_wrap.has_value();
  return {std::move(summary.vault_id),    std::move(summary.kind),
          std::move(summary.name),        std::move(summary.role),
          std::move(summary.access),      summary.member_count,
          std::move(summary.owner_email), openable};
}

client::VaultDetailView detail_view(account::VaultDetail detail) {
  client::VaultDetailView view{std::move(detail.vault_id),
                               std::move(detail.name),
                               std::move(detail.role),
                               std::move(detail.access),
                               {}};
  view.members.reserve(detail.members.size());
  for (auto& member : detail.members) {
    const bool has_identity = member.public_key.has_value();
    view.members.push_back({std::move(member.account_id), std::move(member.email),
                            std::move(member.role), std::move(member.access), member.has_wrap,
                            has_identity});
  }
  return view;
}

// After a successful delete, leave or removal the opened vault goes (with its
// key), so the next use opens it afresh; then the activity is recorded.
Outcome<void> forget_vault_after(AccountJob& job, std::string_view vault_id,
                                 account::Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  if (auto found = job.state.shared_vaults.find(vault_id); found != job.state.shared_vaults.end()) {
    job.state.shared_vaults.erase(found);
  }
  job.state.record_activity(job.clock());
  return {};
}

Answer account_vaults_command(const AccountCall& call, const Args&) {
  return answer_outcome(call.job<std::vector<client::VaultRow>>(
      [](AccountJob& job) -> Outcome<std::vector<client::VaultRow>> {
        auto user = signed_in(job);
        if (!user) return std::unexpected(std::move(user.error()));
        auto listed = user->client().list_vaults(*user->token);
        if (!listed) return std::unexpected(std::move(listed.error()));
        std::vector<client::VaultRow> rows;
        rows.reserve(listed->size());
        for (auto& summary : *listed) rows.push_back(vault_row(std::move(summary)));
        return rows;
      }));
}

Answer account_vault_create_command(const AccountCall& call, const Args& args) {
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());
  return answer_outcome(
      call.job<client::VaultRow>([&](AccountJob& job) -> Outcome<client::VaultRow> {
        auto trimmed = checked_vault_name(*name);
        if (!trimmed) return std::unexpected(std::move(trimmed.error()));
        auto user = signed_in(job);
        if (!user) return std::unexpected(std::move(user.error()));
        auto created = user->session->create_shared_vault(*trimmed);
        if (!created) return std::unexpected(std::move(created.error()));
        client::VaultRow row{created->vault_id, "shared", *trimmed,     "owner",
                             "write",           1,        std::nullopt, true};
        // A vault kept under that id before is dropped with its key.
        job.state.shared_vaults.insert_or_assign(created->vault_id, std::move(*created));
        job.state.record_activity(job.clock());
        return row;
      }));
}

Answer account_vault_delete_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    auto user = signed_in(job);
    if (!user) return std::unexpected(std::move(user.error()));
    return forget_vault_after(job, *vault_id, user->client().delete_vault(*user->token, *vault_id));
  }));
}

Answer account_vault_detail_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  return answer_outcome(
      call.job<client::VaultDetailView>([&](AccountJob& job) -> Outcome<client::VaultDetailView> {
        auto user = signed_in(job);
        if (!user) return std::unexpected(std::move(user.error()));
        auto detail = user->client().vault_detail(*user->token, *vault_id);
        if (!detail) return std::unexpected(std::move(detail.error()));
        return detail_view(std::move(*detail));
      }));
}

Answer account_vault_invite_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  auto access = args.text("access");
  if (!access) return std::unexpected(access.error());
  return answer_outcome(call.job<std::string>([&](AccountJob& job) -> Outcome<std::string> {
    if (auto checked = checked_access(*access); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // An empty address goes to the service as it is: the service judges it.
    const core::SecretText normalised = client::text::lower(client::text::trim_white_space(*email));
    auto user = signed_in(job);
    if (!user) return std::unexpected(std::move(user.error()));
    auto invited = user->session->invite_to_vault(*vault_id, normalised.view(), *access);
    if (!invited) return std::unexpected(std::move(invited.error()));
    job.state.record_activity(job.clock());
    // The address as the service knows it, not as it was typed.
    return std::move(invited->email);
  }));
}

Answer account_vault_leave_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    auto user = signed_in(job);
    if (!user) return std::unexpected(std::move(user.error()));
    return forget_vault_after(job, *vault_id, user->client().leave_vault(*user->token, *vault_id));
  }));
}

Answer account_vault_remove_member_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    auto user = signed_in(job);
    if (!user) return std::unexpected(std::move(user.error()));
    // The opened vault holds the old key: it goes, and the next item command
    // opens the vault with the new one.
    return forget_vault_after(job, *vault_id,
                              user->session->remove_member_with_rotation(*vault_id, *account_id));
  }));
}

Answer account_vault_set_access_command(const AccountCall& call, const Args& args) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto access = args.text("access");
  if (!access) return std::unexpected(access.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    if (auto checked = checked_access(*access); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto user = signed_in(job);
    if (!user) return std::unexpected(std::move(user.error()));
    auto set = user->client().set_member_access(*user->token, *vault_id, *account_id, *access);
    if (!set) return std::unexpected(std::move(set.error()));
    // The member's own program keeps the access it opened the vault with.
    job.state.record_activity(job.clock());
    return {};
  }));
}

// Every command runs the idle rule and ignores its answer; the bodies check
// for the session themselves, after the checks that need none.
constexpr AccountRoad vault_road{AccountIdle::answer_ignored, false};

constexpr AccountCommand rows[] = {
    {"account_vaults", vault_road, account_vaults_command},
    {"account_vault_create", vault_road, account_vault_create_command},
    {"account_vault_delete", vault_road, account_vault_delete_command},
    {"account_vault_detail", vault_road, account_vault_detail_command},
    {"account_vault_invite", vault_road, account_vault_invite_command},
    {"account_vault_leave", vault_road, account_vault_leave_command},
    {"account_vault_remove_member", vault_road, account_vault_remove_member_command},
    {"account_vault_set_access", vault_road, account_vault_set_access_command},
};

}  // namespace

std::vector<Command> shared_vault_commands() {
  return account_commands(rows);
}

}  // namespace desktop
