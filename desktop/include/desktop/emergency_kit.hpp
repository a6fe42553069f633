// The emergency kit: a short text with the account's e-mail and Secret Key,
// made at registration and saved where the user chooses.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vault_core/secret.hpp"

namespace desktop {

inline constexpr std::string_view kit_save_failed_text = "应急包保存失败，请检查位置与权限。";

// The eight lines of the kit, each ending in a line feed; the e-mail exactly
// as typed.
core::SecretText emergency_kit_text(std::string_view email, std::string_view secret_key);

// Writes the kit to `path` through a new private temporary file beside it,
// flushed and renamed over the path, then the folder flushed: the path ends
// with the whole kit, mode 0600, or keeps what it held.
std::expected<void, std::string> write_emergency_kit(const std::filesystem::path& path,
                                                     std::string_view kit);

}  // namespace desktop
