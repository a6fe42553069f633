// Browser requests answered from a local vault at its item limit (1,000
// items), client and endpoint over a real link.sock: a fill's round trip
// (frame in, prepare, confirm, credentials out; two snapshots, each checking
// items.json and device.json) and a candidates query (every item opened).
// The client runs on the benchmark's thread, the endpoint on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "link_client.hpp"
#include "local_vault_channel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Fixture = testing_support::LocalVaultChannel;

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
