// Bridge to the browser-settings.json record of the client library.
// TEMPORARY until vault-client's app_records publishes `SettingsFile`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

struct SettingsFileRecord {
  std::uint32_t version = 1;
  std::string fill_level;
  bool manual_start = false;
  std::map<std::string, std::string> per_origin;
};

std::optional<SettingsFileRecord> read_settings_file(std::string_view json);
std::string write_settings_file(const SettingsFileRecord& file);

}  // namespace desktop
