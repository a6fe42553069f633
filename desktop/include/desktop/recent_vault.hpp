// The remembered local vault folder (recent-vault.json in the data
// directory): read once at the first start-up, written after a vault is
// opened or created, deleted when the vault is forgotten. A file that fails
// its checks is never repaired or overwritten.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/native.hpp"
#include "vault_client/platform_file.hpp"

namespace desktop {

inline constexpr std::string_view recent_file_name = "recent-vault.json";
inline constexpr std::size_t recent_max_bytes = 16384;

inline constexpr std::string_view recent_unreadable_text =
    "最近保险库设置无法读取或权限不符合要求。请通过「打开保险库」重新选择；没有自动重试。";
inline constexpr std::string_view recent_flush_text =
    "最近目录设置已变更，但持久化确认失败。请重启核对；没有自动重试。";
inline constexpr std::string_view recent_no_directory_text =
    "最近目录设置不可用。本次仍可手动打开保险库，但下次启动需重新选择。";
inline constexpr std::string_view recent_vault_gone_text =
    "上次的保险库无法打开，可能已移动、移除或权限有变化。请通过「打开保险库」重新选择；没有修改原目"
    "录。";
inline constexpr std::string_view recent_not_remembered_text =
    "保险库已打开，但最近目录未能确认保存。下次启动请手动选择；本次库操作仍可继续，没有自动重试。";

using RecentOutcome = std::expected<void, std::string>;

// true: a private directory; false: it does not exist; else the unreadable text.
std::expected<bool, std::string> check_recent_directory(const std::filesystem::path& dir);
bool is_absolute_without_parent(const std::filesystem::path& path);
// An open, checked recent-vault.json, none, or the unreadable text.
std::expected<std::optional<platform::Fd>, std::string> load_recent_vault(
    const std::filesystem::path& dir);
std::expected<std::optional<std::filesystem::path>, std::string> recent_vault_directory(
    const std::filesystem::path& dir);
RecentOutcome save_recent_vault(const std::filesystem::path& dir,
                                const std::filesystem::path& folder);
RecentOutcome delete_recent_vault(const std::filesystem::path& dir);

// The first start-up: ends every session, forgets the selection, then selects
// the remembered folder; the outcome is `startup_warning`. The caller holds
// the lock.
void restore_recent_vault(Native& native);
// After a vault was opened or created: remembers the selected folder. The
// warning for the reply, or none when it was stored.
std::optional<std::string> remember_recent_vault(Native& native);

}  // namespace desktop
