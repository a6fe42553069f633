// The dispatcher: exact names, argument errors, answers, and what a fault
// inside a job does to every later command.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "desktop/deep_links.hpp"
#include "desktop/dispatch.hpp"
#include "doubles.hpp"
#include "fake_clock.hpp"

namespace {

// Each test gets a context holding a `ScriptedVault` inside a `SharedNative` built on the fake
// clock, an empty deep-link store and the fixture's runtime.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    desktop::Native native(clock);
    auto vault_owned = std::make_unique<desktop_test::ScriptedVault>();
    // The raw pointer is taken before ownership moves into `native`, so tests can set vault
    // fields. It stays valid only while `context.native` holds the engine.
    vault = vault_owned.get();
    native.engine = std::move(vault_owned);
    context.native = std::make_shared<desktop::SharedNative>(std::move(native));
    context.deep_links = std::make_shared<desktop::SharedDeepLinks>();
    // `runtime` is declared before `context`, so it outlives the context that points at it.
    context.runtime = &runtime;
  }

  // A dispatch whose answer is awaited; none when the name was not handled.
  std::optional<desktop::Answer> call(const desktop::Dispatcher& d, std::string_view name,
                                      std::string_view args_json = "{}") {
    auto args = record::parse(args_json);
    EXPECT_TRUE(args.has_value());
    // The promise is shared because the callback may run later on another thread, after this
    // frame's locals would be gone. `answer.get()` then blocks until it does.
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answer = promise->get_future();
    bool handled = d.dispatch(name, std::make_shared<record::Value>(std::move(*args)), context,
                              [promise](desktop::Answer a) { promise->set_value(std::move(a)); });
    // An unhandled name never invokes the callback, so waiting on the future here would hang.
    if (!handled) return std::nullopt;
    return answer.get();
  }

  testing_support::FakeClock clock;
  desktop::Runtime runtime{2};
  desktop::CommandContext context;
  desktop_test::ScriptedVault* vault = nullptr;
};

// Commands used only to exercise the frame.
desktop::Dispatcher frame_table(int* ran) {
  using desktop::Answer;
  using desktop::Args;
  using desktop::CommandContext;
  return desktop::Dispatcher({
      {"lock", false,
       [ran](const CommandContext&, const Args&) -> Answer {
         // `ran` counts only handlers that reach their work, so argument errors can be shown to
         // stop before it.
         ++*ran;
         return desktop::answer_null();
       }},
      {"unlock", false,
       [ran](const CommandContext& c, const Args& args) -> Answer {
         auto master = args.secret("master");
         if (!master) return std::unexpected(master.error());
         // The counter is bumped inside the native job, so a poisoned state (which refuses the
         // job) leaves `ran` at 0.
         auto unlocked = desktop::run_native_job<bool>(*c.native, [&](desktop::Native& n) {
           ++*ran;
           return desktop::Outcome<bool>(n.engine->writable_unlocked());
         });
         if (!unlocked) return std::unexpected(unlocked.error());
         // The answer is raw JSON text, so `"true"` reaches the caller as a boolean.
         return core::SecretText(*unlocked ? "true" : "false");
       }},
      {"save_entry", false,
       [ran](const CommandContext&, const Args& args) -> Answer {
         auto id = args.text("id");
         if (!id) return std::unexpected(id.error());
         // `id` is read first: with both keys bad, the error names `id`. A quoted `"3"` fails as a
         // string, not an unsigned integer.
         auto revision = args.unsigned_integer("revision");
         if (!revision) return std::unexpected(revision.error());
         ++*ran;
         return desktop::answer_null();
       }},
      {"account_oauth_pick_candidates", false,
       [ran](const CommandContext&, const Args&) -> Answer {
         ++*ran;
         return desktop::answer_json({{"candidates", nlohmann::json::array()}});
       }},
      {"crash", false,
       [](const CommandContext& c, const Args&) -> Answer {
         // The throw inside the job is what the poisoning test relies on to break the shared state
         // for every later native command.
         auto lost =
             desktop::run_native_job<int>(*c.native, [](desktop::Native&) -> desktop::Outcome<int> {
               throw std::runtime_error("internal fault");
             });
         if (!lost) return std::unexpected(lost.error());
         return desktop::answer_null();
       }},
  });
}

