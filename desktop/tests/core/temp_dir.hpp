// A private temporary directory, removed with everything in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace desktop_test {

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700, which
  // is why the pattern is held in a mutable string.
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillet-desktop-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  {
    // The inner scope closes the stream, which flushes the bytes, before chmod sets the exact mode
    // whatever the umask is; an existing file is truncated.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reports a symbolic link's own mode rather than its target's, and the mask keeps the
// permission, setuid, setgid and sticky bits.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace desktop_test
