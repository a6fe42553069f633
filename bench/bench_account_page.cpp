// The window's page on a 10,000-item account vault (the account service
// double in this process, a keyring of the benchmark's own), in the
// optimised program driven through WebKitWebDriver: the times are the page's
// own (manual timing), to the first frame after the rows changed.
//   unlock: the answer to the unlock card's sign-in to the rows drawn; the
//           goal is 400 ms. p50_from_submit_ms counts from the submit
//           (with the sign-in itself); p50_in_document_ms until the rows
//           are in the document; first_ms is the first unlock after the
//           program started, which p50/p99 leave out.
//   search: a keystroke in the account search to the rows redrawn; the goal
//           is 100 ms.
// It needs a display and a session bus, WebKitWebDriver and
// gnome-keyring-daemon:
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session --
//       build/release/bench/quillet_bench_account_page   (one command)
#include "account_fixture.hpp"
#include "keyring.hpp"
#include "page_probe.hpp"
#include "vault_core/secret_key.hpp"

namespace {

using namespace page_bench;

constexpr int account_items = 10000;
// Two searches with different numbers of matches, so each one changes the
// list: "Login 42" matches 42, 420–429 and 4200–4299; "Login 5" 5, 50–59,
// 500–599 and 5000–5999.
const char* const searches[] = {"Login 42", "Login 5"};
const int matches[] = {111, 1111};

// The program in a home of its own with a keyring of its own, signed in once
// to a 10,000-item account on the double (so the device is registered), then
// locked: it shows the unlock card.
class AccountPage {
 public:
  AccountPage() : account_(account_items), keyring_(nss_.home()) {
    if (!account_.ok || !keyring_.running()) return;
    write_settings(nss_, nss_.home() / ".local/share/com.orvane.passwordmanager");
    session_ =
        std::make_unique<e2e::Session>(QUILLET_DESKTOP_AUTOMATION_PROGRAM,
                                       keyring_.environment(nss_.environment())
                                           .set("PM_ACCOUNT_ORIGIN", account_.service.origin()));
    const auto key = account::SecretKey::display(account_.secret_key.span());
    e2e::Session& s = *session_;
    ready_ = page_ready(s) && shown(s, "acct-form-login") && idle(s) &&
             s.type("#acct-login-email", bench_support::kEmail) &&
             s.type("#acct-login-master", bench_support::kPassword) &&
             s.type("#acct-login-key", std::string(key.view())) && s.click("#acct-login-submit") &&
             unlocked() && s.click("#acct-lock-btn") && locked_screen();
  }

  bool ready() const { return ready_; }
  e2e::Session& session() { return *session_; }

  // The count line of the list showing `visible` items.
  static std::string count_line(int visible) {
    return "· 显示 " + std::to_string(visible) + " / " + std::to_string(account_items);
  }
  bool locked_screen() { return shown(*session_, "acct-unlock-box") && idle(*session_); }
  bool unlocked() {
    return session_->wait_for("return document.getElementById('acct-count').textContent === " +
                                  json(count_line(account_items)).dump() + ";",
                              seconds(120)) &&
           idle(*session_);
  }

 private:
  bench_support::AccountFixture account_;
  e2e::NssHome nss_;
  e2e::Keyring keyring_;
  std::unique_ptr<e2e::Session> session_;
  bool ready_ = false;
};

void BM_AccountUnlockToRows(benchmark::State& state) {
  AccountPage* p = page<AccountPage>(state);
  if (p == nullptr) return;
  // Started when the sign-in answers: the button's text turns back.
  json plan = probe_plan("submit", "acct-unlock-form", "acct-rows", "acct-count",
                         AccountPage::count_line(account_items));
  plan["answer"] = "acct-unlock-submit";
  plan["answerText"] = "解锁";
  unlock_rounds(state, *p, plan, "#acct-unlock-master", "#acct-unlock-submit", "#acct-lock-btn",
                bench_support::kPassword);
}
BENCHMARK(BM_AccountUnlockToRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AccountSearchToRows(benchmark::State& state) {
  AccountPage* p = page<AccountPage>(state);
  if (p == nullptr) return;
  e2e::Session& s = p->session();
  if (p->locked_screen()) {
    s.type("#acct-unlock-master", bench_support::kPassword);
    s.click("#acct-unlock-submit");
  }
  if (!p->unlocked()) {
    state.SkipWithError("the account did not unlock");
    return;
  }
  search_rounds(state, s, "acct-search", "acct-rows", "acct-count",
                {{searches[0], AccountPage::count_line(matches[0])},
                 {searches[1], AccountPage::count_line(matches[1])}},
                0);
}
BENCHMARK(BM_AccountSearchToRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
