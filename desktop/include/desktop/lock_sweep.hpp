// What every way of locking shares: the lock sweep of the link services'
// holdings, the clipboard auto-clear, and the two menu actions.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/native.hpp"

namespace desktop {

inline constexpr std::string_view clipboard_warning_text =
    "剪贴板自动清理失败，请自行复制其他内容覆盖；没有自动重试。";
inline constexpr std::chrono::seconds clipboard_lifetime{30};

// Forgets the confirmed sites, takes and cancels the browser query's and the
// supervisor's stop tokens and dismisses their confirmation sheets. The caller
// holds the state lock.
void lock_sweep(Native& native);

// Cancels a token already taken out of its slot and, while the window exists,
// dismisses the confirmation sheet opened under it. The caller holds the lock.
void cancel_taken_token(Native& native, const StopToken& token);

// Clears the clipboard once the lease is due (or now, with force), and only if
// it still holds exactly the copied text. One attempt; an unreadable clipboard
// gives one "clipboard-warning".
void clear_clipboard_if_due(Native& native, bool force);

inline constexpr std::string_view clipboard_unavailable_text = "无法访问剪贴板。";
inline constexpr std::string_view clipboard_refused_text = "复制失败。";

// Puts a secret on the clipboard (concealed for clipboard managers) and keeps a
// 30-second lease on it, replacing any earlier one. Without a clipboard or
// when the write is refused, no lease is taken and the message says which.
std::expected<void, std::string> copy_secret(Native& native, const core::SecretText& text);

enum class MenuAction { lock, cancel };

// The menu item ids; other ids (the default menus) are not ours.
std::optional<MenuAction> menu_action_for(std::string_view id);

// The job of a menu action: "vault-lock" locks everything and emits
// "vault-manual-locked"; "browser-cancel" runs the sweep alone.
void run_menu_action(SharedNative& shared, const AppHandle& app, MenuAction action);

// Sweep, drop the vault and account sessions, clear the clipboard now if it
// still holds our copy: the menu's lock, the window's destruction and the
// start-up restore. The selection stays. The caller holds the lock.
void lock_everything(Native& native);

}  // namespace desktop
