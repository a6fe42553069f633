// A fill round trip through the real host process: a fill query framed on
// its standard input, the desktop side's answer, the credentials frame read
// from its standard output. The desktop side is a 1,000-item local vault
// behind the link endpoint with its fill plans (confirmed at once), or, for
// the host's own share, a double that answers at once; beside them the
// double's exchange straight over the socket, without the host.
// Per-iteration times give p50 and p99 counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "link_client.hpp"
#include "link_desktop.hpp"
#include "local_vault_channel.hpp"
#include "native_messaging.hpp"
#include "nss_home.hpp"
#include "percentiles.hpp"
#include "temp_dir.hpp"
#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_stdio.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kRequest = "22222222-2222-4222-8222-222222222222";
const std::string kItem = "33333333-3333-4333-8333-333333333333";
const std::string kDocument = "11111111-1111-4111-8111-111111111111";
const std::string kTop = "https://example.com";

const std::string kFill = R"({"operation":"fill","format":2,"id":")" + kItem +
                          R"(","revision":5,"target":{"format":1,"tab_id":7,"frame_id":0,)"
                          R"("document_id":")" +
                          kDocument + R"(","request_id":")" + kRequest + R"(","top_origin":")" +
                          kTop + R"(","frame_origin":")" + kTop + R"(","action_origin":")" + kTop +
                          R"("}})";
const std::string kCredentials =
    R"({"status":"credentials","format":2,"request_id":")" + kRequest +
    R"(","credentials":{"id":")" + kItem + R"(","revision":5,"origin":")" + kTop +
    R"(","username":"ann@example.com","password":"correct-horse-battery",)"
    R"("document_id":")" +
    kDocument + R"("}})";

// A home with the desktop side's channel where the host looks for it.
struct Channel {
  e2e::NssHome home;
  fs::path directory = native_transport::unix_transport::installed_directory(home.home());
  Channel() { home.make_parents_of(directory); }
};

// Frames `request` to the host serving `channel` and times each reply,
// which must be credentials.
void through_host(benchmark::State& state, const Channel& channel, const std::string& request) {
  testing_support::Pipe in, out, err;
  e2e::ChildProcess host(
      QUILLET_HOST_PROGRAM, {std::string(native_transport::stdio::allowed_origin())},
      {in.read_end(), out.write_end(), err.write_end()}, channel.home.environment());
  in.close_read();
  out.close_write();
  err.close_write();
  const std::string frame = testing_support::frame_of(request);

  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    testing_support::write_bytes(in.write_end(), frame);
    const auto reply = testing_support::read_frame_body(out.read_end());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!reply || !reply->starts_with(R"({"status":"credentials")")) {
      state.SkipWithError("the host did not pass the credentials on");
      break;
    }
    samples.push_back(took.count());
  }
  in.close_write();
  host.wait();
  bench::report_percentiles(state, samples);
}

void BM_FillThroughHost1000(benchmark::State& state) {
  if (!e2e::NssHome::available()) {
    state.SkipWithError("libnss-wrapper is not installed");
    return;
  }
  Channel channel;
  testing_support::LocalVaultChannel vault(channel.directory);
  through_host(state, channel, vault.fill_request);
}
BENCHMARK(BM_FillThroughHost1000)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_FillThroughHostInstantDesktop(benchmark::State& state) {
  if (!e2e::NssHome::available()) {
    state.SkipWithError("libnss-wrapper is not installed");
    return;
  }
  Channel channel;
  testing_support::LinkDesktop desktop(channel.directory);
  desktop.serve([](const auto&) { return kCredentials; }, 1 << 30);
  through_host(state, channel, kFill);
}
BENCHMARK(BM_FillThroughHostInstantDesktop)->Unit(benchmark::kMillisecond)->Iterations(2000);

// The same exchange as a client of the socket itself: what the host adds is
// the difference.
void BM_FillStraightToChannel(benchmark::State& state) {
  testing_support::TempDir temp;
  const fs::path directory = temp.path() / "browser";
  testing_support::LinkDesktop desktop(directory);
  desktop.serve([](const auto&) { return kCredentials; }, 1 << 30);

  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto socket = testing_support::connect_link(desktop.socket_path());
    testing_support::send_request(socket.get(), kFill);
    const auto reply = testing_support::read_reply(socket.get());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!reply || *reply != kCredentials) {
      state.SkipWithError("the channel did not answer");
      break;
    }
    samples.push_back(took.count());
  }
  bench::report_percentiles(state, samples);
}
BENCHMARK(BM_FillStraightToChannel)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace
