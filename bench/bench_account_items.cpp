// The account item commands through the dispatcher, against the account
// service double on loopback, with 1,000 personal items: saving an edit (seal,
// one sync round, the journal written and flushed).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "account_bench_fixture.hpp"
#include "desktop/account_state.hpp"
#include "desktop/dispatch.hpp"
#include "temp_dir.hpp"

namespace {

// The account, signed in and synchronised in a program state with a data
// directory.
struct SignedInProgram {
  testing_doubles::AccountServiceDouble service;
  testing_support::TempDir dir;
  std::shared_ptr<desktop::SharedNative> native;
  desktop::Dispatcher dispatcher{desktop::command_table()};
  std::vector<std::string> ids;
  bool ok = false;

  explicit SignedInProgram(int count) {
    auto seeded = bench_support::register_with_items(service, count);
    if (!seeded || !seeded->made.session.sync()) return;
    ids = std::move(seeded->ids);
    desktop::Native state(platform::system_clock());
    auto account = std::make_unique<desktop::AccountState>();
    account->set_data_dir(dir.path());
    account->install_session(std::move(seeded->made.session));
    account->record_activity(platform::system_clock());
    state.account = std::move(account);
    native = std::make_shared<desktop::SharedNative>(std::move(state));
    ok = true;
  }

  // One page call, answered before this returns (no runtime).
  desktop::Answer call(std::string_view name, const std::string& args_json) {
    desktop::Answer answer = std::unexpected(std::string("unanswered"));
    auto args = record::parse(args_json);
    if (!args) return answer;
    dispatcher.dispatch(name, std::make_shared<record::Value>(std::move(*args)),
                        {native, nullptr, nullptr, nullptr},
                        [&](desktop::Answer a) { answer = std::move(a); });
    return answer;
  }
};

void BM_AccountSaveEdit1000(benchmark::State& state) {
  SignedInProgram program(1'000);
  if (!program.ok) return state.SkipWithError("fixture");
  int round = 0;
  for (auto _ : state) {
    const std::string& id = program.ids[static_cast<std::size_t>(round) % program.ids.size()];
    auto saved =
        program.call("account_save", R"({"id":")" + id + R"(","record":)" +
                                         bench_support::account_record_text(1'000 + round++) + "}");
    if (!saved) return state.SkipWithError(saved.error().c_str());
  }
}
BENCHMARK(BM_AccountSaveEdit1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
