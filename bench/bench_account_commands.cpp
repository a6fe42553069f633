// The account commands that the page waits for, through the dispatcher on
// the account double over loopback with 1,000 personal items: the sign-in
// (three key derivations, the SRP exchange, identity, the journal's replay,
// the first sync and the status) beside its three derivations alone, the
// status that the page polls every 15 s (every item decrypted), saving an
// edit, the first use of a shared vault of 1,000 items, and an import of
// 10,000 KeePass XML entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../desktop/tests/core/doubles.hpp"
#include "account_fixture.hpp"
#include "desktop/account_road.hpp"
#include "desktop/dispatch.hpp"
#include "fake_clock.hpp"
#include "import_fixtures.hpp"
#include "temp_dir.hpp"
#include "vault_core/account.hpp"
#include "vault_core/labels.hpp"

namespace {

using bench_support::kEmail;
using bench_support::kPassword;

// The program's state with the account layer, its data directory holding
// the fixture's journal, and the double as the configured origin.
struct Fixture {
  bench_support::AccountFixture account;
  testing_support::FakeClock clock;
  desktop::CommandContext context;
  desktop::Dispatcher dispatcher{desktop::command_table()};
  std::string secret_key;
  // Answers the dialogs of the transfer.
  std::shared_ptr<desktop_test::RecordingShell> shell =
      std::make_shared<desktop_test::RecordingShell>();

  explicit Fixture(int items = 1'000) : account(items) {
    context.window = shell;
    ::setenv("PM_ACCOUNT_ORIGIN", account.service.origin().c_str(), 1);
    desktop::Native native(clock);
    auto state = std::make_unique<desktop::AccountState>();
    state->set_data_dir(account.dir.path());
    native.account = std::move(state);
    context.native = std::make_shared<desktop::SharedNative>(std::move(native));
    secret_key = std::string(account::SecretKey::display(account.secret_key.span()).view());
  }

