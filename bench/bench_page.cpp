// The window's page on a 1,000-item local vault, in the optimised program
// driven through WebKitWebDriver: the times are the page's own (manual
// timing), from the event the user caused to the first frame after the rows
// changed.
//   unlock: the unlock form's submit to the rows drawn; the goal is 330 ms
//           (one key derivation is about 220 ms of it).
//   search: the last keystroke in the search field to the matching rows
//           drawn, less the page's 180 ms search delay; the goal is 50 ms.
// The counter p50_in_document_ms is the part until the rows are in the
// document; the rest is style, layout and the frame. first_ms is the first
// unlock after the program started, which p50/p99 leave out.
// It needs a display and a session bus, and WebKitWebDriver:
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session --
//       build/release/bench/quillet_bench_page   (one command)
#include "desktop/recent_vault.hpp"
#include "page_probe.hpp"
#include "thousand_items.hpp"

namespace {

using namespace page_bench;

constexpr double search_delay_ms = 180;
// Two searches with different numbers of matches, so each one changes the list.
const char* const searches[] = {"Site 42", "Site 5"};

// The program in a home of its own, showing the lock screen of a 1,000-item
// vault that it remembers as its recent vault.
class LocalPage {
 public:
  LocalPage() : vault_(engine_) {
    for (const char* query : searches) {
      auto listed = engine_.list(query, "");
      matches_.push_back(listed ? static_cast<int>(listed->size()) : -1);
    }
    const fs::path data = nss_.home() / ".local/share/com.orvane.passwordmanager";
    write_settings(nss_, data);
    remembered_ = desktop::save_recent_vault(data, vault_.folder).has_value();

    session_ =
        std::make_unique<e2e::Session>(QUILLET_DESKTOP_AUTOMATION_PROGRAM, nss_.environment());
    ready_ = remembered_ && page_ready(*session_) &&
             session_->run(
                 "document.getElementById('legacy-toggle').hidden = false; "
                 "return true;") == json(true) &&
             session_->click("#legacy-toggle") && session_->click("#legacy-enter") &&
             locked_screen();
  }

  bool ready() const { return ready_; }
  int matches(int search) const { return matches_[search]; }
  e2e::Session& session() { return *session_; }

  bool locked_screen() {
    return session_->wait_for(
               "const e = document.getElementById('unlock-view');"
               "return e.getClientRects().length > 0 && "
               "document.activeElement.id === 'unlock-master';",
               seconds(60)) &&
           idle(*session_);
  }
  bool unlocked() {
    return session_->wait_for(
               "return document.getElementById('visible-count').textContent === '1000';",
               seconds(60)) &&
           idle(*session_);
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

void BM_LocalUnlockToRows(benchmark::State& state) {
  LocalPage* p = page<LocalPage>(state);
  if (p == nullptr) return;
  unlock_rounds(state, *p, probe_plan("submit", "unlock-form", "rows", "visible-count", "1000"),
                "#unlock-master", "#unlock-form button[type=submit]", "#lock",
                bench_support::kPassword);
}
BENCHMARK(BM_LocalUnlockToRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LocalSearchToRows(benchmark::State& state) {
  LocalPage* p = page<LocalPage>(state);
  if (p == nullptr) return;
  e2e::Session& s = p->session();
  if (p->matches(0) == p->matches(1) || p->matches(0) < 0) {
    state.SkipWithError("the two searches must list different numbers of rows");
    return;
  }
  if (!p->unlocked()) {
    s.type("#unlock-master", bench_support::kPassword);
    s.click("#unlock-form button[type=submit]");
    if (!p->unlocked()) {
      state.SkipWithError("the vault did not unlock");
      return;
    }
  }
  search_rounds(
      state, s, "search", "rows", "visible-count",
      {{searches[0], std::to_string(p->matches(0))}, {searches[1], std::to_string(p->matches(1))}},
      search_delay_ms);
}
BENCHMARK(BM_LocalSearchToRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
