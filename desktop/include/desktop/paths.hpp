// Where the desktop program keeps its files: always below HOME (never from
// XDG variables), so the desktop program and the browser host agree.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace desktop {

inline constexpr std::string_view bundle_identifier = "com.orvane.passwordmanager";
inline constexpr std::string_view product_name = "Quillet";
inline constexpr std::string_view product_version = "0.2.2";

// ~/.local/share/com.orvane.passwordmanager; absent without a usable HOME.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace desktop
