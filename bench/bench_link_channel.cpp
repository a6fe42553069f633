// The desktop's browser channel in its rounds over a real link.sock while a
// local vault is unlocked: 1,000 clients connect at once, each sends
// channel_status, and every one must be answered (none refused or reset).
// The time is from the first connection to the last reply; the goal is well
// under 1 s, beside the AutoFill client's 3 s limit.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_channel.hpp"
#include "link_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int clients = 1000;
constexpr const char* status_json =
    R"({"operation":"channel_status","format":7,"request_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"})";

// A thousand open clients and the service's own descriptors.
void allow_many_descriptors() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

void BM_ThousandClientsAtOnce(benchmark::State& state) {
  allow_many_descriptors();
  bench_support::DesktopChannel channel("browser", {}, browser_settings::FillLevel::balanced);
  const fs::path socket = channel.channel / "link.sock";
  double slowest = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    std::vector<platform::Fd> connections;
    connections.reserve(clients);
    for (int i = 0; i < clients; ++i) {
      connections.push_back(testing_support::connect_link(socket));
      if (!connections.back().valid() ||
          !testing_support::send_request(connections.back().get(), status_json)) {
        state.SkipWithError("a client was refused");
        return;
      }
    }
    for (auto& connection : connections) {
      auto reply = testing_support::read_reply(connection.get());
      if (!reply || reply->find("\"unlocked\"") == std::string::npos) {
        state.SkipWithError("a client was not answered");
        return;
      }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    slowest = std::max(slowest, took.count());
  }
  state.counters["clients"] = clients;
  state.counters["slowest_s"] = slowest;
}
BENCHMARK(BM_ThousandClientsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
