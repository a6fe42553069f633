// A home of its own for a program under test: a temporary folder that both
// the password database (answered by nss_wrapper from files written here) and
// HOME name for the test's own user, so the program never sees the real home.
// Link the target quillet_nss_home, which knows where nss_wrapper lives.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace testing_support {

class NssHome {
 public:
  NssHome() : home_(root_.path() / "home") {
    std::filesystem::create_directory(home_);
    ::chmod(home_.c_str(), 0700);
    const auto uid = std::to_string(::geteuid());
    const auto gid = std::to_string(::getegid());
    std::ofstream(root_.path() / "passwd") << "quillet-test:x:" << uid << ':' << gid
                                           << ":Quillet test:" << home_.string() << ":/bin/false\n";
    std::ofstream(root_.path() / "group") << "quillet-test:x:" << gid << ":\n";
  }

  // The nss_wrapper library, or empty when it is not installed.
  static std::string_view wrapper_library() { return QUILLET_NSS_WRAPPER_LIBRARY; }
  static bool available() {
    return !wrapper_library().empty() && std::filesystem::exists(wrapper_library());
  }

  const std::filesystem::path& home() const { return home_; }

  // The test's environment with the password database redirected here and
  // HOME set to `home_variable` (this home when empty).
  std::vector<std::string> environment(const std::filesystem::path& home_variable = {}) const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("LD_PRELOAD=") ||
          entry.starts_with("NSS_WRAPPER_") || entry.starts_with("ASAN_OPTIONS="))
        continue;
      out.emplace_back(entry);
    }
    out.push_back("LD_PRELOAD=" + std::string(wrapper_library()));
    out.push_back("NSS_WRAPPER_PASSWD=" + (root_.path() / "passwd").string());
    out.push_back("NSS_WRAPPER_GROUP=" + (root_.path() / "group").string());
    out.push_back("HOME=" + (home_variable.empty() ? home_ : home_variable).string());
    // A sanitized program tolerates the preloaded library ahead of its runtime.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
    out.push_back(asan);
    return out;
  }

 private:
  TempDir root_;
  std::filesystem::path home_;
};

}  // namespace testing_support
