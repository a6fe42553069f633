// The account commands that the page waits for, through the dispatcher on
// the account double over loopback with 1,000 personal items: the sign-in
// (three key derivations, the SRP exchange, identity, the journal's replay,
// the first sync and the status) beside its three derivations alone, the
// status that the page polls every 15 s (every item decrypted), saving an
// edit, the first use of a shared vault of 1,000 items, and an import of
// 10,000 KeePass XML entries beside the bare loopback exchanges it makes.
//
// The import and its floor run best together, with repetitions (from the
// release build folder):
//   bench/quillet_bench_account_commands --benchmark_repetitions=5
//   --benchmark_filter='SharedVault|Import|Bare'
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../desktop/tests/core/doubles.hpp"
#include "account_fixture.hpp"
#include "desktop/account_road.hpp"
#include "desktop/dispatch.hpp"
#include "fake_clock.hpp"
#include "import_fixtures.hpp"
#include "temp_dir.hpp"
#include "vault_client/account_client.hpp"
#include "vault_client/http_exchange.hpp"
#include "vault_core/account.hpp"
#include "vault_core/labels.hpp"
#include "waiting.hpp"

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
    // Reading the reply back is the page's work, not the command's.
    state.PauseTiming();
    const bool all = nlohmann::json::parse(listed->view()).size() == 1'000;
    state.ResumeTiming();
    if (!all) return state.SkipWithError("items");
  }
}
BENCHMARK(BM_SharedVaultFirstUse1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One exchange of the import as the double saw it, with the reply it sent:
// what the bare exchanges below replay.
struct WireExchange {
  std::string method;  // "GET" or "POST"
  std::string target;  // "/api/...", query included
  std::string token;   // the bearer token sent
  std::string body;    // empty for a GET
  std::string reply;
};

// The double's answers to an import into an empty personal vault, rebuilt
// byte for byte: a pull that finds nothing new (a snapshot of nothing from
// cursor 0), and a push applied as the next change number.
std::string pull_reply(std::string_view target) {
  const std::size_t since = target.find("since=");
  const std::string cursor(target.substr(since + 6, target.find('&', since) - since - 6));
  if (cursor == "0") return R"({"head":0,"items":[],"mode":"snapshot"})";
  return nlohmann::json{
      {"changes", nlohmann::json::array()}, {"head", std::stoll(cursor)}, {"mode", "changes"}}
      .dump();
}
std::string push_reply(const std::string& body, std::int64_t seq) {
  nlohmann::json results = nlohmann::json::array();
  const auto sent = nlohmann::json::parse(body);
  for (const auto& change : sent["changes"]) {
    results.push_back({{"id", change["id"]}, {"revision", 1}, {"seq", seq}, {"status", "applied"}});
  }
  return nlohmann::json{{"results", results}}.dump();
}

// What the last import sent; the bare exchanges run an import of their own
// (untimed) when they run alone.
std::vector<WireExchange>& import_wire() {
  static std::vector<WireExchange> wire;
  return wire;
}

void keep_import_wire(const std::vector<testing_doubles::LoggedRequest>& log) {
  auto& wire = import_wire();
  wire.clear();
  std::int64_t seq = 0;
  for (const auto& r : log) {
    const std::string bearer = r.header("Authorization").value_or("");
    WireExchange exchange{r.method, r.target, bearer.substr(bearer.find(' ') + 1), r.body, {}};
    if (r.path == "sync/changes") {
      exchange.reply = pull_reply(r.target);
    } else if (r.path == "sync/push") {
      exchange.reply = push_reply(r.body, ++seq);
    } else {
      continue;
    }
    wire.push_back(std::move(exchange));
  }
}

std::string write_import_file(const testing_support::TempDir& dir) {
  const auto file = dir.path() / "export.xml";
  std::ofstream(file, std::ios::binary) << bench_fixtures::keepass_xml(10'000);
  return file;
}

double cpu_ms(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Where the CPU of the exchanges went: the calling thread is the client's
// side (our work and libcurl's), the rest of the process the server's (the
// double, or the bare responder).
struct CpuSplit {
  double client_ms = 0;
  double server_ms = 0;

  template <class Work>
  auto measure(Work&& work) {
    const double thread_before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    const double process_before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    auto result = work();
    const double client = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread_before;
    client_ms += client;
    server_ms += cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process_before - client;
    return result;
  }
  void report(benchmark::State& state) const {
    state.counters["client_cpu_ms"] =
        benchmark::Counter(client_ms, benchmark::Counter::kAvgIterations);
    state.counters["server_cpu_ms"] =
        benchmark::Counter(server_ms, benchmark::Counter::kAvgIterations);
  }
};

// One import of the file through the command into a fresh account's empty
// personal vault; its exchanges are kept for the bare replay.
std::optional<std::string> import_once(benchmark::State* state, const std::string& file,
                                       CpuSplit* cpu = nullptr) {
  if (state) state->PauseTiming();
  Fixture f(0);
  if (!f.account.ok || !f.sign_in()) return "sign-in";
  f.shell->queue_path(file);
  f.shell->queue_alert(true);
  const std::size_t before = f.account.service.log().size();
  if (state) state->ResumeTiming();
  const auto run = [&] { return f.call("account_transfer", {{"operation", "import"}}); };
  auto imported = cpu ? cpu->measure(run) : run();
  if (state) state->PauseTiming();
  if (!imported) return imported.error();
  const auto result = nlohmann::json::parse(imported->view());
  if (result["count"] != 10'000 || !result["failed"].empty()) return "count";
  auto log = f.account.service.log();
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
  keep_import_wire(log);
  // One pull and one push per item, and nothing else: what the bare
  // exchanges rebuild the replies of.
  if (import_wire().size() != log.size() || log.size() != 20'000) return "exchanges";
  if (state) state->ResumeTiming();
  return std::nullopt;
}

// account_transfer importing 10,000 KeePass XML entries into an empty
// personal vault: read, confirmed, then one sync round (a pull and a push)
// per item, and the journal.
void BM_AccountImportKeePass10000(benchmark::State& state) {
  testing_support::TempDir dir;
  const std::string file = write_import_file(dir);
  CpuSplit cpu;
  for (auto _ : state) {
    if (auto failed = import_once(&state, file, &cpu)) return state.SkipWithError(failed->c_str());
  }
  state.counters["exchanges"] = static_cast<double>(import_wire().size());
  cpu.report(state);
}
BENCHMARK(BM_AccountImportKeePass10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(1);

// Answers the replayed requests in order with the replies the double sent,
// and nothing else: no routing, checks, state or log. Like the double it
// closes each connection after one exchange: cpp-httplib writes a reply's
// head and body apart, so on a reused connection Nagle's algorithm holds the
// body back until the client's delayed acknowledgement, some 40 ms an
// exchange (what made a first version of this benchmark seem to hang).
class BareResponder {
 public:
  explicit BareResponder(const std::vector<WireExchange>& wire) : wire_(wire) {
    const auto answer = [this](const httplib::Request&, httplib::Response& response) {
      const std::size_t i = next_.fetch_add(1);
      response.set_content(i < wire_.size() ? wire_[i].reply : std::string(), "application/json");
    };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    server_.set_keep_alive_max_count(1);
    server_.set_payload_max_length(64 * 1024 * 1024);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ready_ = testing_support::wait_until([this] { return server_.is_running(); });
  }
  ~BareResponder() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return ready_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void rewind() { next_ = 0; }

 private:
  const std::vector<WireExchange>& wire_;
  std::atomic<std::size_t> next_{0};
  httplib::Server server_;
  int port_ = 0;
  bool ready_ = false;
  std::thread thread_;
};

// The floor of that import: the same exchanges, of the same request and
// reply bytes, one after another through the same transport (libcurl with
// its connection reuse), against a responder that does nothing else.
void BM_BareLoopbackExchanges10000(benchmark::State& state) {
  if (import_wire().empty()) {
    testing_support::TempDir dir;
    if (auto failed = import_once(nullptr, write_import_file(dir))) {
      return state.SkipWithError(failed->c_str());
    }
  }
  const auto& wire = import_wire();
  BareResponder responder(wire);
  if (!responder.ready()) return state.SkipWithError("responder");
  auto transport = http::Transport::create({.https_only = false,
                                            .connect_timeout = std::chrono::milliseconds(3000),
                                            .extra_ca_pem = {}});
  if (!transport) return state.SkipWithError("transport");
  // Prepared before the clock starts, as the import's own bodies are work
  // of the import.
  std::vector<std::pair<core::SecretText, core::SecretText>> texts;
  for (const auto& exchange : wire) texts.emplace_back(exchange.token, exchange.body);
  const std::string origin = responder.origin();
  CpuSplit cpu;
  for (auto _ : state) {
    responder.rewind();
    const bool all = cpu.measure([&] {
      for (std::size_t i = 0; i < wire.size(); ++i) {
        const bool get = wire[i].method == "GET";
        const auto reply =
            transport->exchange({.method = get ? http::Method::get : http::Method::post,
                                 .url = origin + wire[i].target,
                                 // Generous: only a stuck exchange reaches it.
                                 .timeout = std::chrono::milliseconds(20'000),
                                 .token = &texts[i].first,
                                 .json_body = get ? nullptr : &texts[i].second,
                                 .limit = account::sync_reply_limit,
                                 .bodies = http::BodiesRead::every_status});
        if (!reply.completed || reply.status != 200 || reply.body.size() != wire[i].reply.size()) {
          return false;
        }
      }
      return true;
    });
    if (!all) return state.SkipWithError("exchange");
  }
  state.counters["exchanges"] = static_cast<double>(wire.size());
  cpu.report(state);
}
BENCHMARK(BM_BareLoopbackExchanges10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(1);

}  // namespace
