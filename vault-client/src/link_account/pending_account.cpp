// Preparing, describing, cancelling and confirming the link requests that
// the signed-in account answers.
#include <utility>

#include "account_rules.hpp"
#include "vault_client/account_fill.hpp"
#include "vault_client/link_reply.hpp"

namespace native_transport::account {

namespace {

namespace baf = browser_account_fill;
using baf::rules::fail;

// The request's deadline becomes no later than `at`, and the client still
// waits.
std::expected<void, std::string> live_until(LocalRequest& request, platform::Uptime at) {
  // The deadline only moves earlier, then liveness is checked against it.
  request.limit_deadline(at);
  return request.check_live();
}

const platform::Clock& clock_of(const LocalRequest& request) {
  return request.deadline().clock();
}

platform::Uptime after_decision(const LocalRequest& request) {
  // Measured from now on the request's own uptime clock, not from when the request arrived.
  return clock_of(request).uptime_now() + platform::Uptime(confirm_time);
}

}  // namespace

std::expected<PendingAccountBrowser, std::string> PendingAccountBrowser::prepare(
    LocalRequest request, AccountVault& account, TimeLeft left) {
  // Validation comes before the liveness check, so a malformed query is refused even when the
  // client still waits.
  if (auto ok = request.query().validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = request.check_live(); !ok) return std::unexpected(std::move(ok.error()));
  const Query& query = request.query();
  const platform::Clock& clock = clock_of(request);
  switch (query.operation) {
    case Operation::fill: {
      // Stored revisions are 32-bit signed, so a value above 2147483647 could never match and is
      // refused up front.
      if (!query.id || query.revision > 2147483647u) return fail(format_text);
      auto plan =
          baf::prepare_account_fill(account, query.target, *query.id, query.revision, left, clock);
      if (!plan) return std::unexpected(std::move(plan.error()));
      // Each plan carries its own deadline, and the request is cut down to it; a client already
      // gone makes prepare fail.
      if (auto ok = live_until(request, plan->deadline); !ok)
        return std::unexpected(std::move(ok.error()));
      return PendingAccountBrowser(std::move(request), std::move(*plan));
    }
    case Operation::candidates: {
      auto plan = baf::prepare_account_query(account, query.target, left, clock);
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (auto ok = live_until(request, plan->deadline); !ok)
        return std::unexpected(std::move(ok.error()));
      return PendingAccountBrowser(std::move(request), std::move(*plan));
    }
    case Operation::save_login: {
      if (!query.entry) return fail(format_text);
      std::optional<std::string_view> vault_id;
      // The view points into the query, which the request owns for as long as the plan is built.
      if (query.vault_id) vault_id = *query.vault_id;
      auto plan = baf::prepare_account_save(
          account, query.target, baf::SaveEntry::from_wire(*query.entry), vault_id, left, clock);
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (auto ok = live_until(request, plan->deadline); !ok)
        return std::unexpected(std::move(ok.error()));
      return PendingAccountBrowser(std::move(request), std::move(*plan));
    }
    default:
      return fail(format_text);
  }
}

const browser_fill::BrowserTarget& PendingAccountBrowser::target() const noexcept {
  return std::visit(
      [](const auto& plan) -> const browser_fill::BrowserTarget& { return plan.target; }, plan_);
}

core::SecretText PendingAccountBrowser::description() const {
  // A save plan describes itself; a fill shows the title in corner brackets above the page's top
  // origin; a candidate query shows the origin and a fixed notice that only names are shown.
  if (const auto* save = std::get_if<baf::AccountSavePlan>(&plan_)) return save->description();
  core::SecretText text;
  if (const auto* fill = std::get_if<baf::AccountFillPlan>(&plan_)) {
    text.append("「");
    text.append(fill->candidate.title.view());
    text.append("」\n");
    text.append(fill->target.top_origin);
  } else {
    text.append(target().top_origin);
    text.append("\n查看本站已存账号的名称（不含密码）");
  }
  return text;
}

std::optional<core::SecretText> PendingAccountBrowser::save_duplicate_title() const {
  const auto* save = std::get_if<baf::AccountSavePlan>(&plan_);
  // Only a save that found an existing record has a duplicate title.
  if (save == nullptr || !save->existing) return std::nullopt;
  return save->existing->title.clone();
}

bool PendingAccountBrowser::save_of_other_origin() const {
  const auto* save = std::get_if<baf::AccountSavePlan>(&plan_);
  return save != nullptr && !save->of_page();
}

std::expected<ReceiverClose, std::string> PendingAccountBrowser::receiver_close() const {
  return request_.receiver_close();
}

std::expected<void, std::string> PendingAccountBrowser::cancel() && {
  LocalRequest request = std::move(request_);
  // When the client no longer waits, nothing is sent and the liveness error is returned.
  if (auto ok = request.check_live(); !ok) return ok;
  Reply denied = Reply::denied(request.query(), DenyReason::cancelled);
  return std::move(request).reply(std::move(denied));
}

std::expected<void, std::string> PendingAccountBrowser::confirm(
    AccountVault& account, const browser_fill::BrowserTarget& target, TimeLeft left) && {
  // Taken out first, so that every failure below closes the connection.
  LocalRequest request = std::move(request_);
  // Save plans need confirm_save, because only it knows whether to update; the request is already
  // taken, so this refusal also drops it.
  if (std::holds_alternative<baf::AccountSavePlan>(plan_))
    return fail(baf::texts::use_confirm_save);
  // From the decision on, only confirm_time remains for the account work and the reply.
  if (auto ok = live_until(request, after_decision(request)); !ok) return ok;
  const platform::Clock& clock = clock_of(request);

  if (auto* query = std::get_if<baf::AccountQueryPlan>(&plan_)) {
    auto candidates = baf::confirm_account_query(account, std::move(*query), target, left, clock);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    // Liveness is checked again because the account work may have used up the remaining time.
    if (auto ok = request.check_live(); !ok) return ok;
    for (const auto& candidate : *candidates) {
      const auto revision = static_cast<std::int64_t>(candidate.revision);
      // A revision whose 64-bit signed reading is zero or negative refuses the whole reply:
      // 18446744073709551615 reads as -1, for instance.
      if (revision <= 0) return fail(format_text);
    }
    auto reply = Reply::candidates(request.query(), *candidates);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(request).reply(std::move(*reply));
  }

  // Save plans returned above and query plans were handled, so only a fill plan can remain.
  auto& fill = std::get<baf::AccountFillPlan>(plan_);
  auto login = baf::release_account_fill(account, std::move(fill), target, left, clock);
  if (!login) return std::unexpected(std::move(login.error()));
  if (auto ok = request.check_live(); !ok) return ok;
  auto reply = fill::credentials_reply(request.query(), std::move(login->username),
                                       std::move(login->password));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(request).reply(std::move(*reply));
}

std::expected<void, std::string> PendingAccountBrowser::confirm_save(
    AccountVault& account, const browser_fill::BrowserTarget& target, TimeLeft left,
    bool update) && {
  LocalRequest request = std::move(request_);
  auto* save = std::get_if<baf::AccountSavePlan>(&plan_);
  if (save == nullptr) return fail(baf::texts::only_saves_confirm_save);
  if (auto ok = request.check_live(); !ok) return ok;
  auto saved =
      baf::confirm_account_save(account, std::move(*save), target, left, update, clock_of(request));
  if (!saved) return std::unexpected(std::move(saved.error()));

  // The record is saved by now, so a client gone here is reported as saved_client_gone rather than
  // as a plain failure.
  if (!live_until(request, after_decision(request))) return fail(baf::texts::saved_client_gone);
  if (saved->revision <= 0) return fail(format_text);
  Reply reply{3, request.query().target.request_id,
              Reply::Saved{std::move(saved->id), static_cast<std::uint64_t>(saved->revision),
                           saved->updated}};
  // The reply is checked against the query before it is sent.
  if (auto ok = reply.check(request.query()); !ok) return ok;
  if (!std::move(request).reply(std::move(reply))) return fail(baf::texts::saved_client_gone);
  return {};
}

}  // namespace native_transport::account
