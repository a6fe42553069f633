// The vault ticker, the account loop, the lock sweep, the clipboard auto-clear
// and the menu actions, on a fake clock and a recording shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "desktop/jobs.hpp"
#include "desktop/lock_sweep.hpp"
#include "desktop/loops.hpp"
#include "doubles.hpp"
#include "fake_clock.hpp"
#include "waiting.hpp"

using namespace std::chrono_literals;
using desktop_test::RecordingLink;
using desktop_test::RecordingShell;
using desktop_test::ScriptedVault;
using desktop_test::StubAccount;

namespace {

// Runs the loop turns directly against a Native whose engine is a ScriptedVault; the tests set its
// unlocked, idle and read_only flags by hand and read the results from the recording shell.
class Loops : public ::testing::Test {
 protected:
  Loops() {
    desktop::Native native(clock);
    auto vault_owned = std::make_unique<ScriptedVault>();
    // A raw pointer is kept before ownership moves into the Native, so the tests can still drive
    // the vault.
    vault = vault_owned.get();
    native.engine = std::move(vault_owned);
    native.app_handle = shell;
    shared = std::make_shared<desktop::SharedNative>(std::move(native));
  }

  // Dereferences guard()'s result without checking it, so it is only usable when try_lock
  // succeeds.
  desktop::Native& state() { return **guard(); }
  std::optional<desktop::SharedNative::Guard> guard() {
    auto g = shared->try_lock();
    if (!g) return std::nullopt;
    return std::move(*g);
  }
  // Copies under the state lock through copy_secret, which is what gives the state a clipboard
  // lease for the auto-clear tests.
  void copy(std::string_view text) {
    auto g = shared->lock();
    ASSERT_TRUE(desktop::copy_secret(**g, core::SecretText(text)));
  }
  bool has_lease() { return shared->lock().value()->clipboard_lease.has_value(); }
  // Counts the events of one name that the shell has recorded.
  int count(std::string_view name) {
    auto names = shell->names();
    return static_cast<int>(std::count(names.begin(), names.end(), std::string(name)));
  }

