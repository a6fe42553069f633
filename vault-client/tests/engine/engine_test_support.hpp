// Temporary folders and small file helpers for the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace engine_test {

namespace fs = std::filesystem;

// A private temporary folder removed at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quillet-engine-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Restore rights a test took away so the folder can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

// Copies a vault folder with its modes (a fresh vault for each case without
// deriving keys again).
inline fs::path copy_folder(const fs::path& from, const fs::path& into_parent) {
  const fs::path to = into_parent / from.filename();
  fs::copy(from, to, fs::copy_options::recursive);
  ::chmod(to.c_str(), 0700);
  for (const auto& e : fs::directory_iterator(to)) ::chmod(e.path().c_str(), 0600);
  return to;
}

inline constexpr const char* kEnvelope =
    R"({"format":2,"nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","ciphertext":"c2VjcmV0"})";

}  // namespace engine_test
