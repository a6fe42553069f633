/*
 * Ends pending browser work on a lock or a cancel, and manages the timed clipboard copy of a
 * secret. lock_sweep forgets confirmed sites and cancels the query and supervisor tokens,
 * dismissing any sheet waiting on them. lock_everything then also locks the local engine, clears
 * the account session and forces the clipboard check. copy_secret records a lease with a digest
 * and a deadline, which clear_clipboard_if_due later compares against the clipboard.
 */
#include "desktop/lock_sweep.hpp"

#include <sodium.h>

#include <variant>

namespace desktop {

void lock_sweep(Native& native) {
  native.confirmed_sites.clear();
  // Both slots are emptied before any token is cancelled, so neither slot is left holding a
  // cancelled token.
  std::optional<StopToken> taken[2] = {std::exchange(native.query_stop, std::nullopt),
                                       std::exchange(native.supervisor_stop, std::nullopt)};
  for (auto& token : taken) {
    if (token) cancel_taken_token(native, *token);
  }
}

void cancel_taken_token(Native& native, const StopToken& token) {
  token.cancel();
  // The sheet is dismissed only when a link and a main window exist; otherwise the cancelled token
  // alone ends the wait.
  if (native.app_handle && native.link && native.app_handle->has_main_window()) {
    native.link->dismiss_confirm_sheet(token);
  }
}

void clear_clipboard_if_due(Native& native, bool force) {
  if (!native.clipboard_lease) return;
  if (!force && native.clock->wall_now() < native.clipboard_lease->deadline) return;
  // From here on there is exactly one attempt.
  ClipboardLease lease = *std::exchange(native.clipboard_lease, std::nullopt);
  if (!native.app_handle) return;  // no window system yet: nothing was copied through it

  auto read = native.app_handle->read_clipboard_text();
  if (std::holds_alternative<ClipboardNoText>(read)) return;
  if (std::holds_alternative<ClipboardUnavailable>(read)) {
    native.app_handle->emit("clipboard-warning", "\"" + std::string(clipboard_warning_text) + "\"");
    return;
  }
  const auto& text = std::get<core::SecretText>(read);
  std::array<unsigned char, 32> digest{};
  crypto_hash_sha256(digest.data(), text.bytes().data(), text.size());
  // The clipboard text's SHA-256 is compared with the lease's digest in constant time, then the
  // local digest is wiped.
  bool ours = sodium_memcmp(digest.data(), lease.digest.data(), digest.size()) == 0;
  sodium_memzero(digest.data(), digest.size());
  // Something the user copied since is left alone.
  if (ours) native.app_handle->clear_clipboard();
}

std::expected<void, std::string> copy_secret(Native& native, const core::SecretText& text) {
  if (!native.app_handle) return std::unexpected(std::string(clipboard_unavailable_text));
  switch (native.app_handle->write_clipboard_secret(text)) {
    case ClipboardWrite::written:
      break;
    case ClipboardWrite::unavailable:
      return std::unexpected(std::string(clipboard_unavailable_text));
    case ClipboardWrite::refused:
      return std::unexpected(std::string(clipboard_refused_text));
  }
  // The lease is set only after a successful write, so a refused or unavailable clipboard leaves
  // any earlier lease untouched.
  native.clipboard_lease = ClipboardLease::make(text.view(), clipboard_lifetime, *native.clock);
  return {};
}

std::optional<MenuAction> menu_action_for(std::string_view id) {
  if (id == "vault-lock") return MenuAction::lock;
  if (id == "browser-cancel") return MenuAction::cancel;
  return std::nullopt;
}

void run_menu_action(SharedNative& shared, const AppHandle& app, MenuAction action) {
  auto guard = shared.lock();
  if (!guard) return;
  Native& native = **guard;
  // Cancel only sweeps pending requests; lock also locks the vault and the account and emits an
  // event to the page.
  if (action == MenuAction::cancel) return lock_sweep(native);
  lock_everything(native);
  if (app) app->emit("vault-manual-locked", "null");
}

void lock_everything(Native& native) {
  lock_sweep(native);
  if (native.engine) native.engine->lock();
  if (native.account) clear_account_session(*native.account);
  clear_clipboard_if_due(native, true);
}

}  // namespace desktop