// Case changes, padding, prefixes, extensions, the empty name and a trailing newline are all
// unhandled, and no handler runs.
TEST_F(Dispatch, NamesMatchExactly) {
  int ran = 0;
  auto d = frame_table(&ran);
  for (std::string_view name : {"Lock", "LOCK", "lock ", " lock", "loc", "lockx", "", "unlock\n"}) {
    EXPECT_FALSE(call(d, name).has_value()) << name;
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(call(d, "lock")->value(), "null") << "a unit answer resolves with null";
  EXPECT_EQ(call(d, "account_oauth_pick_candidates")->value(), R"({"candidates":[]})");
  EXPECT_EQ(ran, 2);
}

TEST_F(Dispatch, ArgumentErrorsRunNothing) {
  int ran = 0;
  auto d = frame_table(&ran);
  vault->unlocked = true;
  struct Case {
    std::string_view name, args, error;
  } cases[] = {
      {"unlock", "{}",
       "invalid args `master` for command `unlock`: command unlock missing required key master"},
      {"unlock", R"({"Master":"x"})",
       "invalid args `master` for command `unlock`: command unlock missing required key master"},
      {"unlock", R"({"master":42})",
       "invalid args `master` for command `unlock`: invalid type: integer, expected a string"},
      {"unlock", R"({"master":null})",
       "invalid args `master` for command `unlock`: invalid type: null, expected a string"},
      {"save_entry", R"({"id":"a","revision":"3"})",
       "invalid args `revision` for command `save_entry`: invalid type: string, expected an "
       "unsigned integer"},
      {"save_entry", R"({"revision":3})",
       "invalid args `id` for command `save_entry`: command save_entry missing required key id"},
  };
  for (const auto& c : cases) {
    auto answer = call(d, c.name, c.args);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value()) << c.args;
    EXPECT_EQ(answer->error(), c.error);
  }
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(vault->unlocked);
  // Extra keys are ignored.
  EXPECT_EQ(call(d, "unlock", R"({"master":"pw","extra":[1]})")->value(), "true");
}

// The crashing job gets one message, and every later native command gets a second, different one
// without running. Looping twice shows the state stays broken.
TEST_F(Dispatch, AFaultWhileHoldingTheLockPoisonsEveryLaterCommand) {
  int ran = 0;
  auto d = frame_table(&ran);
  auto lost = call(d, "crash");
  ASSERT_FALSE(lost->has_value());
  EXPECT_EQ(lost->error(), "本机操作中断，没有自动重试。");
  for (int i = 0; i < 2; ++i) {
    auto later = call(d, "unlock", R"({"master":"pw"})");
    ASSERT_FALSE(later->has_value());
    EXPECT_EQ(later->error(), "客户端状态不可用，请退出后重启。");
  }
  EXPECT_EQ(ran, 0);
  // The deep-link command keeps its own lock and still works.
  auto table = desktop::Dispatcher(desktop::command_table());
  // `deeplink_take` answers `null` because nothing was kept, while `browser_settings_get` still
  // hits the broken native state.
  EXPECT_EQ(call(table, "deeplink_take")->value(), "null");
  EXPECT_EQ(call(table, "browser_settings_get")->error(), "客户端状态不可用，请退出后重启。");
}

// The single worker is held by a job waiting on `gate`, so `lock` is queued. The dispatcher is
// destroyed before that job runs, and the answer must still arrive.
TEST_F(Dispatch, AQueuedCallRunsAfterTheDispatcherIsGone) {
  desktop::Runtime one{1};
  context.runtime = &one;
  std::promise<void> gate;
  one.spawn([opened = gate.get_future().share()] { opened.wait(); });
  int ran = 0;
  auto promise = std::make_shared<std::promise<desktop::Answer>>();
  {
    auto d = frame_table(&ran);
    ASSERT_TRUE(d.dispatch("lock", std::make_shared<record::Value>(record::Value::object()),
                           context,
                           [promise](desktop::Answer a) { promise->set_value(std::move(a)); }));
  }
  // Opening the gate lets the blocking job end, so the queued `lock` runs.
  gate.set_value();
  EXPECT_EQ(promise->get_future().get().value(), "null");
  EXPECT_EQ(ran, 1);
}

TEST_F(Dispatch, DeepLinkTakeAnswersBeforeDispatchReturns) {
  desktop::Dispatcher d(desktop::command_table());
  desktop_test::RecordingShell shell;
  // The empty unlock callback is fine here, because an `authorize` link is kept, not treated as
  // unlock.
  desktop::handle_deep_link(shell, *context.deep_links, "quillet://authorize?client=a", {});
  std::optional<desktop::Answer> answer;
  ASSERT_TRUE(d.dispatch("deeplink_take", std::make_shared<record::Value>(record::Value::object()),
                         context, [&](desktop::Answer a) { answer = std::move(a); }));
  ASSERT_TRUE(answer.has_value()) << "answered synchronously";
  EXPECT_EQ(answer->value(), "\"quillet://authorize?client=a\"");
}

}  // namespace
