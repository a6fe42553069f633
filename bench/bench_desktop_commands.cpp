// What the page waits for beyond the engine at the vault's item limit (1,000
// items): listing through the dispatcher (argument reading, the job with its
// state lock and idle rule, the JSON reply) beside the engine's listing
// alone, and the unlock command beside one bare key derivation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "desktop/deep_links.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/engine_vault.hpp"
#include "fake_clock.hpp"
#include "thousand_items.hpp"
#include "vault_client/page_results_local.hpp"

namespace {

using bench_support::kPassword;

// One unlocked vault of 1,000 items in the program's state, made once.
struct Fixture {
  testing_support::FakeClock clock;
  desktop::Runtime runtime{2};
  desktop::CommandContext context;
  desktop::Dispatcher dispatcher{desktop::command_table()};

  std::unique_ptr<bench_support::ThousandItems> vault;

  Fixture() {
    desktop::Native native(clock);
    native.engine = desktop::make_engine_vault(clock);
    vault = std::make_unique<bench_support::ThousandItems>(*desktop::local_engine(native));
    context.native = std::make_shared<desktop::SharedNative>(std::move(native));
    context.deep_links = std::make_shared<desktop::SharedDeepLinks>();
    context.runtime = &runtime;
  }

  // One page call, awaited as the page awaits it: on the runtime's threads,
  // or on the calling thread (no hand-over between threads).
  desktop::Answer call(std::string_view name, std::string_view args_json, bool on_runtime) {
    auto args = record::parse(args_json);
    if (!args) std::abort();
    std::promise<desktop::Answer> promise;
    auto answer = promise.get_future();
    desktop::CommandContext here = context;
    if (!on_runtime) here.runtime = nullptr;
    dispatcher.dispatch(name, std::make_shared<record::Value>(std::move(*args)), here,
                        [&promise](desktop::Answer a) { promise.set_value(std::move(a)); });
    return answer.get();
  }
  client::Engine& engine() { return *desktop::local_engine(**context.native->lock()); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EngineList1000(benchmark::State& state) {
  Fixture& f = fixture();
  client::Engine& engine = f.engine();  // the state's lock is not held: one thread only
  for (auto _ : state) {
    auto rows = engine.list("", "");
    if (!rows || rows->size() != 1000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_EngineList1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineListOnAnotherThread(benchmark::State& state) {
  Fixture& f = fixture();
  client::Engine& engine = f.engine();
  for (auto _ : state) {
    std::promise<bool> done;
    f.runtime.spawn([&] { done.set_value(engine.list("", "").has_value()); });
    benchmark::DoNotOptimize(done.get_future().get());
  }
}
BENCHMARK(BM_EngineListOnAnotherThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reply's JSON alone.
void BM_WriteSummaries1000(benchmark::State& state) {
  Fixture& f = fixture();
  auto rows = f.engine().list("", "");
  if (!rows) std::abort();
  for (auto _ : state) {
    auto text = record::write(*rows);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteSummaries1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 1: on the runtime's threads as in the program; 0: on this thread.
void BM_ListEntriesCommand1000(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto answer = f.call("list_entries", R"({"query":"","kind":""})", state.range(0) != 0);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ListEntriesCommand1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeriveOnce(benchmark::State& state) {
  bench_support::derive_once(state, fixture().vault->folder);
}
BENCHMARK(BM_DeriveOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's unlock alone: the derivation and opening every item.
void BM_EngineUnlock1000(benchmark::State& state) {
  Fixture& f = fixture();
  client::Engine& engine = f.engine();
  const core::SecretText password(kPassword);
  for (auto _ : state) {
    auto status = engine.unlock(password);
    if (!status || status->count != 1000) state.SkipWithError("unlock failed");
  }
}
BENCHMARK(BM_EngineUnlock1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 1: on the runtime's threads as in the program; 0: on this thread.
void BM_UnlockCommand1000(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string args = std::string(R"({"master":")") + kPassword + "\"}";
  for (auto _ : state) {
    auto answer = f.call("unlock", args, state.range(0) != 0);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_UnlockCommand1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
