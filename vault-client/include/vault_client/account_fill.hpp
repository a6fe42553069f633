// Browser fills and saves from the signed-in account: the plans made when a
// request arrives (bound to the page, the account's vault identity and a
// deadline of at most 60 s that never passes the account's idle point), the
// checks made again after the user's decision, and the pending request that
// holds plan and connection in between. A plan holds no password: a fill
// reads it afresh when it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault_client/account_vault.hpp"
#include "vault_client/browser_fill.hpp"
#include "vault_client/clock.hpp"
#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_query.hpp"
#include "vault_client/link_target_records.hpp"
#include "vault_core/secret.hpp"

namespace browser_account_fill {

namespace texts {
inline constexpr std::string_view session_closed = "账号会话未登录或已锁定；请先去桌面端登录解锁。";
inline constexpr std::string_view fill_plan_void =
    "账号浏览器计划已失效或页面、条目、会话已改变；请重新选择，未释放凭据。";
inline constexpr std::string_view query_plan_void =
    "账号查询已失效或页面、保险库、会话已改变；未提供账号信息。";
inline constexpr std::string_view destination_gone =
    "选的保险库已不可写或已不存在；请重新选择，未保存。";
inline constexpr std::string_view other_site = "要保存的网址与当前页面不是同一网站。";
inline constexpr std::string_view use_confirm_save = "保存操作请使用确认保存路径。";
inline constexpr std::string_view only_saves_confirm_save = "只有保存操作能走确认保存路径。";
inline constexpr std::string_view saved_client_gone =
    "已写入 Quillet，但浏览器那边已断开，没收到结果。";
}  // namespace texts

// How long a plan may wait for the user.
inline constexpr std::chrono::seconds plan_life{60};

// Time left before the account session idles out; none without one.
using TimeLeft = std::optional<std::chrono::nanoseconds>;

// A login of the account offered for the page. Its revision is the item's
// signed revision widened with its sign, as the reply rows take it.
using AccountCandidate = browser_fill::FillCandidate;

struct AccountQueryPlan {
  std::string vault_identity;
  browser_fill::BrowserTarget target;
  platform::Uptime created{};
  platform::Uptime deadline{};
};

struct AccountFillPlan {
  std::string vault_identity;
  browser_fill::BrowserTarget target;
  AccountCandidate candidate;
  platform::Uptime created{};
  platform::Uptime deadline{};
};

// A personal login that a save meets: same origin and username.
struct ExistingLogin {
  std::string id;
  core::SecretText title;
  std::int32_t revision = 0;
};

struct AccountSavePlan {
  std::string vault_identity;
  browser_fill::BrowserTarget target;
  SaveEntry entry;
  SaveDestination destination;
  std::optional<ExistingLogin> existing;
  platform::Uptime created{};
  platform::Uptime deadline{};

