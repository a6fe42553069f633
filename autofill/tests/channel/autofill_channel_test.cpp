// The AutoFill model over the real client against the desktop program's own
// AutoFill channel service, in front of a real local vault: the rows and the
// fill at "convenient" without a sheet, at "strict" with every step answered
// on the recording shell's sheet, and a vault locked at first that the test
// unlocks while the model polls.
#include <gtest/gtest.h>

#include <thread>

#include "../../../desktop/tests/core/doubles.hpp"
#include "../../../vault-client/tests/engine/engine_test_support.hpp"
#include "../model/scripted_autofill_link.hpp"
#include "autofill/autofill_model.hpp"
#include "desktop/browser_link.hpp"
#include "desktop/engine_vault.hpp"
#include "waiting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using autofill::AutoFillModel;
using Phase = AutoFillModel::Phase;
using FillLevel = browser_settings::FillLevel;
using testing_support::wait_until;

constexpr const char* site = "https://example.com";

// Fixture that wires a program state, the channel service thread and the model together; members
// are built in declaration order, so `channel` must follow `channels`, `settings` must follow
// `channel`, and `model` must follow `context`, `settings` and `sleeper`, or they would read
// uninitialised members.
class AutoFillChannel : public ::testing::Test {
 protected:
  // The shell, link and stop token go into the program state before it is shared, because the
  // service thread later reads them through `native`.
  void SetUp() override {
    desktop::Native state(platform::system_clock());
    state.engine = desktop::make_engine_vault(platform::system_clock());
    state.app_handle = shell;
    state.link = link;
    state.supervisor_stop = stop;
    native = std::make_shared<desktop::SharedNative>(std::move(state));
    auto guard = native->lock();
    client::Engine& engine = *desktop::local_engine(**guard);
    // A fresh copy of the template vault per test, so the save below never touches the template or
    // another test's vault.
    folder = engine_test::copy_folder(engine_test::template_vault().folder, vaults.path());
    ASSERT_TRUE(engine.select(folder));
    ASSERT_TRUE(engine.unlock(engine_test::secret(engine_test::kPassword)));
    // This one login for the page is the single row every test below expects (title "Mail", user
    // "bob").
    auto saved = engine.save(std::nullopt, 0,
                             engine_test::make_record("Mail", "login", site, "bob", "pw-bob"));
    ASSERT_TRUE(saved) << saved.error();

    // Each fill is recorded as "user/password", so a test compares against strings like
    // "bob/pw-bob".
    model.finish = [this](const std::string& user, const core::SecretText& password) {
      finished.push_back(user + "/" + std::string(password.view()));
    };
    model.openDesktop = [this] { ++desktop_opened; };
  }
  void TearDown() override {
    // Cancelling first lets the service loop return; joining without it would block TearDown.
    stop.cancel();
    if (service.joinable()) service.join();
    // The context is released only after the service thread is joined and no further iteration can
    // run.
    g_main_context_unref(context);
  }

  void set_level(FillLevel level) {
    auto guard = native->lock();
    (*guard)->browser_settings.fill_level = level;
  }
  void lock_vault() {
    auto guard = native->lock();
    desktop::local_engine(**guard)->lock();
  }
  void unlock_vault() {
    auto guard = native->lock();
    ASSERT_TRUE(
        desktop::local_engine(**guard)->unlock(engine_test::secret(engine_test::kPassword)));
  }
  // The desktop program's AutoFill channel service, as its supervisor runs it.
  void start_service() {
    service = std::thread([this] {
      // The channel place returns the same folder the link's places and `settings` use, so the
      // model's socket path lands inside it.
      link->serve_link_channel(
          "系统自动填充", [this]() -> std::expected<fs::path, std::string> { return channel; },
          shell, native, stop);
    });
  }
  // The service, once it answers (the vault unlocked).
  void start_serving() {
    start_service();
    // Only works with an unlocked vault; with a locked one `serving()` stays false and this
    // assertion fails.
    ASSERT_TRUE(wait_until([&] { return serving(); }));
  }
  bool serving() { return autofill::linkChannelStatus(settings).unlocked; }

  // Iterates the model's context until `condition` holds.
  template <class Condition>
  bool run_until(Condition condition) {
    return wait_until([&] {
      // Drains every pending event without blocking, then checks; `wait_until` repeats this until
      // the condition holds or it gives up.
      while (g_main_context_iteration(context, FALSE)) {
      }
      return condition();
    });
  }
  void load() {
    // Resetting first clears rows and the message left by an earlier request in the same test.
    model.reset();
    model.origin = site;
    model.load();
  }
  // Presses `button` (its index) on the next sheet once it is asked.
  void answer_next_sheet(std::size_t index, int button) {
    // Sheets are counted across the whole test in the order asked, so `index` is the sheet's
    // position, not a per-request count.
    ASSERT_TRUE(run_until([&] { return shell->sheet_count() > index; }))
        << "phase " << static_cast<int>(model.phase) << ": " << model.message.value_or("");
    // Buttons are reported offset by 1000: button 1 (confirm) is sent as 1001, button 0 as 1000.
    shell->answer_sheet(index, 1000 + button);
  }

  engine_test::TempDir vaults;
  engine_test::TempDir channels;
  fs::path folder;
  fs::path channel = channels.path() / "autofill";
  std::shared_ptr<desktop_test::RecordingShell> shell =
      std::make_shared<desktop_test::RecordingShell>();
  // Only the second place, the channel folder, is used here; the other two answer an error and
  // nothing.
  std::shared_ptr<desktop::BrowserLink> link =
      std::make_shared<desktop::BrowserLink>(desktop::LinkPlaces{
          [] { return std::expected<fs::path, std::string>(std::unexpected("unused")); },
          [this]() -> std::expected<fs::path, std::string> { return channel; },
          []() -> std::optional<fs::path> { return std::nullopt; },
      });
  desktop::StopToken stop;
  desktop::NativeHandle native;
  std::thread service;

