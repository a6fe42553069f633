// A temporary home for one program under test, and the environment it runs
// in: that home (and its XDG folders) and never the real one, a fixed locale
// so the toolkit's own texts are known, the file chooser portal in place of
// GTK's own dialogs, and the accessibility bridge on.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "process.hpp"

namespace e2e {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    for (const char* dir : {".local/share/applications", ".config", ".cache", ".local/state"}) {
      std::filesystem::create_directories(path_ / dir);
    }
  }
  ~TempHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  Environment environment() const {
    return Environment()
        .set("HOME", path_.string())
        .set("XDG_DATA_HOME", (path_ / ".local/share").string())
        .set("XDG_CONFIG_HOME", (path_ / ".config").string())
        .set("XDG_CACHE_HOME", (path_ / ".cache").string())
        .set("XDG_STATE_HOME", (path_ / ".local/state").string())
        .set("LANG", "C.UTF-8")
        .set("LC_ALL", "C.UTF-8")
        .unset("LANGUAGE")
        .set("GTK_USE_PORTAL", "1")
        .unset("NO_AT_BRIDGE");
  }

 private:
  std::filesystem::path path_;
};

}  // namespace e2e
