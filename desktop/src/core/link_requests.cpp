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
#include "link_request_steps.hpp"

namespace desktop {

using namespace link_steps;

// Finds the display word by a linear scan of the fixed table; any name not in the table, an empty
// one included, gets the generic fallback word.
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
  // The account is tested first, so its idle rule runs and can expire a session even when the
  // writable vault then answers.
  if (account_unlocked(native)) return true;
  return writable_vault_unlocked(native);
}

// --------------------------------------------------------------------- log

std::filesystem::path browser_log_file(const std::filesystem::path& home) {
  return home / ".local" / "state" / "Quillet" / "browser.log";
}

std::string browser_log_line(platform::WallTime now, std::string_view operation,
                             const LinkOutcome& outcome) {
  // Formats the local time of `now` as a fixed-width stamp; tm_year counts from 1900 and tm_mon
  // from 0, hence the offsets.
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += ' ';
  line += operation;
  // So a line reads "<stamp> fill credentials_provided" on success and "<stamp> fill ERROR <text>"
  // on failure.
  line += outcome.success ? " " : " ERROR ";
  line += outcome.text;
  line += '\n';
  return line;
}

// Best effort: a directory that can't be made, a file that can't be opened or a failed write drops
// the line silently.
void append_browser_log(const std::filesystem::path& file, std::string_view line) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t written = 0;
  // write may store only part of the buffer, so the loop resumes after it; an interrupted call is
  // retried, and an error or zero-byte write stops.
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

// The local vault's fill or candidates request.
LinkOutcome handle_local_browser(ConfirmSheets& sheets, const AppHandle& window,
                                 SharedNative& shared, const StopToken& token, TokenSlot slot,
                                 LocalRequest request) {
  const Operation op = request.query().operation;
  const bool listing = op == Operation::candidates;

  std::optional<native_transport::fill::PendingBrowser> pending;
  int mode = 0;
  {
    // The lock is held only to prepare the request and read the mode; it is released before the
    // user is asked.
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
  // The target is copied now because confirm_browser later consumes `pending`.
  const browser_fill::BrowserTarget target = pending->target();

  // Mode 2 skips the sheet; a cancel, dismissal or vanished client ends the request with the
  // outcome from ask_for_pending.
  if (mode != 2) {
    auto decided = ask_for_pending(sheets, window, token,
                                   listing ? PromptKind::listing : PromptKind::filling, *pending);
    if (!decided) return std::move(decided.error());
  }

  auto closer = pending->receiver_close();
  if (!closer) return failed(std::move(closer.error()));
  {
    auto guard = shared.lock();
    if (!guard) return failed(std::string(link_texts::state_unavailable));
    Native& native = **guard;
    // Checked again because the lock was dropped while the user decided, and a lock sweep in that
    // time cancels the token.
    if (!token_current(native, token, slot)) return ok("cancelled");
    // The vault idled out while the user decided: the sweep ends everything.
    if (expire_idle_vault(native)) return ok("unavailable");
    if (!native.engine) return failed(std::string(browser_fill::texts::no_local_folder));
    auto confirmed = native.engine->confirm_browser(std::move(*pending), target);
    if (!confirmed) return failed(std::move(confirmed.error()));
    // Only a fill under mode 1 remembers the site, so later fills there skip the sheet until a
    // lock sweep clears the set.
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

  // Answered without asking the user; the fill level is sent only when the link is available,
  // otherwise the state is locked.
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

  // These go to the account while its session is unlocked; otherwise fills and listings fall back
  // to the local vault.
  if (op == Operation::candidates || op == Operation::fill || op == Operation::save_login) {
    bool account = false;
    {
      auto guard = shared.lock();
      if (!guard) return failed(std::string(link_texts::state_unavailable));
      account = account_unlocked(**guard);
    }
    if (account) {
      return handle_account_request(sheets_, window, shared, token, slot, std::move(request));
    }
    // Saving needs the account; the local vault is read-only to the link.
    if (op == Operation::save_login) {
      return deny(std::move(request), DenyReason::signed_out, "signed_out");
    }
    return handle_local_browser(sheets_, window, shared, token, slot, std::move(request));
  }
  // Every other request needs the account.
  return handle_account_request(sheets_, window, shared, token, slot, std::move(request));
}

}  // namespace desktop
