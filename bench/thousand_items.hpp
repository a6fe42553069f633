// A local vault at its item limit (1,000 items) in a new temporary folder,
// for the benchmarks that measure work on a full vault.
#pragma once

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace bench_support {

inline constexpr const char* kPassword = "correct horse battery staple";

// The i-th item: every field filled, distinct titles, urls and usernames.
inline core::Record record(int i) {
  core::Record r;
  r.title = core::SecretText("Site " + std::to_string(i));
  r.url = core::SecretText("https://site" + std::to_string(i) + ".example.com/login");
  r.username = core::SecretText("user" + std::to_string(i) + "@example.com");
  r.secret = core::SecretText("correct-horse-" + std::to_string(i * 7919));
  r.notes = core::SecretText("Recovery codes and other notes for item " + std::to_string(i));
  return r;
}

// Creates the vault with `engine` (left selected and unlocked) and removes
// its folder again when dropped.
struct ThousandItems {
  std::filesystem::path parent;
  std::filesystem::path folder;

  explicit ThousandItems(client::Engine& engine) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    parent = tmpl;
    const core::SecretText password(kPassword);
    if (!engine.create(parent, password, password)) std::abort();
    folder = *engine.folder();
    std::vector<core::Record> records;
    for (int i = 0; i < 1000; ++i) records.push_back(record(i));
    if (!engine.append_records(records)) std::abort();
  }
  ~ThousandItems() { std::filesystem::remove_all(parent); }
  ThousandItems(const ThousandItems&) = delete;
  ThousandItems& operator=(const ThousandItems&) = delete;
};

// The timed loop of one bare key derivation: opening the vault's device file
// with its password, the peer of every unlock.
inline void derive_once(benchmark::State& state, const std::filesystem::path& folder) {
  std::ifstream in(folder / "device.json");
  std::stringstream device;
  device << in.rdbuf();
  const core::SecretText password(kPassword);
  for (auto _ : state) {
    auto vault = core::UnlockedVault::unlock(password.bytes(), device.str());
    if (!vault) state.SkipWithError("unlock failed");
    benchmark::DoNotOptimize(vault);
  }
}

}  // namespace bench_support
