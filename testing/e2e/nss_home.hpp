// A home of its own for a program that reads its home from the password
// database (the browser host, the desktop program's link): a temporary home
// that nss_wrapper's password database and HOME both name for the test's own
// user, so the program never sees the real home. Link the target
// quillet_nss_home, which knows where nss_wrapper lives.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "home.hpp"
#include "process.hpp"

namespace e2e {

class NssHome {
 public:
  NssHome() {
    const auto database = home_.path() / ".nss";
    std::filesystem::create_directory(database);
    const auto uid = std::to_string(::geteuid());
    const auto gid = std::to_string(::getegid());
    std::ofstream(database / "passwd")
        << "quillet-test:x:" << uid << ':' << gid << ":Quillet test:" << home_.path().string()
        << ":/bin/false\n";
    std::ofstream(database / "group") << "quillet-test:x:" << gid << ":\n";
    std::filesystem::permissions(home_.path(), std::filesystem::perms::owner_all);
  }

  // The nss_wrapper library, or empty when it is not installed.
  static std::string_view wrapper_library() { return QUILLET_NSS_WRAPPER_LIBRARY; }
  static bool available() {
    return !wrapper_library().empty() && std::filesystem::exists(wrapper_library());
  }

  bool ok() const { return home_.ok(); }
  const std::filesystem::path& home() const { return home_.path(); }

  // Makes the missing folders between this home and `folder` (which stays
  // to be made), each private to the user as the desktop program makes them.
  void make_parents_of(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder.parent_path());
    for (auto p = folder.parent_path(); p != home() && p.has_relative_path(); p = p.parent_path())
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // The temporary home's environment with the password database answered
  // from here and HOME set to `home_variable` (this home when empty).
  Environment environment(const std::filesystem::path& home_variable = {}) const {
    const auto database = home_.path() / ".nss";
    Environment env = home_.environment();
    // A sanitized program tolerates the preloaded library ahead of its runtime.
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
    env.set("LD_PRELOAD", std::string(wrapper_library()))
        .set("NSS_WRAPPER_PASSWD", (database / "passwd").string())
        .set("NSS_WRAPPER_GROUP", (database / "group").string())
        // libc loaded with RTLD_DEEPBIND cannot run under the sanitizers (the
        // desktop program's toolkit reaches that path).
        .set("NSS_WRAPPER_DISABLE_DEEPBIND", "1")
        .set("ASAN_OPTIONS", asan);
    if (!home_variable.empty()) env.set("HOME", home_variable.string());
    return env;
  }

 private:
  TempHome home_;
};

}  // namespace e2e
