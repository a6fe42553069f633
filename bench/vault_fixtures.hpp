// A local vault at its item limit (1,000 items) for the benchmarks, made in a
// fresh temporary folder and removed with the fixture.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"

namespace bench_fixtures {

// One password for the whole fixture, passed twice to create below.
inline constexpr const char* kVaultPassword = "correct horse battery staple";

// Distinct titles, urls and usernames come from i itself, the secret from i*7919 (item 3 gets
// "correct-horse-23757"), so no two items share a field.
inline core::Record local_record(int i) {
  core::Record r;
  r.title = core::SecretText("Site " + std::to_string(i));
  r.url = core::SecretText("https://site" + std::to_string(i) + ".example.com/login");
  r.username = core::SecretText("user" + std::to_string(i) + "@example.com");
  r.secret = core::SecretText("correct-horse-" + std::to_string(i * 7919));
  r.notes = core::SecretText("Recovery codes and other notes for item " + std::to_string(i));
  return r;
}

// Builds the full vault once at construction and deletes its whole temporary parent at
// destruction; copying is deleted so only one object removes that folder.
struct LocalVault1000 {
  std::filesystem::path parent;
  std::filesystem::path folder;
  // Declared before engine, so it is built before the engine it is handed to and destroyed after
  // it.
  testing_support::FakeClock clock;
  std::unique_ptr<client::Engine> engine;  // left unlocked

  LocalVault1000() {
    namespace fs = std::filesystem;
    // mkdtemp rewrites the trailing XXXXXX in place, hence a mutable string; any failure aborts,
    // as no benchmark can run without the vault.
    std::string tmpl = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    parent = tmpl;
    engine = std::make_unique<client::Engine>(clock);
    const core::SecretText password(kVaultPassword);
    if (!engine->create(parent, password, password)) std::abort();
    // The vault folder is read back from the engine after create instead of being built from
    // parent.
    folder = *engine->folder();
    std::vector<core::Record> records;
    for (int i = 0; i < 1000; ++i) records.push_back(local_record(i));
    if (!engine->append_records(records)) std::abort();
  }
  // remove_all takes parent and everything in it.
  ~LocalVault1000() { std::filesystem::remove_all(parent); }
  LocalVault1000(const LocalVault1000&) = delete;
  LocalVault1000& operator=(const LocalVault1000&) = delete;
};

}  // namespace bench_fixtures