  // Limits far above any delay here, so a loaded machine cannot fail a step.
  autofill::LinkSettings settings{channel / "link.sock", 30s, 60s};
  GMainContext* context = g_main_context_new();
  // A fake sleeper: the unlock poll's waits end only when the test calls `wake()`.
  std::shared_ptr<testing_autofill::FakeSleeper> sleeper =
      std::make_shared<testing_autofill::FakeSleeper>();
  AutoFillModel model{context, autofill::client_link(settings), sleeper};
  std::vector<std::string> finished;
  int desktop_opened = 0;
};

TEST_F(AutoFillChannel, ConvenientListsAndFillsWithoutASheet) {
  set_level(FillLevel::convenient);
  start_serving();
  load();
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::rows; }));
  EXPECT_EQ(model.policy, "convenient");
  EXPECT_EQ(model.message, std::nullopt);
  ASSERT_EQ(model.rows.size(), 1u);
  EXPECT_EQ(model.rows[0].title, "Mail");
  EXPECT_EQ(model.rows[0].username, "bob");

  model.fill(model.rows[0]);
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::done; })) << model.message.value_or("");
  EXPECT_EQ(finished, std::vector<std::string>{"bob/pw-bob"});
  // No sheet at all shows the convenient level asked nothing for either the list or the fill.
  EXPECT_EQ(shell->sheet_count(), 0u);
}

TEST_F(AutoFillChannel, StrictAsksOnTheSheetForTheListAndTheFill) {
  set_level(FillLevel::strict);
  start_serving();
  load();
  // At strict the list waits on this first sheet, so rows appear only after it is confirmed.
  answer_next_sheet(0, 1);
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::rows; }));
  EXPECT_EQ(model.policy, "strict");
  ASSERT_EQ(model.rows.size(), 1u);
  EXPECT_EQ(shell->sheets[0].title, desktop::confirm_prompt(desktop::PromptKind::listing).title);

  model.fill(model.rows[0]);
  // The waiting message is already set when `fill` returns, before the sheet is answered.
  EXPECT_EQ(model.message, "请在 Quillet 里确认填入…");
  answer_next_sheet(1, 1);
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::done; })) << model.message.value_or("");
  EXPECT_EQ(shell->sheets[1].title, "填入这个账号？");
  EXPECT_EQ(finished, std::vector<std::string>{"bob/pw-bob"});

  // "取消" on the sheet fills nothing.
  load();
  // The new request asks a new listing sheet, so sheet indices continue at 2 and then 3.
  answer_next_sheet(2, 1);
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::rows; }));
  model.fill(model.rows[0]);
  // Button 0 cancels; the model returns to rows with a message and `finished` keeps its single
  // earlier entry.
  answer_next_sheet(3, 0);
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::rows && model.message; }));
  EXPECT_EQ(finished.size(), 1u);
}

// A local vault keeps no logins saved from outside: the channel answers
// "signed_out", the model says so, and nothing lands in the vault.
TEST_F(AutoFillChannel, ASaveIntoALocalVaultIsRefusedAndLandsNowhere) {
  set_level(FillLevel::convenient);
  start_serving();
  load();
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::rows; }));
  model.saveUsername = "carol";
  model.savePassword = core::SecretText("pw-carol");
  model.save();
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::rows && model.message; }));
  // The model's message for the channel refusing the save.
  EXPECT_EQ(model.message, "Quillet 已锁定。");
  EXPECT_TRUE(finished.empty());
  // The typed password is kept, so the person can retry without retyping it.
  EXPECT_EQ(model.savePassword.view(), "pw-carol") << "what the user typed stays";
  auto guard = native->lock();
  // An empty listing for "carol" shows the refused save left nothing in the vault.
  auto listed = desktop::local_engine(**guard)->list("carol", "");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST_F(AutoFillChannel, RowsAppearOnceTheVaultIsUnlockedWhileTheModelPolls) {
  set_level(FillLevel::convenient);
  // Locked before the service starts, so its first answer is already the locked one;
  // `start_service` is used because `start_serving` would wait for an unlocked answer forever.
  lock_vault();
  start_service();
  load();
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::locked; }));

  // Opens the desktop program exactly once and starts the poll, which waits on the fake sleeper.
  model.unlockAndWait();
  EXPECT_EQ(desktop_opened, 1);
  EXPECT_EQ(model.message, "请在 Quillet 里解锁…");
  // A poll while still locked sleeps again.
  sleeper->wake();
  // A fresh pending sleep shows the woken poll saw the vault still locked and slept again.
  ASSERT_TRUE(run_until([&] { return sleeper->pending != nullptr; }));
  EXPECT_EQ(model.phase, Phase::locked);

  unlock_vault();
  // Waiting for the service to answer unlocked before waking keeps the next poll from seeing a
  // stale locked state.
  ASSERT_TRUE(wait_until([&] { return serving(); }));
  sleeper->wake();
  ASSERT_TRUE(run_until([&] { return model.phase == Phase::rows; }));
  ASSERT_EQ(model.rows.size(), 1u);
  EXPECT_EQ(model.rows[0].username, "bob");
  EXPECT_EQ(model.message, std::nullopt);
}

}  // namespace
