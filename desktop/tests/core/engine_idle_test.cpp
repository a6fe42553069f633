// The vault idle rule of the ticker on the client library's engine, with the
// engine's own clock injected.
#include <gtest/gtest.h>

#include "desktop/engine_vault.hpp"
#include "desktop/lock_sweep.hpp"
#include "desktop/loops.hpp"
#include "doubles.hpp"
#include "fake_clock.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Each test starts with the real engine created and unlocked in a temp directory, with its clock
// injected and the recording shell set as the app handle.
class EngineIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::Native native(clock);
    native.engine = desktop::make_engine_vault(clock);
    native.app_handle = shell;
    auto* engine = desktop::local_engine(native);
    ASSERT_NE(engine, nullptr);
    auto created = engine->create(home.path(), core::SecretText("correct horse battery"),
                                  core::SecretText("correct horse battery"));
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(created->unlocked);
    shared = std::make_shared<desktop::SharedNative>(std::move(native));
  }
  // Status is read under the state lock, as the ticker reads it.
  bool unlocked() { return desktop::local_engine(**shared->lock())->status().unlocked; }
  int locked_events() {
    int n = 0;
    for (const auto& e : shell->events) n += e.name == "vault-locked";
    return n;
  }

  desktop_test::TempDir home;
  testing_support::FakeClock clock;
  std::shared_ptr<desktop_test::RecordingShell> shell =
      std::make_shared<desktop_test::RecordingShell>();
  desktop::NativeHandle shared;
};

// At 299.9 s the vault stays unlocked. The extra 100 ms reaches 300 s, which locks it. A second
// turn emits no further `vault-locked`, and the clipboard is empty afterwards.
TEST_F(EngineIdle, LocksAt300SecondsNotBefore) {
  {
    auto g = shared->lock();
    ASSERT_TRUE(desktop::copy_secret(**g, core::SecretText("hunter2")));
  }
  clock.advance(std::chrono::milliseconds(299'900));
  desktop::idle_lock_turn(*shared);
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(locked_events(), 0);
  clock.advance(100ms);
  desktop::idle_lock_turn(*shared);
  desktop::idle_lock_turn(*shared);
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(locked_events(), 1);
  EXPECT_FALSE(shell->clipboard.has_value());
}

// Reading status at 300 s locks the vault with an event instead of dropping it silently, and the
// vault stays selected.
TEST_F(EngineIdle, StatusNeverDropsAnIdleVaultSilently) {
  clock.advance(300s);
  auto status = desktop::vault_status(**shared->lock());
  EXPECT_FALSE(status.unlocked);
  EXPECT_TRUE(status.selected);
  EXPECT_EQ(locked_events(), 1);
}

// Moving the wall clock back 60 s is enough for the account loop to lock the vault, and it emits
// the event.
TEST_F(EngineIdle, ClockSetBackLocks) {
  clock.advance_wall(-60s);
  desktop::account_idle_turn(shared);
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(locked_events(), 1) << "the account loop's lock is not silent";
}

}  // namespace
