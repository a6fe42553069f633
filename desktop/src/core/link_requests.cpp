// The handling of one link request: who answers it, how often the user is
// asked, and the one reply (or the closed connection) it ends with; and the
// browser.log line that records it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "desktop/browser_link.hpp"
#include "desktop/jobs.hpp"
#include "desktop/lock_sweep.hpp"

namespace desktop {

namespace {

using native_transport::DenyReason;
using native_transport::Operation;
using native_transport::Reply;
using native_transport::unix_transport::LocalRequest;

constexpr auto decision_poll = std::chrono::milliseconds(100);

LinkOutcome ok(std::string_view word) {
  return {true, std::string(word)};
}
LinkOutcome failed(std::string text) {
  return {false, std::move(text)};
}

// Writes the reply; its failure is the outcome.
LinkOutcome reply_with(LocalRequest request, std::expected<Reply, std::string> reply,
                       std::string_view word) {
  if (!reply) return failed(std::move(reply.error()));
  if (auto sent = std::move(request).reply(std::move(*reply)); !sent) {
    return failed(std::move(sent.error()));
  }
  return ok(word);
}

LinkOutcome deny(LocalRequest request, DenyReason reason, std::string_view word) {
  Reply reply = Reply::denied(request.query(), reason);
  return reply_with(std::move(request), std::move(reply), word);
}

bool token_current(const Native& native, const StopToken& token, TokenSlot slot) {
  const auto& held = native.*slot;
  return !token.cancelled() && held && *held == token;
}

bool account_unlocked(Native& native) {
  expire_idle_account_session(native);
  return native.account && native.account->session_unlocked();
}

// The confirmation mode of a request for `origin`: 0 ask, 1 ask unless the
// site was confirmed since the lock, 2 never; a confirmed site's 1 is 2.
int confirmation_mode(const Native& native, std::string_view origin, bool listing) {
  auto modes = browser_settings::level_for(native.browser_settings, origin);
  int mode = listing ? modes.list_mode : modes.act_mode;
  if (mode == 1 && native.confirmed_sites.contains(std::string(origin))) return 2;
  return mode;
}

bool checks_token_first(Operation op) {
  switch (op) {
    case Operation::otp_candidates:
    case Operation::otp_code:
    case Operation::passkey_candidates:
    case Operation::passkey_assert:
    case Operation::passkey_register:
      return true;
    default:
      return false;
  }
}

enum class Waited { decided, cancelled, unavailable };

}  // namespace

std::string_view request_kind_word(std::string_view operation) {
  static constexpr std::pair<std::string_view, std::string_view> words[] = {
      {"fill", "填入"},
      {"otp_code", "填入验证码"},
      {"save_login", "保存"},
      {"candidates", "读取本站账号"},
      {"save_check", "保存前检查"},
      {"save_targets", "读取保险库"},
      {"mode1_pending", "读取待批准请求"},
      {"otp_candidates", "读取验证码条目"},
      {"passkey_assert", "通行密钥登录"},
      {"passkey_register", "创建通行密钥"},
      {"passkey_candidates", "读取通行密钥"},
  };
  for (const auto& [name, word] : words) {
    if (name == operation) return word;
  }
  return "请求";
}

bool link_vault_available(Native& native) {
  if (account_unlocked(native)) return true;
  return writable_vault_unlocked(native);
}

// --------------------------------------------------------------------- log

std::filesystem::path browser_log_file(const std::filesystem::path& home) {
  return home / ".local" / "state" / "Quillet" / "browser.log";
}

std::string browser_log_line(platform::WallTime now, std::string_view operation,
                             const LinkOutcome& outcome) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += ' ';
  line += operation;
  line += outcome.success ? " " : " ERROR ";
  line += outcome.text;
  line += '\n';
  return line;
}

void append_browser_log(const std::filesystem::path& file, std::string_view line) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// ----------------------------------------------------------------- handling

