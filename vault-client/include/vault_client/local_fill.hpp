// Link requests answered from the open local vault: a candidates query and a
// fill, each held between its plan and the user's decision. Preparing checks
// the query and the vault and makes the engine's plan; confirming lets the
// engine check everything again and write the reply; cancelling answers
// "denied" (cancelled). A pending request owns the request's socket: every
// operation that consumes it either replies on it or closes it, and so does
// dropping it.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "vault_client/browser_fill.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/link_endpoint.hpp"
#include "vault_core/secret.hpp"

namespace native_transport::fill {

using unix_transport::LocalRequest;
using unix_transport::ReceiverClose;

// How long the confirmation may take once the user has decided.
inline constexpr std::chrono::seconds confirm_time{3};

// A candidates query with its plan.
class PendingCandidates {
 public:
  // The query must be a valid candidates query and the connection live; the
  // request's deadline then ends no later than the plan's expiry. Any failure
  // closes the request without a reply.
  static std::expected<PendingCandidates, std::string> prepare(LocalRequest request,
                                                               client::Engine& engine);

  const client::BrowserQueryPlan& plan() const noexcept { return plan_; }
  std::expected<ReceiverClose, std::string> receiver_close() const;
  std::expected<void, std::string> cancel() &&;
  // At most 3 s more from now, then the engine's confirmation.
  std::expected<void, std::string> confirm(client::Engine& engine,
                                           const browser_fill::BrowserTarget& target) &&;

 private:
  PendingCandidates(LocalRequest request, client::BrowserQueryPlan plan) noexcept
      : request_(std::move(request)), plan_(std::move(plan)) {}
  LocalRequest request_;
  client::BrowserQueryPlan plan_;
};

// A fill with its plan (the chosen login, without its password).
class PendingFill {
 public:
  static std::expected<PendingFill, std::string> prepare(LocalRequest request,
                                                         client::Engine& engine);

  const client::BrowserFillPlan& plan() const noexcept { return plan_; }
  std::expected<ReceiverClose, std::string> receiver_close() const;
  std::expected<void, std::string> cancel() &&;
  std::expected<void, std::string> confirm(client::Engine& engine,
                                           const browser_fill::BrowserTarget& target) &&;

 private:
  PendingFill(LocalRequest request, client::BrowserFillPlan plan) noexcept
      : request_(std::move(request)), plan_(std::move(plan)) {}
  LocalRequest request_;
  client::BrowserFillPlan plan_;
};

// Either of the two, as the request handler holds it while the user decides.
class PendingBrowser {
 public:
  // A fill or a candidates query; any other operation is refused.
  static std::expected<PendingBrowser, std::string> prepare(LocalRequest request,
                                                            client::Engine& engine);

  // The plan's target, which the handler hands back to confirm.
  const browser_fill::BrowserTarget& target() const noexcept;
  // The text the confirmation sheet shows (it may hold the item's title).
  core::SecretText description() const;
  std::expected<ReceiverClose, std::string> receiver_close() const;
  std::expected<void, std::string> cancel() &&;
  std::expected<void, std::string> confirm(client::Engine& engine,
                                           const browser_fill::BrowserTarget& target) &&;

  const std::variant<PendingCandidates, PendingFill>& pending() const noexcept { return pending_; }

 private:
  explicit PendingBrowser(std::variant<PendingCandidates, PendingFill> pending) noexcept
      : pending_(std::move(pending)) {}
  std::variant<PendingCandidates, PendingFill> pending_;
};

}  // namespace native_transport::fill
