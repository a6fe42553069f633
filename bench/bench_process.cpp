// Whole-process figures: each run starts quillet_probe for one task and waits
// for it to exit, so process start, the loader, first-use page faults and
// freeing at exit all count, as they do for a user. The tasks alternate in
// one loop, so a busy machine slows them alike; the counters are medians (ms)
// of each, the probe's peak resident size (MiB), and the ratios the goals are
// stated in:
//   open_to_bare      select + unlock + list 1,000 items / one bare crypto_pwhash
//   derive_to_bare    one root-key derivation / one bare crypto_pwhash
//   open_beyond_derive_ms  what opening costs beyond the derivation
// The 1,000-item vault and the 10,000-entry KeePass XML file are generated in
// a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "import_fixtures.hpp"
#include "percentiles.hpp"
#include "thousand_items.hpp"

extern char** environ;

namespace {

struct Run {
  double ms = 0;
  double peak_rss_mib = 0;
  bool ok = false;
};

// Starts the probe, waits for it and reads its report from a pipe.
Run run_probe(std::vector<std::string> args) {
  args.insert(args.begin(), QUILLET_PROBE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int status = 0;
  if (spawned && ::waitpid(pid, &status, 0) == pid) {
    run.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char report[64] = {};
    const ssize_t n = ::read(out[0], report, sizeof report - 1);
    long count = 0, kib = 0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && n > 0 &&
             std::sscanf(report, "%ld %ld", &count, &kib) == 2;
    run.peak_rss_mib = static_cast<double>(kib) / 1024.0;
  }
  ::close(out[0]);
  return run;
}

struct Inputs {
  testing_support::FakeClock clock;
  client::Engine engine{clock};
  bench_support::ThousandItems vault{engine};
  std::string keepass_file;
  Inputs() : keepass_file((vault.parent / "export.xml").string()) {
    const std::string xml = bench_fixtures::keepass_xml(10000);
    FILE* f = std::fopen(keepass_file.c_str(), "wb");
    if (f == nullptr || std::fwrite(xml.data(), 1, xml.size(), f) != xml.size()) std::abort();
    std::fclose(f);
  }
};

void BM_WholeProcess(benchmark::State& state) {
  static Inputs inputs;
  const std::vector<std::pair<const char*, std::vector<std::string>>> tasks = {
      {"bare", {"bare-derive"}},
      {"derive", {"derive"}},
      {"open", {"open", inputs.vault.folder.string()}},
      {"import", {"import", inputs.keepass_file}},
  };
  std::vector<std::vector<double>> ms(tasks.size()), rss(tasks.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const Run run = run_probe(tasks[i].second);
      if (!run.ok) {
        state.SkipWithError(tasks[i].first);
        return;
      }
      ms[i].push_back(run.ms);
      rss[i].push_back(run.peak_rss_mib);
    }
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    state.counters[std::string(tasks[i].first) + "_ms"] = bench::median(ms[i]);
    state.counters[std::string(tasks[i].first) + "_rss_mib"] = bench::median(rss[i]);
  }
  state.counters["open_to_bare"] = bench::median(ms[2]) / bench::median(ms[0]);
  state.counters["derive_to_bare"] = bench::median(ms[1]) / bench::median(ms[0]);
  state.counters["open_beyond_derive_ms"] = bench::median(ms[2]) - bench::median(ms[1]);
}
BENCHMARK(BM_WholeProcess)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