namespace {

// Waits for the user's decision, polling every 100 ms so that a cancelled
// token or a client that left is noticed quickly.
std::pair<Waited, int> wait_for_decision(DecisionChannel::Receiver& receiver,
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

// The local vault's fill or candidates request.
LinkOutcome handle_local_browser(ConfirmSheets& sheets, const AppHandle& window,
                                 SharedNative& shared, const StopToken& token, TokenSlot slot,
                                 LocalRequest request) {
  const Operation op = request.query().operation;
  const bool listing = op == Operation::candidates;

  std::optional<native_transport::fill::PendingBrowser> pending;
  int mode = 0;
  {
    auto guard = shared.lock();
    if (!guard) return failed(std::string(link_texts::state_unavailable));
    Native& native = **guard;
    if (!token_current(native, token, slot)) return ok("cancelled");
    if (!native.engine) return failed(std::string(browser_fill::texts::no_local_folder));
    auto prepared = native.engine->prepare_browser(std::move(request));
    if (!prepared) return failed(std::move(prepared.error()));
    pending.emplace(std::move(*prepared));
    mode = confirmation_mode(native, pending->target().top_origin, listing);
  }
  const browser_fill::BrowserTarget target = pending->target();

  if (mode != 2) {
    auto receiver = sheets.ask(window, token, listing ? PromptKind::listing : PromptKind::filling,
                               pending->description());
    if (!receiver) return failed(std::move(receiver.error()));
    // The pending request owns the connection; it is live while a second
    // descriptor of it can be had.
    auto [waited, decision] =
        wait_for_decision(*receiver, token, [&] { return pending->receiver_close().has_value(); });
    if (waited == Waited::cancelled) return ok("cancelled");
    if (waited == Waited::unavailable) return ok("unavailable");
    if (decision == decision_cancel) {
      auto closer = pending->receiver_close();
      if (!closer) return failed(std::move(closer.error()));
      if (auto sent = std::move(*pending).cancel(); !sent) return failed(std::move(sent.error()));
      if (auto waited_close = std::move(*closer).wait(); !waited_close) {
        return failed(std::move(waited_close.error()));
      }
      return ok("cancelled");
    }
  }

  auto closer = pending->receiver_close();
  if (!closer) return failed(std::move(closer.error()));
  {
    auto guard = shared.lock();
    if (!guard) return failed(std::string(link_texts::state_unavailable));
    Native& native = **guard;
    if (!token_current(native, token, slot)) return ok("cancelled");
    // The vault idled out while the user decided: the sweep ends everything.
    if (expire_idle_vault(native)) return ok("unavailable");
    if (!native.engine) return failed(std::string(browser_fill::texts::no_local_folder));
    auto confirmed = native.engine->confirm_browser(std::move(*pending), target);
    if (!confirmed) return failed(std::move(confirmed.error()));
    if (!listing && mode == 1) native.confirmed_sites.insert(target.top_origin);
  }
  if (auto waited_close = std::move(*closer).wait(); !waited_close) {
    return failed(std::move(waited_close.error()));
  }
  return ok(listing ? "allowed" : "credentials_provided");
}

}  // namespace

LinkOutcome BrowserLink::handle_link_request(const AppHandle& window, SharedNative& shared,
                                             const StopToken& token, TokenSlot slot,
                                             LocalRequest request) {
  const Operation op = request.query().operation;

  if (op == Operation::channel_status) {
    bool available = false;
    std::optional<browser_settings::FillLevel> policy;
    {
      auto guard = shared.lock();
      if (!guard) return failed(std::string(link_texts::state_unavailable));
      available = link_vault_available(**guard);
      if (available) policy = (*guard)->browser_settings.fill_level;
    }
    using native_transport::ChannelState;
    auto reply = Reply::channel_status(
        request.query(), available ? ChannelState::unlocked : ChannelState::locked, policy);
    return reply_with(std::move(request), std::move(reply), "channel_status");
  }

  if (op == Operation::candidates || op == Operation::fill) {
    bool account = false;
    {
      auto guard = shared.lock();
      if (!guard) return failed(std::string(link_texts::state_unavailable));
      account = account_unlocked(**guard);
    }
    // The account road is not linked into this build: an unlocked account
    // session cannot exist, so the local vault answers.
    if (!account) {
      return handle_local_browser(sheets_, window, shared, token, slot, std::move(request));
    }
  }

  if (token.cancelled()) return ok("cancelled");
  if (op == Operation::passkey_candidates || op == Operation::passkey_assert ||
      op == Operation::passkey_register) {
    if (std::holds_alternative<std::monostate>(request.query().passkey)) {
      return failed(std::string(link_texts::passkey_incomplete));
    }
  }
  auto guard = shared.lock();
  if (!guard) return failed(std::string(link_texts::state_unavailable));
  Native& native = **guard;
  if (checks_token_first(op) && !token_current(native, token, slot)) return ok("cancelled");
  if (op == Operation::mode1_pending && account_unlocked(native)) {
    // Nothing ever fills this list.
    auto reply = Reply::mode1_pending(request.query(), {});
    return reply_with(std::move(request), std::move(reply), "mode1_pending_listed");
  }
  // Every other request needs the account session, which this build answers
  // as signed out: no account layer is linked in.
  return deny(std::move(request), DenyReason::signed_out, "signed_out");
}

}  // namespace desktop
