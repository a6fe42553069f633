/*
 * Gives the app data folder under $HOME/.local/share, or none when HOME is unset or not absolute.
 */
#include "desktop/paths.hpp"

#include <cstdlib>

namespace desktop {

std::optional<std::filesystem::path> app_data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / std::string(bundle_identifier);
}

}  // namespace desktop
