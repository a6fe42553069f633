// The frame every local command shares, through the dispatcher on the real
// engine: arguments read before anything runs, a faulted job poisoning the
// state, dialog faults, and the vault idle rule in each job's preamble.
#include "local_commands_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// The answer every state-reading command gives once a faulted job has left the shared state
// unusable.
constexpr std::string_view kPoisoned = "客户端状态不可用，请退出后重启。";
// The answer a command gives when its preamble locks an idle vault, and also when nothing is
// unlocked any more, as the second touch below shows.
constexpr std::string_view kLocked = "保险库已锁定，请重新解锁。";

// Adds nothing to the shared fixture: calls go through the real dispatcher and engine, with the
// recording shell and the stub account.
class Frame : public desktop_test::LocalCommands {};

TEST_F(Frame, ABadArgumentRejectsTheCallBeforeAnythingRuns) {
  // One saved item gives the later status a count of 1 to check, and clearing dialogs and account
  // steps afterwards means anything recorded from here on came from the bad calls.
  create_vault();
  save(R"({"title":"mail"})");
  shell->dialogs.clear();
  account->steps.clear();
  // Each case pairs a command with arguments that fail to decode, and the exact text expected: the
  // first bad argument, the command, then the decoder's reason (missing key, wrong type, unknown
  // or duplicate field, too many elements).
  struct Case {
    std::string_view command, args, error;
  } cases[] = {
      {"create_vault", R"({"master":"a"})",
       "invalid args `confirm` for command `create_vault`: command create_vault missing required "
       "key confirm"},
      {"create_cloud", R"({"master":"a","confirm":"a","name":7})",
       "invalid args `name` for command `create_cloud`: invalid type: integer, expected a string"},
      {"unlock", R"({"master":42})",
       "invalid args `master` for command `unlock`: invalid type: integer, expected a string"},
      {"list_entries", R"({"query":""})",
       "invalid args `kind` for command `list_entries`: command list_entries missing required key "
       "kind"},
      {"save_entry", R"({"id":3,"revision":0,"record":{"title":"t"}})",
       "invalid args `id` for command `save_entry`: invalid type: integer, expected a string or "
       "null"},
      {"save_entry", R"({"revision":0,"record":{"url":"u"}})",
       "invalid args `record` for command `save_entry`: missing field `title`"},
      {"save_entry", R"({"revision":0,"record":{"title":"t","totp":"x"}})",
       "invalid args `record` for command `save_entry`: unknown field `totp`"},
      {"save_entry", R"({"revision":0,"record":{"title":"t","title":"u"}})",
       "invalid args `record` for command `save_entry`: duplicate field `title`"},
      {"save_entry", R"({"revision":0,"record":{"title":"t","secret":1}})",
       "invalid args `record` for command `save_entry`: invalid value for field `secret`"},
      {"save_entry", R"({"revision":0,"record":["login","t","","","","","extra"]})",
       "invalid args `record` for command `save_entry`: invalid length 7, expected at most 6 "
       "elements"},
      {"save_entry", R"({"revision":0,"record":"t"})",
       "invalid args `record` for command `save_entry`: invalid type: string, expected an item "
       "record"},
      {"delete_entry", R"({"id":"x","revision":-1})",
       "invalid args `revision` for command `delete_entry`: invalid type: integer, expected an "
       "unsigned integer"},
      {"delete_entry", R"({"id":"x","revision":1.5})",
       "invalid args `revision` for command `delete_entry`: invalid type: floating point, "
       "expected an unsigned integer"},
      {"generate_password", R"({"length":20,"symbols":"yes"})",
       "invalid args `symbols` for command `generate_password`: invalid type: string, expected a "
       "boolean"},
      {"copy_field", R"({"id":"x"})",
       "invalid args `field` for command `copy_field`: command copy_field missing required key "
       "field"},
      {"open_external", R"({"url":null})",
       "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
  };
  // The whole message is compared, so a change in which argument is reported first or in the
  // decoder's wording fails here.
  for (const auto& c : cases) EXPECT_ERROR(call(c.command, c.args), c.error);

  // No dialog, no closed session and no opened link show that no job ran for any of the rejected
  // calls, not even create_vault, which otherwise asks for a folder.
  EXPECT_TRUE(shell->dialogs.empty());
  EXPECT_TRUE(account->steps.empty()) << "no session was closed";
  EXPECT_TRUE(shell->opened.empty());
  // The vault is still unlocked with its one item, so the rejected unlock, lock-free calls and
  // save did not touch it.
  auto after = status();
  EXPECT_TRUE(after["unlocked"].get<bool>());
  EXPECT_EQ(after["count"], 1);
}

TEST_F(Frame, AJobFaultPoisonsTheStateForEveryLaterCommand) {
  create_vault();
  const std::string id = save(R"({"title":"mail","secret":"s"})");
  shell->dialogs.clear();
  // Makes the copy in copy_field fail inside its job; the call itself answers the interruption
  // text, and only later calls see kPoisoned.
  shell->clipboard_faults = true;
  EXPECT_ERROR(call("copy_field", R"({"id":")" + id + R"(","field":"secret"})"),
               "本机操作中断，没有自动重试。");

  const std::string item = R"({"id":")" + id + R"(","revision":1})";
  // Every command from the table here except open_external, each with arguments that decode, so a
  // kPoisoned answer comes from the state and never from argument checks.
  std::pair<std::string_view, std::string> calls[] = {
      {"startup", "{}"},
      {"status", "{}"},
      {"touch", "{}"},
      {"create_vault", R"({"master":"a","confirm":"a"})"},
      {"open_vault", "{}"},
      {"open_cloud", "{}"},
      {"create_cloud", R"({"master":"a","confirm":"a","name":"n"})"},
      {"forget_vault", "{}"},
      {"unlock", R"({"master":"a"})"},
      {"lock", "{}"},
      {"list_entries", R"({"query":"","kind":""})"},
      {"get_entry", R"({"id":")" + id + R"("})"},
      {"save_entry", R"({"id":null,"revision":0,"record":{"title":"t"}})"},
      {"delete_entry", item},
      {"generate_password", R"({"length":20,"symbols":true})"},
      {"copy_field", R"({"id":")" + id + R"(","field":"secret"})"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_ERROR(call(name, args), kPoisoned);
  }
  // The dialog-opening commands (create_vault, open_vault, open_cloud, create_cloud) reach for the
  // state first, so a poisoned state stops them before any dialog is shown.
  EXPECT_TRUE(shell->dialogs.empty()) << "the opening commands need the state before any dialog";
  // Handing a link to the system touches no state.
  EXPECT_TRUE(call("open_external", R"({"url":"https://example.com/cb"})").has_value());
}

TEST_F(Frame, ADialogFaultAnswersTheDialogMessageAndKeepsTheState) {
  create_vault();
  // Cleared so that only the session closing done by open_vault is recorded.
  account->steps.clear();
  // The next dialog fails instead of answering.
  shell->queue_fault();
  EXPECT_ERROR(call("open_vault"), "文件选择中断。");
  // open_vault closes the account session in these four steps before asking for a file, and the
  // dialog fault does not undo them.
  EXPECT_EQ(account->steps, (std::vector<std::string>{"cache", "journal", "drop", "activity"}))
      << "the sessions closed before the dialog stay closed";
  // A dialog fault is not a job fault: status still answers, a vault stays selected, and it is
  // locked.
  auto after = status();
  EXPECT_TRUE(after["selected"].get<bool>());
  EXPECT_FALSE(after["unlocked"].get<bool>());
}

TEST_F(Frame, TheIdleRuleRunsInEveryJobsPreamble) {
  create_vault();
  // 299.9 s is just under the 300-s idle period, so the listing's preamble leaves the vault
  // unlocked and emits no lock event.
  clock.advance(299'900ms);
  EXPECT_TRUE(ok("list_entries", R"({"query":"","kind":""})").is_array());
  EXPECT_EQ(shell->count("vault-locked"), 0);

  // The listing was activity: the period starts again from it.
  clock.advance(300s);
  // A locked vault, never an empty list.
  EXPECT_ERROR(call("list_entries", R"({"query":"","kind":""})"), kLocked);
  // The preamble of the failed listing locked the vault and emitted exactly one event.
  EXPECT_EQ(shell->count("vault-locked"), 1);
  EXPECT_FALSE(status()["unlocked"].get<bool>());
  // The status preamble finds nothing unlocked, so no second event.
  EXPECT_EQ(shell->count("vault-locked"), 1) << "locked once";

  ok("unlock", R"({"master":"correct horse battery"})");
  // Moving the wall clock back by 1 s is enough for the next preamble to lock, giving the second
  // event.
  clock.advance_wall(-1s);
  EXPECT_FALSE(status()["unlocked"].get<bool>()) << "a clock set back locks";
  EXPECT_EQ(shell->count("vault-locked"), 2);
}

TEST_F(Frame, TouchRestartsTheIdlePeriod) {
  create_vault();
  clock.advance(299s);
  EXPECT_TRUE(ok("touch").is_null());
  clock.advance(299s);
  // The touch at 299 s restarted the period, so 598 s after the unlock is still only 299 s idle.
  EXPECT_TRUE(status()["unlocked"].get<bool>()) << "598 s after the unlock, 299 s after the touch";
  clock.advance(1s);
  // One more second makes 300 s since the touch; the touch's own preamble locks and answers
  // kLocked.
  EXPECT_ERROR(call("touch"), kLocked);
  EXPECT_EQ(shell->count("vault-locked"), 1);
  // Nothing is unlocked now, so the touch answers kLocked again without a new event.
  EXPECT_ERROR(call("touch"), kLocked);  // nothing unlocked
  EXPECT_EQ(shell->count("vault-locked"), 1);
}

}  // namespace