  // One page call, answered on this thread.
  desktop::Answer call(std::string_view name, const nlohmann::json& args) {
    auto parsed = record::parse(args.dump());
    if (!parsed) std::abort();
    std::promise<desktop::Answer> promise;
    auto answer = promise.get_future();
    dispatcher.dispatch(name, std::make_shared<record::Value>(std::move(*parsed)), context,
                        [&promise](desktop::Answer a) { promise.set_value(std::move(a)); });
    return answer.get();
  }
  desktop::Answer sign_in() {
    return call("account_login",
                {{"email", kEmail}, {"master", kPassword}, {"secretKey", secret_key}});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AccountLoginCommand1000(benchmark::State& state) {
  auto& f = fixture();
  if (!f.account.ok) return state.SkipWithError("fixture");
  for (auto _ : state) {
    auto answer = f.sign_in();
    if (!answer) return state.SkipWithError(answer.error().c_str());
    if (nlohmann::json::parse(answer->view())["items"] != 1'000) {
      return state.SkipWithError("items");
    }
  }
}
BENCHMARK(BM_AccountLoginCommand1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sign-in's own derivations: the login key, then the vault and
// identity-wrap keys.
void BM_SignInDerivations(benchmark::State& state) {
  const auto& f = fixture();
  if (!f.account.ok) return state.SkipWithError("fixture");
  const auto salt = f.account.secrets->salt();
  for (auto _ : state) {
    for (auto label : {core::labels::kAccountLogin, core::labels::kAccountVault,
                       core::labels::kAccountIdentity}) {
      auto key = account::derive_account_key(label, bench_support::bytes_of(kPassword),
                                             f.account.secret_key.span(), salt);
      if (!key) return state.SkipWithError("derive");
      benchmark::DoNotOptimize(key);
    }
  }
}
BENCHMARK(BM_SignInDerivations)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AccountStatus1000(benchmark::State& state) {
  auto& f = fixture();
  if (!f.account.ok || !f.sign_in()) return state.SkipWithError("sign-in");
  for (auto _ : state) {
    auto answer = f.call("account_status", nlohmann::json::object());
    if (!answer || nlohmann::json::parse(answer->view())["items"] != 1'000) {
      return state.SkipWithError("status");
    }
  }
}
BENCHMARK(BM_AccountStatus1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Saving an edit of one of the 1,000 items: the record sealed, one sync
// round, the journal written and flushed.
void BM_AccountSaveEdit1000(benchmark::State& state) {
  auto& f = fixture();
  if (!f.account.ok || !f.sign_in()) return state.SkipWithError("sign-in");
  auto listed = f.call("account_items", nlohmann::json::object());
  if (!listed) return state.SkipWithError(listed.error().c_str());
  std::vector<std::string> ids;
  for (const auto& item : nlohmann::json::parse(listed->view())) ids.push_back(item["id"]);
  if (ids.size() != 1'000) return state.SkipWithError("items");
  std::size_t round = 0;
  for (auto _ : state) {
    const auto record =
        nlohmann::json::parse(bench_support::account_record_text(static_cast<int>(1'000 + round)));
    auto saved = f.call("account_save", {{"id", ids[round++ % ids.size()]}, {"record", record}});
    if (!saved) return state.SkipWithError(saved.error().c_str());
  }
}
BENCHMARK(BM_AccountSaveEdit1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first use of a shared vault of 1,000 items as the window makes it:
// the vault list, the unwrap, the first pull and the item list. Each run
// finds the vault out of the table, as after a new sign-in.
void BM_SharedVaultFirstUse1000(benchmark::State& state) {
  auto& f = fixture();
  if (!f.account.ok || !f.sign_in()) return state.SkipWithError("sign-in");
  auto created = f.call("account_vault_create", {{"name", "Family"}});
  if (!created) return state.SkipWithError(created.error().c_str());
  const std::string vault_id = nlohmann::json::parse(created->view())["vault_id"];
  auto& state_lock = *f.context.native;
  {
    auto guard = state_lock.lock();
    auto& vaults = desktop::account_state(**guard)->shared_vaults;
    bench_support::seed_account_items(f.account.service, vault_id, vaults.at(vault_id).key, 1'000);
  }
  for (auto _ : state) {
    state.PauseTiming();
    desktop::account_state(**state_lock.lock())->shared_vaults.clear();
    state.ResumeTiming();
    auto listed = f.call("account_shared_items", {{"vaultId", vault_id}});
    if (!listed) return state.SkipWithError(listed.error().c_str());
    if (nlohmann::json::parse(listed->view()).size() != 1'000) return state.SkipWithError("items");
  }
}
BENCHMARK(BM_SharedVaultFirstUse1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// account_transfer importing 10,000 KeePass XML entries into an empty
// personal vault: read, confirmed, then one sync round (a pull and a push)
// per item, and the journal.
void BM_AccountImportKeePass10000(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "export.xml";
  std::ofstream(file, std::ios::binary) << bench_fixtures::keepass_xml(10'000);
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f(0);
    if (!f.account.ok || !f.sign_in()) return state.SkipWithError("sign-in");
    f.shell->queue_path(file);
    f.shell->queue_alert(true);
    state.ResumeTiming();
    auto imported = f.call("account_transfer", {{"operation", "import"}});
    if (!imported) return state.SkipWithError(imported.error().c_str());
    const auto result = nlohmann::json::parse(imported->view());
    if (result["count"] != 10'000 || !result["failed"].empty()) return state.SkipWithError("count");
    state.PauseTiming();
    // The sizes the bare exchanges below copy: the push bodies sent, and the
    // pull replies (each the change pushed before, or none).
    std::size_t pushed = 0, pushes = 0;
    for (const auto& r : f.account.service.log()) {
      if (r.path == "sync/push") pushed += r.body.size(), ++pushes;
    }
    state.counters["push_body_bytes"] = pushes ? static_cast<double>(pushed / pushes) : 0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AccountImportKeePass10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
