// The local vault engine at its item limit (1,000 items): unlock beside one
// bare key derivation, saving and deleting one item (each a locked, checked,
// flushed commit of the whole items.json), and a listing with a search term.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "thousand_items.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace {

namespace fs = std::filesystem;

using bench_support::kPassword;
using bench_support::record;

// One vault of 1,000 items, made once for the whole program.
struct Fixture {
  testing_support::FakeClock clock;
  std::unique_ptr<client::Engine> engine = std::make_unique<client::Engine>(clock);
  bench_support::ThousandItems vault{*engine};
  const fs::path& folder = vault.folder;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DeriveOnce(benchmark::State& state) {
  bench_support::derive_once(state, fixture().folder);
}
BENCHMARK(BM_DeriveOnce)->Unit(benchmark::kMillisecond);

void BM_SelectAndUnlock1000(benchmark::State& state) {
  Fixture& f = fixture();
  const core::SecretText password(kPassword);
  client::Engine engine(f.clock);
  for (auto _ : state) {
    if (!engine.select(f.folder)) state.SkipWithError("select failed");
    auto status = engine.unlock(password);
    if (!status || status->count != 1000) state.SkipWithError("unlock failed");
  }
}
BENCHMARK(BM_SelectAndUnlock1000)->Unit(benchmark::kMillisecond);

// What unlock does besides the derivation: read and parse items.json, open
// every item, take the digest.
void BM_UnlockWork1000(benchmark::State& state) {
  Fixture& f = fixture();
  std::ifstream in(f.folder / "device.json");
  std::stringstream device;
  device << in.rdbuf();
  const core::SecretText password(kPassword);
  auto vault = core::UnlockedVault::unlock(password.bytes(), device.str());
  if (!vault) {
    state.SkipWithError("unlock failed");
    return;
  }
  for (auto _ : state) {
    auto disk = client::read_items(f.folder);
    if (!disk) state.SkipWithError("read failed");
    auto records = client::Engine::item_index(*vault, disk->items);
    if (!records || records->size() != 1000) state.SkipWithError("index failed");
    auto digest = client::expected_items_digest(*disk);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_UnlockWork1000)->Unit(benchmark::kMillisecond);

void BM_SaveOneOf1000(benchmark::State& state) {
  Fixture& f = fixture();
  client::Engine& engine = *f.engine;
  auto rows = engine.list("site 500", "");
  if (!rows || rows->empty()) {
    state.SkipWithError(rows ? "no item" : rows.error().c_str());
    return;
  }
  const std::string id = (*rows)[0].id;
  std::uint64_t revision = (*rows)[0].revision;
  int n = 0;
  for (auto _ : state) {
    core::Record changed = record(500);  // same title, new secret
    changed.secret = core::SecretText("rotated-" + std::to_string(++n));
    auto saved = engine.save(id, revision, changed);
    if (!saved) state.SkipWithError(saved.error().c_str());
    ++revision;
  }
}
BENCHMARK(BM_SaveOneOf1000)->Unit(benchmark::kMillisecond);

void BM_DeleteOneOf1000(benchmark::State& state) {
  Fixture& f = fixture();
  client::Engine& engine = *f.engine;
  // Each timed delete starts from 1,000 items: one is taken out first and a
  // fresh one put in before every round, outside the timing.
  auto first = engine.list("site 1", "");
  if (!first || first->empty() || !engine.delete_item(first->front().id, first->front().revision)) {
    state.SkipWithError("set-up failed");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto victim = engine.save(std::nullopt, 0, record(9000 + ++n));
    if (!victim || engine.status().count != 1000) {
      state.SkipWithError("set-up failed");
      break;
    }
    state.ResumeTiming();
    auto deleted = engine.delete_item(*victim, 1);
    if (!deleted) state.SkipWithError(deleted.error().c_str());
  }
  if (!engine.save(std::nullopt, 0, record(1))) state.SkipWithError("restore failed");
}
BENCHMARK(BM_DeleteOneOf1000)->Unit(benchmark::kMillisecond);

void BM_ListWithSearch1000(benchmark::State& state) {
  Fixture& f = fixture();
  client::Engine& engine = *f.engine;
  for (auto _ : state) {
    auto rows = engine.list("SITE1", "");  // matches 111 items by title, url and username
    if (!rows || rows->empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListWithSearch1000)->Unit(benchmark::kMillisecond);

}  // namespace
