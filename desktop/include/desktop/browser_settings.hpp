// Fill-confirmation settings: how often the confirmation sheet is shown,
// globally and per site, and whether the link services wait for a manual
// start. Loaded once at start from browser-settings.json in the data
// directory, changed by the page's two settings commands.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vault_client/link_reply_records.hpp"

namespace browser_settings {

struct BrowserSettings {
  std::optional<std::filesystem::path> path;  // none without a data directory
  FillLevel fill_level = FillLevel::balanced;
  bool manual_start = false;
  std::map<std::string, FillLevel> per_origin;  // ordered by the origin's bytes
};

// Confirmation modes: 0 every time, 1 unless the site was confirmed since the
// unlock, 2 never.
struct LevelModes {
  FillLevel level;
  int list_mode;
  int act_mode;
};

inline constexpr std::string_view file_name = "browser-settings.json";
inline constexpr std::string_view invalid_level_text = "填充确认等级无效。";
inline constexpr std::string_view save_failed_text = "浏览器设置无法保存。";

std::optional<FillLevel> parse_level(std::string_view word);
std::string_view level_word(FillLevel level);

// Never fails: the defaults stand in for a missing directory and for a file
// that is missing, unsafe or unusable.
BrowserSettings load(const std::optional<std::filesystem::path>& data_dir);
// Replaces the file through a temporary file and a rename.
std::expected<void, std::string> save(const BrowserSettings& settings);
// {"fill_level":…,"manual_start":…,"per_origin":{…}} as compact JSON text.
std::string view(const BrowserSettings& settings);
LevelModes level_for(const BrowserSettings& settings, std::string_view origin);

}  // namespace browser_settings

namespace desktop {
using browser_settings::BrowserSettings;
}
