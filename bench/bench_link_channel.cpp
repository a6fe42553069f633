// The desktop's browser channel in its rounds over a real link.sock while a
// local vault is unlocked: 1,000 clients connect at once, each sends
// channel_status, and every one must be answered (none refused or reset).
// The time is from the first connection to the last reply; the goal is well
// under 1 s, beside the AutoFill client's 3 s limit.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/browser_link.hpp"
#include "desktop/engine_vault.hpp"
#include "link_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int clients = 1000;
constexpr const char* status_json =
    R"({"operation":"channel_status","format":7,"request_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"})";

struct Channel {
  fs::path root;
  desktop::NativeHandle native;
  std::shared_ptr<desktop::BrowserLink> link;
  desktop::StopToken stop;
  std::thread service;

  Channel() {
    // A thousand open clients and the service's own descriptors.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
      files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    desktop::Native state(platform::system_clock());
    state.engine = desktop::make_engine_vault(platform::system_clock());
    client::Engine* engine = state.engine->full_engine();
    core::SecretText password("correct horse battery staple");
    if (!engine->create(root, password, password)) std::abort();
    link = std::make_shared<desktop::BrowserLink>(desktop::LinkPlaces{
        [this]() -> std::expected<fs::path, std::string> { return root / "browser"; },
        [this]() -> std::expected<fs::path, std::string> { return root / "autofill"; },
        []() -> std::optional<fs::path> { return std::nullopt; },
    });
    state.link = link;
    state.supervisor_stop = stop;
    native = std::make_shared<desktop::SharedNative>(std::move(state));
    service = std::thread([this] {
      link->serve_link_channel(
          "浏览器插件",
          [this]() -> std::expected<fs::path, std::string> { return root / "browser"; }, nullptr,
          native, stop);
    });
    while (!fs::exists(root / "browser" / "link.sock")) std::this_thread::sleep_for(1ms);
  }
  ~Channel() {
    stop.cancel();
    service.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ThousandClientsAtOnce(benchmark::State& state) {
  Channel channel;
  const fs::path socket = channel.root / "browser" / "link.sock";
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