  testing_support::FakeClock clock;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  ScriptedVault* vault = nullptr;
  desktop::NativeHandle shared;
};

TEST_F(Loops, TickerLocksAnIdleVaultOnceWithSweepClipboardAndOneEvent) {
  vault->unlocked = true;
  copy("hunter2");
  {
    auto g = shared->lock();
    (*g)->confirmed_sites.insert("https://example.com");
    (*g)->query_stop = desktop::StopToken();
  }
  // The vault is not idle yet, so a turn neither locks it nor touches the clipboard.
  desktop::idle_lock_turn(*shared);
  EXPECT_TRUE(vault->unlocked);
  EXPECT_EQ(shell->clipboard, "hunter2");

  vault->idle = true;
  // Two idle turns: the first locks, the second finds nothing unlocked, hence one event.
  desktop::idle_lock_turn(*shared);
  desktop::idle_lock_turn(*shared);
  EXPECT_FALSE(vault->unlocked);
  EXPECT_EQ(count("vault-locked"), 1);
  EXPECT_FALSE(shell->clipboard.has_value()) << "a lock clears our copy at once";
  // The sweep forgot the confirmed sites and dropped the query stop token.
  auto g = shared->lock();
  EXPECT_TRUE((*g)->confirmed_sites.empty());
  EXPECT_FALSE((*g)->query_stop.has_value());
}

TEST_F(Loops, AccountLoopNeverDropsAnIdleVaultSilently) {
  vault->unlocked = true;
  vault->idle = true;
  copy("secret");
  // The account loop applies the same idle lock with its event and clipboard clear.
  desktop::account_idle_turn(shared);
  EXPECT_FALSE(vault->unlocked);
  EXPECT_EQ(count("vault-locked"), 1);
  EXPECT_FALSE(shell->clipboard.has_value());
  // The ticker that comes after finds nothing more to do.
  desktop::idle_lock_turn(*shared);
  EXPECT_EQ(count("vault-locked"), 1);
}

TEST_F(Loops, ClipboardAutoClear) {
  // Our copy is cleared at its deadline, not before.
  copy("one");
  // The clipboard deadline is 30 s after the copy: at 29 s the text stays, at 30 s it is cleared
  // and the lease dropped.
  clock.advance(29s);
  desktop::idle_lock_turn(*shared);
  EXPECT_EQ(shell->clipboard, "one");
  clock.advance(1s);
  desktop::idle_lock_turn(*shared);
  EXPECT_FALSE(shell->clipboard.has_value());
  EXPECT_FALSE(has_lease());

  // Text copied by hand since is never cleared, and nothing is reported.
  copy("two");
  // The clipboard no longer holds our text, so the due turn only drops the lease and leaves the
  // user's text.
  shell->clipboard = "typed by the user";
  clock.advance(31s);
  desktop::idle_lock_turn(*shared);
  EXPECT_EQ(shell->clipboard, "typed by the user");
  EXPECT_FALSE(has_lease());

  // A second copy replaces the first lease: only the second text counts.
  copy("three");
  // "three" at t, "four" at t+20 s: at t+30 s the first deadline has passed but only "four"
  // counts, and it is cleared at t+50 s, its own 30 s.
  clock.advance(20s);
  copy("four");
  clock.advance(10s);
  desktop::idle_lock_turn(*shared);
  EXPECT_EQ(shell->clipboard, "four");
  clock.advance(20s);
  desktop::idle_lock_turn(*shared);
  EXPECT_FALSE(shell->clipboard.has_value());
  EXPECT_EQ(count("clipboard-warning"), 0);
}

TEST_F(Loops, UnreadableClipboardWarnsExactlyOnce) {
  copy("secret");
  // The clipboard cannot be read when the deadline comes; the first turn warns and drops the
  // lease, so the second turn has nothing left to warn about.
  shell->clipboard_broken = true;
  clock.advance(30s);
  desktop::idle_lock_turn(*shared);
  desktop::idle_lock_turn(*shared);
  ASSERT_EQ(count("clipboard-warning"), 1);
  EXPECT_EQ(shell->events.back().payload,
            "\"剪贴板自动清理失败，请自行复制其他内容覆盖；没有自动重试。\"");
  EXPECT_FALSE(has_lease());
}

TEST_F(Loops, EmptyClipboardIsNoWarning) {
  copy("secret");
  // An empty clipboard at the deadline drops the lease without a warning; clear_clipboard_if_due
  // is called directly under the lock.
  shell->clipboard.reset();
  {
    auto g = shared->lock();
    desktop::clear_clipboard_if_due(**g, true);
  }
  EXPECT_EQ(count("clipboard-warning"), 0);
  EXPECT_FALSE(has_lease());
}

TEST_F(Loops, BusyOrPoisonedLockSkipsTheTurn) {
  vault->unlocked = true;
  vault->idle = true;
  {
    // The lock is held on this thread, so the turns on the other thread must skip rather than
    // wait, or the join would never return.
    auto held = shared->lock();
    std::thread([&] {
      desktop::idle_lock_turn(*shared);
      desktop::account_idle_turn(shared);
    }).join();
    EXPECT_TRUE(vault->unlocked);
    EXPECT_TRUE(shell->events.empty());
  }
  // Poison the state by a fault inside a job.
  vault->unlocked = true;
  // A throwing job poisons the state; its preamble still ran first and locked the idle vault.
  auto lost = desktop::run_native_job<int>(*shared, [](desktop::Native&) -> desktop::Outcome<int> {
    throw std::runtime_error("fault");
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(count("vault-locked"), 1) << "the job's own preamble locked the idle vault";
  // Re-unlocked by hand: turns on the poisoned state skip, so the vault stays unlocked and no
  // event is added.
  vault->unlocked = true;
  desktop::idle_lock_turn(*shared);
  desktop::account_idle_turn(shared);
  EXPECT_TRUE(vault->unlocked);
  EXPECT_EQ(count("vault-locked"), 1);
}

TEST_F(Loops, AccountSessionEndsAfter300SecondsOfUptimeWithoutEvent) {
  auto account_owned = std::make_unique<StubAccount>();
  StubAccount* account = account_owned.get();
  account->session = true;
  account->activity = clock.uptime_now();
  shared->lock().value()->account = std::move(account_owned);

  // The account session ends at 300 s of uptime without activity: 299.9 s keeps it, 100 ms more
  // ends it in the four recorded steps, with no page event.
  clock.advance(std::chrono::milliseconds(299'900));
  desktop::account_idle_turn(shared);
  EXPECT_TRUE(account->session);
  clock.advance(100ms);
  desktop::account_idle_turn(shared);
  EXPECT_FALSE(account->session);
  EXPECT_EQ(account->steps, (std::vector<std::string>{"cache", "journal", "drop", "activity"}));
  EXPECT_TRUE(shell->events.empty());

  // The wall clock (sleep) does not count for the account.
  account->session = true;
  account->activity = clock.uptime_now();
  // An hour on the wall clock alone, as across a sleep, leaves the session's uptime idle time at
  // zero.
  clock.advance_wall(std::chrono::hours(1));
  desktop::account_idle_turn(shared);
  EXPECT_TRUE(account->session);
}

TEST_F(Loops, SupervisorRunsExactlyWhileSomethingWritableIsUnlocked) {
  auto link = std::make_shared<RecordingLink>();
  shared->lock().value()->link = link;
  // The supervisor counts as running while a stop token is set and not cancelled.
  auto running = [&] {
    auto g = shared->lock();
    return (*g)->supervisor_stop && !(*g)->supervisor_stop->cancelled();
  };

  desktop::account_idle_turn(shared);
  EXPECT_FALSE(running());

  // A cloud vault (read-only) alone never starts it.
  vault->unlocked = true;
  vault->read_only = true;
  // A read-only vault alone never starts the supervisor.
  desktop::account_idle_turn(shared);
  EXPECT_FALSE(running());

  vault->read_only = false;
  desktop::account_idle_turn(shared);
  ASSERT_TRUE(running());
  desktop::StopToken first = *shared->lock().value()->supervisor_stop;
  // A second turn keeps the same token, so a running supervisor is not restarted.
  desktop::account_idle_turn(shared);
  EXPECT_EQ(*shared->lock().value()->supervisor_stop, first) << "not restarted while running";

  // Manual start switched on: stopped, its sheet dismissed, sites kept.
  {
    auto g = shared->lock();
    (*g)->browser_settings.manual_start = true;
    (*g)->confirmed_sites.insert("https://a.example");
  }
  // Manual start stops the supervisor, cancels its token and dismisses its sheet on the link with
  // that token, but keeps the confirmed sites.
  desktop::account_idle_turn(shared);
  EXPECT_FALSE(running());
  EXPECT_TRUE(first.cancelled());
  {
    std::lock_guard lock(link->mutex);
    ASSERT_EQ(link->dismissed.size(), 1u);
    EXPECT_EQ(link->dismissed[0], first);
  }
  EXPECT_EQ(shared->lock().value()->confirmed_sites.size(), 1u);

  // Nothing unlocked: the sites are forgotten.
  shared->lock().value()->browser_settings.manual_start = false;
  // A fresh supervisor starts once manual start is off; locking then stops it and forgets the
  // sites.
  desktop::account_idle_turn(shared);
  ASSERT_TRUE(running());
  vault->unlocked = false;
  desktop::account_idle_turn(shared);
  EXPECT_FALSE(running());
  EXPECT_TRUE(shared->lock().value()->confirmed_sites.empty());
  // The link's end count is waited for because ending is seen later; two runs, two ends.
  EXPECT_TRUE(testing_support::wait_until([&] { return link->ended >= 2; }));
  EXPECT_EQ(link->ended, 2);
}

TEST_F(Loops, NoWindowNoSupervisor) {
  // Without a window no supervisor is started even with an unlocked vault.
  shell->window = false;
  shared->lock().value()->link = std::make_shared<RecordingLink>();
  vault->unlocked = true;
  desktop::account_idle_turn(shared);
  EXPECT_FALSE(shared->lock().value()->supervisor_stop.has_value());
}

TEST_F(Loops, MenuActions) {
  auto account_owned = std::make_unique<StubAccount>();
  StubAccount* account = account_owned.get();
  account->session = true;
  {
    auto g = shared->lock();
    (*g)->account = std::move(account_owned);
    (*g)->query_stop = desktop::StopToken();
  }
  vault->unlocked = true;
  copy("secret");

  // "browser-cancel": the sweep alone.
  desktop::StopToken query = *shared->lock().value()->query_stop;
  // Cancel only cancels the query token; vault, account session and clipboard are untouched.
  desktop::run_menu_action(*shared, shell, desktop::MenuAction::cancel);
  EXPECT_TRUE(query.cancelled());
  EXPECT_TRUE(vault->unlocked);
  EXPECT_TRUE(account->session);
  EXPECT_EQ(shell->clipboard, "secret");

  // Lock locks the vault, ends the account session, clears our clipboard text and emits the
  // manual-lock event.
  desktop::run_menu_action(*shared, shell, desktop::MenuAction::lock);
  EXPECT_FALSE(vault->unlocked);
  EXPECT_FALSE(account->session);
  EXPECT_FALSE(shell->clipboard.has_value());
  EXPECT_EQ(count("vault-manual-locked"), 1);

  // With nothing unlocked the page is still told.
  desktop::run_menu_action(*shared, shell, desktop::MenuAction::lock);
  EXPECT_EQ(count("vault-manual-locked"), 2);

  // Maps menu ids to actions; an id with no action gives nullopt.
  EXPECT_EQ(desktop::menu_action_for("vault-lock"), desktop::MenuAction::lock);
  EXPECT_EQ(desktop::menu_action_for("browser-cancel"), desktop::MenuAction::cancel);
  EXPECT_EQ(desktop::menu_action_for("copy"), std::nullopt);
}

TEST_F(Loops, BeforeSetupNothingIsEmitted) {
  // Without an app handle the lock and the supervisor cancel still happen, but nothing is emitted.
  shared->lock().value()->app_handle.reset();
  vault->unlocked = true;
  vault->idle = true;
  desktop::StopToken token;
  shared->lock().value()->supervisor_stop = token;
  desktop::idle_lock_turn(*shared);
  EXPECT_FALSE(vault->unlocked);
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(shell->events.empty());
}

}  // namespace