  // Whether the entry's URL is of the page's own top origin.
  bool of_page() const;
  // Title and username, then page → vault; the entry's origin on a line of
  // its own when it is not the page's; then the login met, if any.
  core::SecretText description() const;
};

struct SaveOutcome {
  std::string id;
  std::int32_t revision = 0;
  bool updated = false;
};

struct SaveCheck {
  std::optional<core::SecretText> existing;  // the title of the login met
  bool same_password = false;
};

struct ReleasedLogin {
  core::SecretText username;
  core::SecretText password;
};

// A second owner of every text of the record.
AccountRecord copy_record(const AccountRecord& record);

// "YYYY-MM-DDTHH:MM:SS.000Z" of the clock's wall time in UTC.
std::string utc_timestamp_now(const platform::Clock& clock);

// ---- the rules the plans share

// A login of the page: a record whose kind resolves to login, a password,
// and a URL whose origin is `top_origin` byte for byte.
std::optional<AccountCandidate> account_login_matches_site(const AccountItem& item,
                                                           std::string_view top_origin);
// Every item of the account that matches, in the account's order.
std::vector<AccountCandidate> collect_account_candidates(AccountVault& account,
                                                         std::string_view top_origin);
using browser_fill::sort_candidates;
// The time left, or the session text when there is none.
std::expected<std::chrono::nanoseconds, std::string> require_time_left(TimeLeft left);
std::expected<void, std::string> check_query_deadline(const AccountQueryPlan& plan,
                                                      platform::Uptime now);
// Serves fill and save plans alike.
std::expected<void, std::string> check_fill_deadline(platform::Uptime deadline,
                                                     platform::Uptime now);
// The writable vault with that id, or the personal one without an id.
std::expected<SaveDestination, std::string> choose_destination(
    AccountVault& account, std::optional<std::string_view> vault_id);
// The first personal login of the entry's origin and username.
std::expected<std::optional<ExistingLogin>, std::string> find_existing_login(
    AccountVault& account, const SaveEntry& entry);

// ---- plans and their confirmations

std::expected<AccountQueryPlan, std::string> prepare_account_query(
    AccountVault& account, const browser_fill::BrowserTarget& target, TimeLeft left,
    const platform::Clock& clock);
std::expected<std::vector<AccountCandidate>, std::string> confirm_account_query(
    AccountVault& account, AccountQueryPlan plan, const browser_fill::BrowserTarget& target,
    TimeLeft left, const platform::Clock& clock);

std::expected<AccountFillPlan, std::string> prepare_account_fill(
    AccountVault& account, const browser_fill::BrowserTarget& target, std::string_view id,
    std::uint64_t revision, TimeLeft left, const platform::Clock& clock);
std::expected<ReleasedLogin, std::string> release_account_fill(
    AccountVault& account, AccountFillPlan plan, const browser_fill::BrowserTarget& target,
    TimeLeft left, const platform::Clock& clock);

std::expected<AccountSavePlan, std::string> prepare_account_save(
    AccountVault& account, const browser_fill::BrowserTarget& target, SaveEntry entry,
    std::optional<std::string_view> vault_id, TimeLeft left, const platform::Clock& clock);
// save_check: whether a save would meet a login, and with the same password.
std::expected<SaveCheck, std::string> check_account_save(AccountVault& account,
                                                         const browser_fill::BrowserTarget& target,
                                                         const SaveEntry& entry, TimeLeft left,
                                                         const platform::Clock& clock);
std::expected<SaveOutcome, std::string> confirm_account_save(
    AccountVault& account, AccountSavePlan plan, const browser_fill::BrowserTarget& target,
    TimeLeft left, bool update, const platform::Clock& clock);

}  // namespace browser_account_fill

namespace native_transport::account {

using browser_account_fill::AccountVault;
using browser_account_fill::TimeLeft;
using unix_transport::LocalRequest;
using unix_transport::ReceiverClose;

// How long the confirmation may take once the user has decided.
inline constexpr std::chrono::seconds confirm_time{3};

// A candidates, fill or save_login request answered from the account, held
// with its plan while the user decides. It owns the request's socket: every
// operation that consumes it replies on it or closes it, and so does
// dropping it.
class PendingAccountBrowser {
 public:
  // Checks the query and makes its plan; the request's deadline then ends no
  // later than the plan's. Any failure closes the request without a reply.
  static std::expected<PendingAccountBrowser, std::string> prepare(LocalRequest request,
                                                                   AccountVault& account,
                                                                   TimeLeft left);

  Operation operation() const noexcept { return request_.query().operation; }
  const Query& query() const noexcept { return request_.query(); }
  const browser_fill::BrowserTarget& target() const noexcept;
  // The text the confirmation sheet shows.
  core::SecretText description() const;
  // For a save that meets a stored login: that login's title.
  std::optional<core::SecretText> save_duplicate_title() const;
  // For a save: whether its URL is of another origin than the page.
  bool save_of_other_origin() const;

  std::expected<ReceiverClose, std::string> receiver_close() const;
  // Answers "denied" (cancelled) while the client still waits.
  std::expected<void, std::string> cancel() &&;
  // Candidates and fills: checks everything again and writes the reply.
  std::expected<void, std::string> confirm(AccountVault& account,
                                           const browser_fill::BrowserTarget& target,
                                           TimeLeft left) &&;
  // Saves: writes the login (new, or over the one met with `update`) and
  // answers "saved".
  std::expected<void, std::string> confirm_save(AccountVault& account,
                                                const browser_fill::BrowserTarget& target,
                                                TimeLeft left, bool update) &&;

 private:
  using Plan =
      std::variant<browser_account_fill::AccountQueryPlan, browser_account_fill::AccountFillPlan,
                   browser_account_fill::AccountSavePlan>;
  PendingAccountBrowser(LocalRequest request, Plan plan) noexcept
      : request_(std::move(request)), plan_(std::move(plan)) {}
  LocalRequest request_;
  Plan plan_;
};

}  // namespace native_transport::account
