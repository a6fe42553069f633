// Browser requests answered from a local vault at its item limit (1,000
// items), client and endpoint over a real link.sock: a fill's round trip
// (frame in, prepare, confirm, credentials out; two snapshots, each checking
// items.json and device.json) and a candidates query (every item opened).
// The client runs on the benchmark's thread, the endpoint on its own.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "link_client.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_fill.hpp"
#include "vault_client/local_vault_records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native_transport::fill::PendingBrowser;
using native_transport::unix_transport::Deadline;
using native_transport::unix_transport::LocalEndpoint;

constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kOrigin = "https://shop.example.com";

// Every 100th item is a login of the benchmark's page: 10 candidates.
core::Record record(int i) {
  core::Record r;
  r.kind = core::SecretText("login");
  r.title = core::SecretText("Site " + std::to_string(i));
  r.url =
      core::SecretText(i % 100 == 0 ? std::string(kOrigin) + "/login"
                                    : "https://site" + std::to_string(i) + ".example.com/login");
  r.username = core::SecretText("user" + std::to_string(i) + "@example.com");
  r.secret = core::SecretText("correct-horse-" + std::to_string(i * 7919));
  r.notes = core::SecretText("Recovery codes and other notes for item " + std::to_string(i));
  return r;
}

nlohmann::json target() {
  return {{"format", 1},
          {"tab_id", 7},
          {"frame_id", 0},
          {"document_id", "6f1c1a9e-2f3b-4d5c-8e7f-0a1b2c3d4e5f"},
          {"request_id", "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"},
          {"top_origin", kOrigin},
          {"frame_origin", kOrigin},
          {"action_origin", kOrigin}};
}

// A vault of 1,000 items and an endpoint that answers every request at once
// (the user's decision takes no time), on a thread of its own.
struct Fixture {
  fs::path parent;
  client::Engine engine;
  std::optional<LocalEndpoint> endpoint;
  std::string fill_request;
  std::string candidates_request;
  std::atomic<bool> stop{false};
  std::thread server;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    parent = tmpl;
    const core::SecretText password(kPassword);
    if (!engine.create(parent, password, password)) std::abort();
    std::vector<core::Record> records;
    for (int i = 0; i < 1000; ++i) records.push_back(record(i));
    if (!engine.append_records(records)) std::abort();
    auto listed = engine.list("Site 500", "");
    if (!listed || listed->size() != 1) std::abort();

    fill_request = nlohmann::json{
        {"operation", "fill"},
        {"format", 2},
        {"target", target()},
        {"id", (*listed)[0].id},
        {"revision",
         1}}.dump();
    candidates_request =
        nlohmann::json{{"operation", "candidates"}, {"format", 1}, {"target", target()}}.dump();

    auto bound = LocalEndpoint::bind(parent / "browser");
    if (!bound) std::abort();
    endpoint.emplace(std::move(*bound));
    server = std::thread([this] { serve(); });
  }
  ~Fixture() {
    stop = true;
    server.join();
    endpoint.reset();
    fs::remove_all(parent);
  }

  void serve() {
    while (!stop) {
      pollfd p{endpoint->listener(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      auto request = endpoint->accept_ready(Deadline::after(platform::system_clock(), 5s));
      if (!request) continue;
      auto pending = PendingBrowser::prepare(std::move(*request), engine);
      if (!pending) continue;
      const auto plan_target = pending->target();
      (void)std::move(*pending).confirm(engine, plan_target);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One request from connect to the last byte of the reply.
double round_trip_ms(const fs::path& socket, const std::string& request) {
  const auto start = std::chrono::steady_clock::now();
  platform::Fd fd = testing_support::connect_link(socket);
  if (!fd.valid() || !testing_support::send_request(fd.get(), request)) return -1;
  auto reply = testing_support::read_reply(fd.get());
  if (!reply || reply->find("\"status\":\"denied\"") != std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void run(benchmark::State& state, const std::string& request) {
  Fixture& f = fixture();
  std::vector<double> times;
  for (auto _ : state) {
    const double ms = round_trip_ms(f.endpoint->socket_path(), request);
    if (ms < 0) {
      state.SkipWithError("the request was not answered");
      return;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void BM_FillRoundTrip1000(benchmark::State& state) {
  run(state, fixture().fill_request);
}
BENCHMARK(BM_FillRoundTrip1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Candidates1000(benchmark::State& state) {
  run(state, fixture().candidates_request);
}
BENCHMARK(BM_Candidates1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
