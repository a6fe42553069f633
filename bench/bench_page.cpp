// The window's page on a 1,000-item local vault, in the optimised program
// driven through WebKitWebDriver: the times are the page's own (manual
// timing), from the event the user caused to the first frame after the rows
// changed.
//   unlock: the unlock form's submit to all 1,000 rows drawn; the goal is
//           330 ms (one key derivation is about 220 ms of it).
//   search: the last keystroke in the search field to the matching rows
//           drawn, less the page's 180 ms search delay; the goal is 50 ms.
// It needs a display and a session bus, and WebKitWebDriver:
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
//       build/release/bench/quillet_bench_page
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/recent_vault.hpp"
#include "nss_home.hpp"
#include "percentiles.hpp"
#include "thousand_items.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

constexpr double search_delay_ms = 180;
// Two searches with different numbers of matches, so each one changes the list.
const char* const searches[] = {"Site 42", "Site 5"};

// Marks, in the page, the time of the last `event` on `target` and the time
// of the first frame after `#rows` holds `rows` rows; `window.benchMs` is
// the time between them once both are known, `window.benchDomMs` the part
// until the rows were in the document (the rest is style, layout and the
// frame).
constexpr const char* probe = R"JS(
  const [event, target, rows] = arguments;
  const list = document.getElementById('rows');
  const marks = (window.benchMarks = { start: null });
  window.benchMs = null;
  window.benchDomMs = null;
  // Listened to before the page's own handlers see the event.
  document.addEventListener(event, (e) => {
    if (e.target.id === target) marks.start = performance.now();
  }, true);
  const watch = new MutationObserver(() => {
    if (marks.start === null || list.querySelectorAll('.row').length !== rows) return;
    watch.disconnect();
    window.benchDomMs = performance.now() - marks.start;
    // The first frame with the rows: after the next animation frame is drawn.
    requestAnimationFrame(() => setTimeout(() => {
      window.benchMs = performance.now() - marks.start;
    }, 0));
  });
  watch.observe(list, { childList: true });
  return true;
)JS";

// The program in a home of its own, showing the lock screen of a 1,000-item
// vault that it remembers as its recent vault.
class PageUnderTest {
 public:
  PageUnderTest() : vault_(engine_) {
    for (const char* query : searches) {
      auto listed = engine_.list(query, "");
      matches_.push_back(listed ? static_cast<int>(listed->size()) : -1);
    }
    const fs::path data = nss_.home() / ".local/share/com.orvane.passwordmanager";
    nss_.make_parents_of(data);
    fs::create_directory(data);
    fs::permissions(data, fs::perms::owner_all);
    // The page is measured, not the browser link.
    const fs::path settings = data / "browser-settings.json";
    std::ofstream(settings)
        << R"({"version":1,"fill_level":"balanced","manual_start":true,"per_origin":{}})";
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
    remembered_ = desktop::save_recent_vault(data, vault_.folder).has_value();

    session_ =
        std::make_unique<e2e::Session>(QUILLET_DESKTOP_AUTOMATION_PROGRAM, nss_.environment());
    ready_ =
        remembered_ &&
        session_->wait_for("return document.body && document.body.dataset.ready === 'true'",
                           seconds(90)) &&
        session_->run("document.getElementById('legacy-toggle').hidden = false; return true;") ==
            json(true) &&
        session_->click("#legacy-toggle") && session_->click("#legacy-enter") && locked_screen();
  }

  bool ready() const { return ready_; }
  int matches(int search) const { return matches_[search]; }
  e2e::Session& session() { return *session_; }

  bool idle() {
    return session_->wait_for("return !document.querySelector('button[data-busy-off]');",
                              seconds(60));
  }
  bool locked_screen() {
    return session_->wait_for(
               "const e = document.getElementById('unlock-view');"
               "return e.getClientRects().length > 0 && "
               "document.activeElement.id === 'unlock-master';",
               seconds(60)) &&
           idle();
  }
  bool unlocked() {
    return session_->wait_for("return document.querySelectorAll('#rows .row').length === 1000;",
                              seconds(60)) &&
           idle();
  }
  // The page's times of the last probe in milliseconds, to the frame and to
  // the rows in the document; negative when they never came.
  std::pair<double, double> measured() {
    if (!session_->wait_for("return window.benchMs !== null;", seconds(60))) return {-1, -1};
    const json times = session_->run("return [window.benchMs, window.benchDomMs];");
    return {times[0].get<double>(), times[1].get<double>()};
  }

 private:
  client::Engine engine_;
  bench_support::ThousandItems vault_;
  std::vector<int> matches_;
  e2e::NssHome nss_;
  bool remembered_ = false;
  std::unique_ptr<e2e::Session> session_;
  bool ready_ = false;
};

// The median of `samples` as the counter `name`.
void report_median(benchmark::State& state, const char* name, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[name] = samples[samples.size() / 2];
}

// One program for both benchmarks, ended when the benchmarks end.
PageUnderTest* page(benchmark::State& state) {
  static std::unique_ptr<PageUnderTest> made;
  if (!made) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      state.SkipWithError("needs a display and a session bus (xvfb-run, dbus-run-session)");
      return nullptr;
    }
    try {
      made = std::make_unique<PageUnderTest>();
    } catch (const std::exception& e) {  // no WebKitWebDriver, or no session
      state.SkipWithError(e.what());
      return nullptr;
    }
  }
  if (!made->ready()) {
    state.SkipWithError("the program did not come up on its lock screen");
    return nullptr;
  }
  return made.get();
}

void BM_UnlockToRows(benchmark::State& state) {
  PageUnderTest* p = page(state);
  if (p == nullptr) return;
  e2e::Session& s = p->session();
  std::vector<double> samples_ms, document_ms;
  for (auto _ : state) {
    if (!p->locked_screen()) {
      s.click("#lock");
      if (!p->locked_screen()) {
        state.SkipWithError("the vault did not lock");
        break;
      }
    }
    s.run(probe, json::array({"submit", "unlock-form", 1000}));
    s.type("#unlock-master", bench_support::kPassword);
    s.click("#unlock-form button[type=submit]");
    const auto [ms, in_document] = p->measured();
    if (ms < 0 || !p->unlocked()) {
      state.SkipWithError("the rows did not come");
      break;
    }
    state.SetIterationTime(ms / 1000);
    samples_ms.push_back(ms);
    document_ms.push_back(in_document);
    s.click("#lock");
  }
  bench::report_percentiles(state, samples_ms);
  report_median(state, "p50_in_document_ms", document_ms);
}
BENCHMARK(BM_UnlockToRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SearchToRows(benchmark::State& state) {
  PageUnderTest* p = page(state);
  if (p == nullptr) return;
  e2e::Session& s = p->session();
  if (p->matches(0) == p->matches(1) || p->matches(0) < 0) {
    state.SkipWithError("the two searches must list different numbers of rows");
    return;
  }
  if (s.element("#rows .row").empty()) {
    s.type("#unlock-master", bench_support::kPassword);
    s.click("#unlock-form button[type=submit]");
    if (!p->unlocked()) {
      state.SkipWithError("the vault did not unlock");
      return;
    }
  }
  std::vector<double> samples_ms, with_delay_ms, document_ms;
  int turn = 0;
  for (auto _ : state) {
    const int search = turn++ % 2;
    // Emptied without an input event: the list keeps the last search's rows.
    s.run("document.getElementById('search').value = ''; return true;");
    s.run(probe, json::array({"input", "search", p->matches(search)}));
    s.type("#search", searches[search]);
    const auto [ms, in_document] = p->measured();
    if (ms < 0 || !p->idle()) {
      state.SkipWithError("the rows did not come");
      break;
    }
    state.SetIterationTime((ms - search_delay_ms) / 1000);
    samples_ms.push_back(ms - search_delay_ms);
    with_delay_ms.push_back(ms);
    document_ms.push_back(in_document - search_delay_ms);
  }
  bench::report_percentiles(state, samples_ms);
  report_median(state, "p50_with_delay_ms", with_delay_ms);
  report_median(state, "p50_in_document_ms", document_ms);
}
BENCHMARK(BM_SearchToRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
