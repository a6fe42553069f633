// Temporary folders and small file helpers for the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fake_clock.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"

namespace engine_test {

namespace fs = std::filesystem;

// A private temporary folder removed at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string tmpl = (base / "quillet-engine-XXXXXX").string();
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

inline constexpr const char* kPassword = "correct horse battery staple";

inline core::SecretText secret(std::string_view text) {
  return core::SecretText(text);
}

inline core::Record make_record(std::string_view title, std::string_view kind = "login",
                                std::string_view url = "", std::string_view username = "",
                                std::string_view secret_text = "s3cret",
                                std::string_view notes = "") {
  core::Record r;
  r.kind = core::SecretText(kind);
  r.title = core::SecretText(title);
  r.url = core::SecretText(url);
  r.username = core::SecretText(username);
  r.secret = core::SecretText(secret_text);
  r.notes = core::SecretText(notes);
  return r;
}

// One vault made per test program (one key derivation) holding three items;
// tests copy its folder.
struct TemplateVault {
  TempDir parent;
  fs::path folder;
};

inline const TemplateVault& template_vault() {
  static const std::unique_ptr<TemplateVault> made = [] {
    auto t = std::make_unique<TemplateVault>();
    client::Engine engine;
    auto created = engine.create(t->parent.path(), secret(kPassword), secret(kPassword));
    if (!created) {
      ADD_FAILURE() << created.error();
      std::abort();
    }
    t->folder = *engine.folder();
    for (const char* title : {"beta", "Alpha", "gamma"}) {
      if (!engine.save(std::nullopt, 0, make_record(title))) std::abort();
    }
    return t;
  }();
  return *made;
}

// A copy of the template vault in its own folder, selected and unlocked by an
// engine on the given clock (one key derivation).
struct OpenVault {
  explicit OpenVault(const fs::path& base) : dir(base) {}
  TempDir dir;
  fs::path folder;
  std::unique_ptr<client::Engine> engine;
};

inline std::unique_ptr<OpenVault> open_copy(const platform::Clock& clock,
                                            const fs::path& base = fs::temp_directory_path()) {
  auto v = std::make_unique<OpenVault>(base);
  v->folder = copy_folder(template_vault().folder, v->dir.path());
  v->engine = std::make_unique<client::Engine>(clock);
  auto selected = v->engine->select(v->folder);
  EXPECT_TRUE(selected) << selected.error();
  auto unlocked = v->engine->unlock(secret(kPassword));
  EXPECT_TRUE(unlocked) << unlocked.error();
  return v;
}

inline client::Disk read_disk(const fs::path& folder) {
  auto disk = client::read_items(folder);
  EXPECT_TRUE(disk) << disk.error();
  return disk ? std::move(*disk) : client::Disk{};
}

}  // namespace engine_test
