// The steps that the handling of every link request shares: outcomes,
// replies, the token test, the confirmation mode of a site, and the wait for
// the user's decision; and the account's branches of the handling.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/browser_link.hpp"

namespace desktop::link_steps {

using native_transport::DenyReason;
using native_transport::Operation;
using native_transport::Reply;
using native_transport::unix_transport::LocalRequest;

inline constexpr auto decision_poll = std::chrono::milliseconds(100);

inline LinkOutcome ok(std::string_view word) {
  return {true, std::string(word)};
}
inline LinkOutcome failed(std::string text) {
  return {false, std::move(text)};
}
inline LinkOutcome failed(std::string_view text) {
  return {false, std::string(text)};
}

// Writes the reply; its failure is the outcome.
inline LinkOutcome reply_with(LocalRequest request, std::expected<Reply, std::string> reply,
                              std::string_view word) {
  if (!reply) return failed(std::move(reply.error()));
  if (auto sent = std::move(request).reply(std::move(*reply)); !sent) {
    return failed(std::move(sent.error()));
  }
  return ok(word);
}

inline LinkOutcome deny(LocalRequest request, DenyReason reason, std::string_view word) {
  Reply reply = Reply::denied(request.query(), reason);
  return reply_with(std::move(request), std::move(reply), word);
}

inline bool token_current(const Native& native, const StopToken& token, TokenSlot slot) {
  const auto& held = native.*slot;
  return !token.cancelled() && held && *held == token;
}

// The account idle rule, then whether an unlocked session is left.
inline bool account_unlocked(Native& native) {
  expire_idle_account_session(native);
  return native.account && native.account->session_unlocked();
}

// The confirmation mode of a request for `origin`: 0 ask, 1 ask unless the
// site was confirmed since the lock, 2 never; a confirmed site's 1 is 2.
inline int confirmation_mode(const Native& native, std::string_view origin, bool listing) {
  auto modes = browser_settings::level_for(native.browser_settings, origin);
  int mode = listing ? modes.list_mode : modes.act_mode;
  if (mode == 1 && native.confirmed_sites.contains(std::string(origin))) return 2;
  return mode;
}

enum class Waited { decided, cancelled, unavailable };

// Waits for the user's decision, polling every 100 ms so that a cancelled
// token or a client that left is noticed quickly.
inline std::pair<Waited, int> wait_for_decision(DecisionChannel::Receiver& receiver,
                                                const StopToken& token,
                                                const std::function<bool()>& client_live) {
  for (;;) {
    if (token.cancelled()) return {Waited::cancelled, 0};
    if (!client_live()) return {Waited::unavailable, 0};
    auto got = receiver.receive_for(decision_poll);
    // A dismissal answers the sheet after cancelling the token: the
    // request then ends without a reply, not with the user's cancel.
    if (got && token.cancelled()) return {Waited::cancelled, 0};
    if (got) return {Waited::decided, *got};
    if (got.error() == DecisionChannel::Receiver::End::closed) return {Waited::unavailable, 0};
  }
}

// Asks on the sheet while a pending request (local or account) holds the
// connection: the user's decision, or the outcome that ended the request. A
// cancel is answered "denied" (cancelled) and the client's close awaited.
template <class Pending>
std::expected<int, LinkOutcome> ask_for_pending(ConfirmSheets& sheets, const AppHandle& window,
                                                const StopToken& token, PromptKind kind,
                                                Pending& pending) {
  auto receiver = sheets.ask(window, token, kind, pending.description());
  if (!receiver) return std::unexpected(failed(std::move(receiver.error())));
  // The pending request owns the connection; it is live while a second
  // descriptor of it can be had.
  auto [waited, decision] =
      wait_for_decision(*receiver, token, [&] { return pending.receiver_close().has_value(); });
  if (waited == Waited::cancelled) return std::unexpected(ok("cancelled"));
  if (waited == Waited::unavailable) return std::unexpected(ok("unavailable"));
  if (decision != decision_cancel) return decision;
  auto closer = pending.receiver_close();
  if (!closer) return std::unexpected(failed(std::move(closer.error())));
  if (auto sent = std::move(pending).cancel(); !sent)
    return std::unexpected(failed(std::move(sent.error())));
  if (auto closed = std::move(*closer).wait(); !closed)
    return std::unexpected(failed(std::move(closed.error())));
  return std::unexpected(ok("cancelled"));
}

// The requests that the signed-in account answers (candidates, fill and
// save_login while a session is unlocked; saves and checks, save targets,
// one-time codes, passkeys and the pending list). Replied to or closed
// before it returns.
LinkOutcome handle_account_request(ConfirmSheets& sheets, const AppHandle& window,
                                   SharedNative& shared, const StopToken& token, TokenSlot slot,
                                   LocalRequest request);

}  // namespace desktop::link_steps
