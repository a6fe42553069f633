// The transfer command and the local master-password change at the vault's
// item limit (1,000 items), with every dialog answered at once by the
// in-memory window system. None of the transfer operations derives a key;
// the password change's preparation derives three, measured beside three
// bare derivations, and its confirmation none.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../desktop/tests/core/doubles.hpp"
#include "desktop/deep_links.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/engine_vault.hpp"
#include "fake_clock.hpp"
#include "thousand_items.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_client/password_change.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::kPassword;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One vault of 1,000 items in the program's state, its backup and its
// Bitwarden export, and the bytes of its items.json while it was still empty,
// so that an import or a restore of 1,000 can start again from nothing.
struct Fixture {
  testing_support::FakeClock clock;
  std::shared_ptr<desktop_test::RecordingShell> shell =
      std::make_shared<desktop_test::RecordingShell>();
  desktop::Runtime runtime{2};
  desktop::CommandContext context;
  desktop::Dispatcher dispatcher{desktop::command_table()};
  std::unique_ptr<bench_support::ThousandItems> vault;
  fs::path backup, exported, out;
  std::string empty_items;

  Fixture() {
    desktop::Native native(clock);
    native.engine = desktop::make_engine_vault(clock);
    client::Engine& engine = *desktop::local_engine(native);
    vault = std::make_unique<bench_support::ThousandItems>(engine);
    out = vault->parent / "out";
    fs::create_directory(out);
    backup = vault->parent / "backup.json";
    exported = vault->parent / "export.json";
    if (!engine.backup(backup) || !engine.export_bitwarden(exported)) std::abort();
    // The same vault without items.
    auto disk = record::read<core::Disk>(read_bytes(vault->folder / "items.json"));
    if (!disk) std::abort();
    disk->items.clear();
    empty_items = std::string(record::write(*disk).view());
    native.app_handle = shell;
    context.native = std::make_shared<desktop::SharedNative>(std::move(native));
    context.deep_links = std::make_shared<desktop::SharedDeepLinks>();
    context.window = shell;
    context.runtime = &runtime;
  }
  client::Engine& engine() { return *desktop::local_engine(**context.native->lock()); }

  // The vault empty again and unlocked (a derivation: call with the timer paused).
  void empty() {
    write_bytes(vault->folder / "items.json", empty_items);
    if (!engine().unlock(core::SecretText(kPassword))) std::abort();
  }

  std::size_t transfer(std::string_view operation) {
    auto args = record::parse(R"({"operation":")" + std::string(operation) + "\"}");
    std::promise<desktop::Answer> promise;
    auto answer = promise.get_future();
    dispatcher.dispatch("transfer", std::make_shared<record::Value>(std::move(*args)), context,
                        [&promise](desktop::Answer a) { promise.set_value(std::move(a)); });
    auto reply = answer.get();
    if (!reply) {
      std::fprintf(stderr, "%s\n", reply.error().c_str());
      return 0;
    }
    return std::stoul(std::string(reply->view()));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A new file each time (the engine never writes over one), removed untimed.
void write_operation(benchmark::State& state, std::string_view operation) {
  Fixture& f = fixture();
  int n = 0;
  for (auto _ : state) {
    const fs::path file = f.out / (std::to_string(++n) + ".json");
    if (operation == "export") f.shell->queue_alert(true);
    f.shell->queue_path(file);
    if (f.transfer(operation) != 1000) state.SkipWithError("transfer failed");
    state.PauseTiming();
    fs::remove(file);
    f.shell->dialogs.clear();
    state.ResumeTiming();
  }
}

void BM_TransferBackup1000(benchmark::State& state) {
  write_operation(state, "backup");
}
BENCHMARK(BM_TransferBackup1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransferExport1000(benchmark::State& state) {
  write_operation(state, "export");
}
BENCHMARK(BM_TransferExport1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Into the empty vault: 1,000 logins read, sealed and written, or a restore
// prepared (read, authenticated, decrypted), confirmed and written.
void read_operation(benchmark::State& state, std::string_view operation) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.empty();
    f.shell->dialogs.clear();
    f.shell->queue_path(operation == "import" ? f.exported : f.backup);
    if (operation == "restore") f.shell->queue_alert(true);
    state.ResumeTiming();
    if (f.transfer(operation) != 1000) state.SkipWithError("transfer failed");
  }
  // The next benchmarks find the vault full again (after the timed loop).
  f.empty();
  if (!f.engine().import_bitwarden(f.exported)) std::abort();
}

void BM_TransferImportBitwarden1000(benchmark::State& state) {
  read_operation(state, "import");
}
BENCHMARK(BM_TransferImportBitwarden1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransferRestore1000(benchmark::State& state) {
  read_operation(state, "restore");
}
BENCHMARK(BM_TransferRestore1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer of the password change's preparation: three bare derivations.
void BM_DeriveThreeTimes(benchmark::State& state) {
  const std::string device = read_bytes(fixture().vault->folder / "device.json");
  const core::SecretText password(kPassword);
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto vault = core::UnlockedVault::unlock(password.bytes(), device);
      if (!vault) state.SkipWithError("unlock failed");
      benchmark::DoNotOptimize(vault);
    }
  }
}
BENCHMARK(BM_DeriveThreeTimes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PasswordChangePrepare1000(benchmark::State& state) {
  client::Engine& engine = fixture().engine();
  const core::SecretText current(kPassword), next("a brand new passphrase");
  for (auto _ : state) {
    auto plan = engine.prepare_password_change(current, next, next);
    if (!plan) state.SkipWithError(plan.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PasswordChangePrepare1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The confirmation alone: the new device file saved and checked, device.json
// replaced and read back. The password goes back and forth between two.
void BM_PasswordChangeConfirm1000(benchmark::State& state) {
  Fixture& f = fixture();
  client::Engine& engine = f.engine();
  const core::SecretText passwords[2] = {core::SecretText(kPassword),
                                         core::SecretText("a brand new passphrase")};
  int current = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.out);
    fs::create_directory(f.out);
    if (!engine.unlock(passwords[current])) std::abort();
    auto plan = engine.prepare_password_change(passwords[current], passwords[1 - current],
                                               passwords[1 - current]);
    if (!plan) std::abort();
    state.ResumeTiming();
    auto done = engine.change_password(std::move(*plan), f.out);
    if (!done || !done->replacement_confirmed) {
      std::fprintf(stderr, "%s\n", done ? "unconfirmed" : done.error().c_str());
      std::abort();
    }
    current = 1 - current;
  }
  // Back to the first password for the next run (after the timed loop).
  if (current == 1) {
    if (!engine.unlock(passwords[1])) std::abort();
    auto plan = engine.prepare_password_change(passwords[1], passwords[0], passwords[0]);
    if (!plan || !engine.change_password(std::move(*plan), f.out)) std::abort();
  }
  if (!engine.unlock(passwords[0])) std::abort();
}
BENCHMARK(BM_PasswordChangeConfirm1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
