#include "desktop/browser_settings.hpp"

#include <nlohmann/json.hpp>

#include "private_files.hpp"
#include "vault_client/desktop_files.hpp"
#include "vault_client/platform_file.hpp"

namespace browser_settings {

namespace {

// A settings file is a handful of short entries; anything larger is not ours.
constexpr std::size_t max_file_bytes = 1 << 20;

}  // namespace

std::optional<FillLevel> parse_level(std::string_view word) {
  if (word == "strict") return FillLevel::strict;
  if (word == "balanced") return FillLevel::balanced;
  if (word == "convenient") return FillLevel::convenient;
  return std::nullopt;
}

std::string_view level_word(FillLevel level) {
  switch (level) {
    case FillLevel::strict:
      return "strict";
    case FillLevel::balanced:
      return "balanced";
    case FillLevel::convenient:
      return "convenient";
  }
  return "balanced";
}

BrowserSettings load(const std::optional<std::filesystem::path>& data_dir) {
  BrowserSettings settings;
  if (!data_dir) return settings;
  settings.path = *data_dir / std::string(file_name);
  // The file decides when the user is asked before credentials leave, so it
  // is read only when it is a private regular file of this user.
  auto fd = platform::open_existing(*settings.path, true);
  if (!fd) return settings;
  auto bytes = platform::read_bounded(fd->get(), max_file_bytes);
  if (!bytes) return settings;
  auto file = record::read<SettingsFile>(bytes->span());
  if (!file || file->version != 1) return settings;
  auto level = parse_level(file->fill_level);
  if (!level) return settings;
  settings.fill_level = *level;
  settings.manual_start = file->manual_start;
  for (const auto& [origin, word] : file->per_origin) {
    if (auto entry = parse_level(word)) settings.per_origin.emplace(origin, *entry);
  }
  return settings;
}

std::expected<void, std::string> save(const BrowserSettings& settings) {
  if (!settings.path) return {};
  SettingsFile file;
  file.version = 1;
  file.fill_level = std::string(level_word(settings.fill_level));
  file.manual_start = settings.manual_start;
  for (const auto& [origin, level] : settings.per_origin) {
    file.per_origin.emplace(origin, std::string(level_word(level)));
  }
  core::SecretText text = record::write(file);
  auto dir = settings.path->parent_path();
  // Replaced through a temporary file: a crash never leaves a half-written
  // file that would silently fall back to the defaults.
  if (!desktop::ensure_private_directory(dir) ||
      desktop::replace_private_file(dir, settings.path->filename().string(), text.bytes()) !=
          desktop::ReplaceOutcome::written) {
    return std::unexpected(std::string(save_failed_text));
  }
  return {};
}

std::string view(const BrowserSettings& settings) {
  // Built by hand to keep the member order fixed.
  nlohmann::json per_origin = nlohmann::json::object();
  for (const auto& [origin, level] : settings.per_origin) per_origin[origin] = level_word(level);
  return "{\"fill_level\":" + nlohmann::json(level_word(settings.fill_level)).dump() +
         ",\"manual_start\":" + (settings.manual_start ? "true" : "false") +
         ",\"per_origin\":" + per_origin.dump() + "}";
}

LevelModes level_for(const BrowserSettings& settings, std::string_view origin) {
  FillLevel level = settings.fill_level;
  if (auto it = settings.per_origin.find(std::string(origin)); it != settings.per_origin.end()) {
    level = it->second;
  }
  switch (level) {
    case FillLevel::strict:
      return {level, 0, 0};
    case FillLevel::balanced:
      return {level, 2, 1};
    case FillLevel::convenient:
      return {level, 2, 2};
  }
  return {level, 2, 1};
}

}  // namespace browser_settings
