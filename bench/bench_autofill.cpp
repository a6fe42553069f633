// Opening the AutoFill window to its rows: the channel status and the
// candidate list, each over a connection of its own.
//   BM_OpenToRows: the client's own share, against a desktop side (the real
//     link endpoint) that answers at once from prepared replies.
//   BM_WindowToRows: the model's load, from its start to the rows on its
//     context, through the desktop program's own AutoFill channel service
//     in front of an unlocked 1,000-item local vault at "convenient" (10
//     rows); the goal is under 20 ms.
// Per-iteration times give p50 and p99 counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "autofill/autofill_model.hpp"
#include "autofill/link_client.hpp"
#include "desktop_channel.hpp"
#include "link_desktop.hpp"
#include "local_vault_channel.hpp"
#include "percentiles.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kOrigin = "https://example.com";

// The reply to a status or a candidates query, with `rows` rows.
std::string answer(const testing_support::LinkDesktop::Request& request, int rows) {
  const auto& query = request.query();
  const std::string id = query.target.request_id;
  if (query.operation_name() == "channel_status") {
    return R"({"format":7,"policy":"convenient","request_id":")" + id +
           R"(","state":"unlocked","status":"channel_status"})";
  }
  std::string body = R"({"candidates":[)";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) body += ',';
    char item[37];
    std::snprintf(item, sizeof item, "00000000-0000-4000-8000-%012d", i);
    body += R"({"id":")" + std::string(item) + R"(","origin":")" + kOrigin +
            R"(","revision":1,"title":"Example )" + std::to_string(i) + R"(","username":"user)" +
            std::to_string(i) + R"(@example.com"})";
  }
  return body + R"(],"format":1,"request_id":")" + id + R"(","status":"candidates"})";
}

void BM_OpenToRows(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  testing_support::TempDir home;
  const auto directory = home.path() / "autofill";
  testing_support::LinkDesktop desktop(directory);
  desktop.serve([rows](const auto& request) { return answer(request, rows); }, 1 << 30);
  autofill::LinkSettings settings;
  settings.socket_path = directory / "link.sock";

  std::vector<double> samples_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto status = autofill::linkChannelStatus(settings);
    auto list = autofill::linkCandidates(settings, kOrigin, autofill::CandidateList::passwords);
    samples_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!status.unlocked || !list || static_cast<int>(list->size()) != rows) {
      state.SkipWithError("the exchange failed");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  bench::report_percentiles(state, samples_ms);
}
BENCHMARK(BM_OpenToRows)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(500);

// Sleeps that never end: the model does not poll here.
class NoSleeper final : public autofill::Sleeper {
 public:
  void sleep(std::chrono::milliseconds, std::function<void()>) override {}
};

void BM_WindowToRows(benchmark::State& state) {
  std::vector<core::Record> records;
  for (int i = 0; i < 1000; ++i) {
    records.push_back(testing_support::local_vault_channel_detail::record(i));
  }
  bench_support::DesktopChannel desktop("autofill", records,
                                        browser_settings::FillLevel::convenient);
  autofill::LinkSettings settings;
  settings.socket_path = desktop.channel / "link.sock";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!autofill::linkChannelStatus(settings).unlocked) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the channel service did not come up");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  GMainContext* context = g_main_context_new();
  {
    autofill::AutoFillModel model(context, autofill::client_link(settings),
                                  std::make_shared<NoSleeper>());
    std::vector<double> samples_ms;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      model.reset();
      model.origin = testing_support::kPageOrigin;
      model.load();
      while (model.phase != autofill::AutoFillModel::Phase::rows &&
             model.phase != autofill::AutoFillModel::Phase::locked) {
        g_main_context_iteration(context, TRUE);
      }
      samples_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (model.rows.size() != 10 || model.message) {
        state.SkipWithError("the rows did not come");
        break;
      }
    }
    bench::report_percentiles(state, samples_ms);
  }
  g_main_context_unref(context);
}
BENCHMARK(BM_WindowToRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace
