// What the page benchmarks share: a probe that marks, in the page, the times
// from what the user caused to the first frame after the rows changed, and
// the waits and reports around it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nss_home.hpp"
#include "percentiles.hpp"
#include "webdriver.hpp"

namespace page_bench {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

// Marks, in the page, the time of the start (the last `event` on
// `#target`, or, with `answer`, the command's answer: that button's text
// turning back to `answerText` after the event), the time the `#counter`
// shows `count` with the rows of `#list` changed, and the first frame after
// that. `window.bench` holds the
// times from the start in milliseconds once the frame is drawn; `submit` is
// the time of `event` when the start is the answer.
constexpr const char* probe = R"JS(
  const plan = arguments[0];
  const list = document.getElementById(plan.list);
  const counter = document.getElementById(plan.counter);
  const marks = { event: null, start: null };
  window.bench = null;
  // Listened to before the page's own handlers see the event.
  document.addEventListener(plan.event, (e) => {
    if (e.target.id !== plan.target) return;
    marks.event = performance.now();
    if (!plan.answer) marks.start = marks.event;
  }, true);
  if (plan.answer) {
    const answer = document.getElementById(plan.answer);
    let asked = false;
    const watchAnswer = new MutationObserver(() => {
      if (marks.event === null) return;
      if (answer.textContent.trim() !== plan.answerText) asked = true;
      else if (asked) {
        marks.start = performance.now();
        watchAnswer.disconnect();
      }
    });
    watchAnswer.observe(answer, { characterData: true, childList: true, subtree: true });
  }
  const watch = new MutationObserver(() => {
    if (marks.start === null || counter.textContent !== plan.count || !list.querySelector('.row')) return;
    watch.disconnect();
    const dom = performance.now();
    // The first frame with the rows: after the next animation frame is drawn.
    requestAnimationFrame(() => setTimeout(() => {
      window.bench = {
        ms: performance.now() - marks.start,
        document: dom - marks.start,
        submit: performance.now() - marks.event,
      };
    }, 0));
  });
  watch.observe(list, { childList: true, subtree: true });
  return true;
)JS";

struct Times {
  double ms = -1;        // start to frame
  double document = -1;  // start to rows in the document
  double submit = -1;    // the user's event to frame
};

// The page's times of the last probe; negative when they never came.
inline Times measured(e2e::Session& s) {
  if (!s.wait_for("return window.bench !== null;", seconds(60))) return {};
  const json t = s.run("return window.bench;");
  return {t["ms"].get<double>(), t["document"].get<double>(), t["submit"].get<double>()};
}

inline bool idle(e2e::Session& s) {
  return s.wait_for("return !document.querySelector('button[data-busy-off]');", seconds(60));
}
inline bool shown(e2e::Session& s, const std::string& id) {
  return s.wait_for("return document.getElementById('" + id + "').getClientRects().length > 0;",
                    seconds(90));
}
inline bool page_ready(e2e::Session& s) {
  return s.wait_for("return document.body && document.body.dataset.ready === 'true'", seconds(90));
}

// The link services wait for a manual start: the page is measured, not the
// browser link.
inline void write_settings(const e2e::NssHome& nss, const fs::path& data) {
  nss.make_parents_of(data);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all);
  const fs::path settings = data / "browser-settings.json";
  std::ofstream(settings)
      << R"({"version":1,"fill_level":"balanced","manual_start":true,"per_origin":{}})";
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
}

// The median of `samples` as the counter `name`.
inline void report_median(benchmark::State& state, const char* name, std::vector<double> samples) {
  if (!samples.empty()) state.counters[name] = bench::median(std::move(samples));
}

// The first unlock after the program started as the counter first_ms, and
// p50/p99 of the others: the first frame with rows pays the renderer's
// one-time start (under Xvfb, software GL compiling its shaders) once per
// program, which the steady figures leave out.
inline void report_unlocks(benchmark::State& state, std::vector<double> samples_ms) {
  if (samples_ms.empty()) return;
  state.counters["first_ms"] = samples_ms.front();
  samples_ms.erase(samples_ms.begin());
  bench::report_percentiles(state, samples_ms);
}

inline bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    return true;
  }
  state.SkipWithError("needs a display and a session bus (xvfb-run, dbus-run-session)");
  return false;
}

// The program of a benchmark file, made on first use and ended when the
// benchmarks end.
template <typename Page>
Page* page(benchmark::State& state) {
  static std::unique_ptr<Page> made;
  if (!made) {
    if (!have_display(state)) return nullptr;
    try {
      made = std::make_unique<Page>();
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

// The probe's arguments: started by `event` on `#target`, done when
// `#counter` reads `count` and `#list` has rows.
inline json probe_plan(const char* event, const char* target, const char* list, const char* counter,
                       const std::string& count) {
  return {{"event", event},     {"target", target}, {"list", list},
          {"counter", counter}, {"count", count},   {"answer", nullptr}};
}

// Measured unlocks, one a round: locks with `lock` when the page is not on
// its lock screen, starts the probe with `plan`, types `password` into
// `field` and clicks `submit`; then locks again.
template <typename Page>
void unlock_rounds(benchmark::State& state, Page& p, const json& plan, const char* field,
                   const char* submit, const char* lock, const std::string& password) {
  e2e::Session& s = p.session();
  std::vector<double> samples_ms, document_ms, submit_ms;
  for (auto _ : state) {
    if (!p.locked_screen()) {
      s.click(lock);
      if (!p.locked_screen()) {
        state.SkipWithError("the page did not lock");
        break;
      }
    }
    s.run(probe, json::array({plan}));
    s.type(field, password);
    s.click(submit);
    const Times t = measured(s);
    if (t.ms < 0 || !p.unlocked()) {
      state.SkipWithError("the rows did not come");
      break;
    }
    state.SetIterationTime(t.ms / 1000);
    samples_ms.push_back(t.ms);
    document_ms.push_back(t.document);
    submit_ms.push_back(t.submit);
    s.click(lock);
  }
  report_unlocks(state, samples_ms);
  report_median(state, "p50_in_document_ms", document_ms);
  if (!plan["answer"].is_null()) report_median(state, "p50_from_submit_ms", submit_ms);
}

// A search typed into the search field, and the count line it ends with.
struct Search {
  std::string text;
  std::string count;
};

// Measured searches, the `searches` in turn (each must change the list):
// the field `#field` is emptied without an input event (the list keeps the
// last search's rows), then the search is typed. `delay_ms`, the page's own
// search delay, is left out of the times.
inline void search_rounds(benchmark::State& state, e2e::Session& s, const char* field,
                          const char* list, const char* counter,
                          const std::vector<Search>& searches, double delay_ms) {
  std::vector<double> samples_ms, with_delay_ms, document_ms;
  std::size_t turn = 0;
  for (auto _ : state) {
    const Search& search = searches[turn++ % searches.size()];
    s.run("document.getElementById(arguments[0]).value = ''; return true;", json::array({field}));
    s.run(probe, json::array({probe_plan("input", field, list, counter, search.count)}));
    s.type(std::string("#") + field, search.text);
    const Times t = measured(s);
    if (t.ms < 0 || !idle(s)) {
      state.SkipWithError("the rows did not come");
      break;
    }
    state.SetIterationTime((t.ms - delay_ms) / 1000);
    samples_ms.push_back(t.ms - delay_ms);
    with_delay_ms.push_back(t.ms);
    document_ms.push_back(t.document - delay_ms);
  }
  bench::report_percentiles(state, samples_ms);
  report_median(state, "p50_in_document_ms", document_ms);
  if (delay_ms > 0) report_median(state, "p50_with_delay_ms", with_delay_ms);
}

}  // namespace page_bench
