// Preparing, describing, cancelling and confirming the link requests that the
// open local vault answers.
#include <utility>

#include "vault_client/link_reply.hpp"
#include "vault_client/local_fill.hpp"

namespace native_transport::fill {

namespace {

std::unexpected<std::string> refused() {
  return std::unexpected(std::string(format_text));
}

// The query is valid, of the expected operation, and the client still waits.
std::expected<void, std::string> check_request(const LocalRequest& request, Operation operation) {
  // The same validation that either-prepare runs is repeated here, so each specific prepare is
  // sound when called directly.
  if (auto ok = request.query().validate(); !ok) return ok;
  if (request.query().operation != operation) return refused();
  return request.check_live();
}

// The user answered no: "denied" (cancelled), while the client still waits.
std::expected<void, std::string> cancel_request(LocalRequest request) {
  // Consumes the request; if the client is gone, no denial is sent.
  if (auto ok = request.check_live(); !ok) return ok;
  Reply denied = Reply::denied(request.query(), DenyReason::cancelled);
  return std::move(request).reply(std::move(denied));
}

// The user's decision leaves at most confirm_time for the engine's checks
// and the reply. The request is taken out of the pending one first, so that
// a failure here closes its connection too.
template <class Confirm>
std::expected<void, std::string> confirm_request(LocalRequest request, Confirm&& confirm) {
  // The deadline is cut to now plus confirm_time before the engine is called, so the engine's
  // checks and the reply share that budget.
  const platform::Clock& clock = request.deadline().clock();
  request.limit_deadline(clock.uptime_now() + platform::Uptime(confirm_time));
  if (auto ok = request.check_live(); !ok) return ok;
  return confirm(std::move(request));
}

}  // namespace

// ---------------------------------------------------------------- candidates

std::expected<PendingCandidates, std::string> PendingCandidates::prepare(LocalRequest request,
                                                                         client::Engine& engine) {
  if (auto ok = check_request(request, Operation::candidates); !ok)
    return std::unexpected(ok.error());
  auto plan = engine.prepare_browser_query(request.query().target);
  if (!plan) return std::unexpected(plan.error());
  // The request may not outlive the plan; the expiry comes from the plan's creation time and
  // deadline.
  request.limit_deadline(browser_fill::plan_expiry(plan->created, plan->deadline));
  if (auto ok = request.check_live(); !ok) return std::unexpected(ok.error());
  return PendingCandidates(std::move(request), std::move(*plan));
}

std::expected<ReceiverClose, std::string> PendingCandidates::receiver_close() const {
  return request_.receiver_close();
}

std::expected<void, std::string> PendingCandidates::cancel() && {
  return cancel_request(std::move(request_));
}

std::expected<void, std::string> PendingCandidates::confirm(
    client::Engine& engine, const browser_fill::BrowserTarget& target) && {
  return confirm_request(std::move(request_), [&](LocalRequest request) {
    return engine.confirm_browser_query(std::move(plan_), target, std::move(request));
  });
}

// ---------------------------------------------------------------- fill

std::expected<PendingFill, std::string> PendingFill::prepare(LocalRequest request,
                                                             client::Engine& engine) {
  if (auto ok = check_request(request, Operation::fill); !ok) return std::unexpected(ok.error());
  const Query& query = request.query();
  // A fill needs an item id; a query without one is refused with format_text.
  if (!query.id) return refused();
  auto plan = engine.prepare_browser_fill(query.target, *query.id, query.revision);
  if (!plan) return std::unexpected(plan.error());
  // As with candidates, the fill plan's expiry caps how long the request may wait.
  request.limit_deadline(browser_fill::fill_plan_expiry(*plan));
  if (auto ok = request.check_live(); !ok) return std::unexpected(ok.error());
  return PendingFill(std::move(request), std::move(*plan));
}

std::expected<ReceiverClose, std::string> PendingFill::receiver_close() const {
  return request_.receiver_close();
}

std::expected<void, std::string> PendingFill::cancel() && {
  return cancel_request(std::move(request_));
}

std::expected<void, std::string> PendingFill::confirm(
    client::Engine& engine, const browser_fill::BrowserTarget& target) && {
  return confirm_request(std::move(request_), [&](LocalRequest request) {
    return engine.confirm_browser_fill(std::move(plan_), target, std::move(request));
  });
}

// ---------------------------------------------------------------- either

std::expected<PendingBrowser, std::string> PendingBrowser::prepare(LocalRequest request,
                                                                   client::Engine& engine) {
  // Validated here to route on the operation; each branch's prepare validates once more through
  // check_request.
  if (auto ok = request.query().validate(); !ok) return std::unexpected(ok.error());
  switch (request.query().operation) {
    case Operation::fill: {
      auto fill = PendingFill::prepare(std::move(request), engine);
      if (!fill) return std::unexpected(fill.error());
      return PendingBrowser(std::move(*fill));
    }
    case Operation::candidates: {
      auto candidates = PendingCandidates::prepare(std::move(request), engine);
      if (!candidates) return std::unexpected(candidates.error());
      return PendingBrowser(std::move(*candidates));
    }
    default:
      // Any operation other than fill or candidates is refused, including save_login, which only
      // the account path prepares.
      return refused();
  }
}

const browser_fill::BrowserTarget& PendingBrowser::target() const noexcept {
  // Both pending kinds expose their plan, and each plan carries the target it was built for.
  return std::visit(
      [](const auto& p) -> const browser_fill::BrowserTarget& { return p.plan().target; },
      pending_);
}

core::SecretText PendingBrowser::description() const {
  // The text is fixed in Chinese: it names the top origin first, then for a fill warns that
  // username and password go to the page in plain text and cannot be taken back, and for
  // candidates says only names and usernames are shown.
  core::SecretText text("本次请求报告的网站：");
  text.append(target().top_origin);
  text.append("\n\n");
  if (const auto* fill = std::get_if<PendingFill>(&pending_)) {
    text.append("将「");
    text.append(fill->plan().candidate.title.view());
    text.append(
        "」的账号与密码提供给此页面的一次填充。网站页面及扩展会取得这两项明文，不能撤回。"
        "当前本机通道不能独立认证浏览器代码或页面，请只测试虚构账号。");
  } else {
    text.append(
        "允许后提供匹配账号的名称与账号，不提供密码。当前尚未核对实际浏览器页面，请只测试虚构账号"
        "。");
  }
  return text;
}

std::expected<ReceiverClose, std::string> PendingBrowser::receiver_close() const {
  return std::visit([](const auto& p) { return p.receiver_close(); }, pending_);
}

std::expected<void, std::string> PendingBrowser::cancel() && {
  // Cancelling or confirming consumes the held pending request through its own rvalue method.
  return std::visit([](auto& p) { return std::move(p).cancel(); }, pending_);
}

std::expected<void, std::string> PendingBrowser::confirm(
    client::Engine& engine, const browser_fill::BrowserTarget& target) && {
  return std::visit([&](auto& p) { return std::move(p).confirm(engine, target); }, pending_);
}

}  // namespace native_transport::fill
