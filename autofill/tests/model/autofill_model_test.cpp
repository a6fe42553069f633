// The model on a context the test iterates, over a scripted link and a
// sleeper the test wakes: phases, messages, callbacks, the unlock poll and
// the generation check of every operation that waits.
#include "autofill/autofill_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "scripted_autofill_link.hpp"
#include "waiting.hpp"

namespace autofill {
namespace {

using Phase = AutoFillModel::Phase;

using testing_autofill::FakeSleeper;
using testing_autofill::key;
using testing_autofill::login;
using testing_autofill::ScriptedLink;

// A fresh GLib context that the test iterates by hand, a scripted link and a fake sleeper. Each
// completion callback appends a line to finished, so the tests compare what reached the caller as
// strings.
class ModelTest : public ::testing::Test {
 protected:
  ModelTest()
      : context_(g_main_context_new()),
        link_(std::make_shared<ScriptedLink>()),
        sleeper_(std::make_shared<FakeSleeper>()),
        model_(context_, link_, sleeper_) {
    model_.finish = [this](const std::string& user, const core::SecretText& password) {
      finished.push_back(user + "/" + std::string(password.view()));
    };
    model_.finishCode = [this](const core::SecretText& code) {
      finished.push_back("code " + std::string(code.view()));
    };
    model_.finishPasskey = [this](const PasskeyAssertionCredential& c) {
      finished.push_back("assertion " + c.relyingParty);
    };
    model_.finishRegistration = [this](const PasskeyRegistrationCredential& c) {
      finished.push_back("registration " + c.relyingParty);
    };
    model_.openDesktop = [this] { finished.push_back("open"); };
  }
  ~ModelTest() override { g_main_context_unref(context_); }

  // Iterates the context until `condition` holds.
  template <class Condition>
  void run_until(Condition condition) {
    // Drains every pending event before each check; wait_until repeats this until the condition
    // holds, and the assertion fails if it never does.
    ASSERT_TRUE(testing_support::wait_until([&] {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      return condition();
    }));
  }
  // Every outcome of the `count` exchanges that returned so far is applied.
  void settle(int count) {
    // The count alone is not enough, because an outcome is applied by a later context event, so
    // the context must also have nothing pending.
    run_until([&] { return link_->returned == count && !g_main_context_pending(context_); });
  }

  void start(std::optional<AutoFillModel::PasskeyJob> job = std::nullopt, bool code = false) {
    // Starts from a reset model at the test origin with the given job; load then begins its
    // exchanges on the context.
    model_.reset();
    model_.origin = "https://example.com";
    model_.passkeyJob = std::move(job);
    model_.codeJob = code;
    model_.load();
  }
  void listed() {
    start();
    run_until([&] { return model_.phase == Phase::rows; });
  }
  // Holds the next exchanges until the returned promise is set.
  std::promise<void> hold() {
    // Exchanges of the scripted link wait on this shared future, which lets the test observe a
    // phase before the outcome arrives.
    std::promise<void> open;
    link_->gate = open.get_future().share();
    return open;
  }

  GMainContext* context_;
  std::shared_ptr<ScriptedLink> link_;
  std::shared_ptr<FakeSleeper> sleeper_;
  AutoFillModel model_;
  std::vector<std::string> finished;
};

TEST_F(ModelTest, LoadListsLoginsAndKeepsThePolicy) {
  model_.load();  // no origin: nothing at all
  EXPECT_EQ(model_.phase, Phase::idle);
  // Not even a status query is made without an origin.
  EXPECT_EQ(link_->status_calls, 0);

  listed();
  EXPECT_EQ(model_.rows, std::vector<Candidate>{login});
  EXPECT_TRUE(model_.passkeyRows.empty());
  EXPECT_EQ(model_.policy, "balanced");

  // A locked status ends the load in the locked phase with no message, yet the policy from that
  // status is still kept.
  link_->status = {false, "strict"};
  start();
  run_until([&] { return model_.phase == Phase::locked; });
  EXPECT_EQ(model_.policy, "strict");
  EXPECT_FALSE(model_.message);
}

TEST_F(ModelTest, JobsChooseTheLists) {
  // A registration lists nothing.
  start(AutoFillModel::Registration{"example.com", "example.com", "ann", {}, {}, {-7}});
  run_until([&] { return model_.phase == Phase::rows; });
  EXPECT_EQ(link_->list_calls, 0);
  EXPECT_TRUE(model_.rows.empty());

  // An assertion lists passkeys, then the site's logins.
  start(AutoFillModel::Assertion{"example.com", {1}, {}});
  run_until([&] { return model_.phase == Phase::rows; });
  EXPECT_EQ(model_.passkeyRows, std::vector<PasskeyCandidate>{key});
  EXPECT_EQ(model_.rows, std::vector<Candidate>{login});
  EXPECT_EQ(link_->log.back(), "candidates");

  // Passkeys found but the login list fails: no passkey rows, the error shows.
  link_->logins = std::unexpected(LinkError::denied("cancelled"));
  start(AutoFillModel::Assertion{"example.com", {1}, {}});
  run_until([&] { return model_.phase == Phase::rows && model_.message; });
  EXPECT_TRUE(model_.passkeyRows.empty());
  EXPECT_EQ(model_.message, "已在 Quillet 中取消。");

  link_->logins = std::vector<Candidate>{login};
  start(std::nullopt, true);
  run_until([&] { return model_.phase == Phase::rows; });
  // A code job asks for the one-time code list instead of the password list.
  EXPECT_EQ(link_->log.back(), "otp_candidates");
}

TEST_F(ModelTest, ListFailuresEndLockedOnlyForALockedOrAbsentDesktop) {
  struct Case {
    LinkError error;
    Phase phase;
  };
  // Only an exact "locked" or "signed_out" denial or noDesktop ends locked. "Locked" differs in
  // case and, like a bad reply, stays in rows. In every case the message is the error's sentence.
  const Case cases[] = {
      {LinkError::denied("locked"), Phase::locked},
      {LinkError::denied("signed_out"), Phase::locked},
      {LinkError::noDesktop(), Phase::locked},
      {LinkError::denied("Locked"), Phase::rows},
      {LinkError::bad(), Phase::rows},
  };
  for (const Case& c : cases) {
    link_->logins = std::unexpected(c.error);
    const int before = link_->returned;
    start();
    // Each load makes two exchanges: the status query and the list.
    settle(before + 2);
    EXPECT_EQ(model_.phase, c.phase) << c.error.description();
    EXPECT_EQ(model_.message, c.error.description());
    EXPECT_TRUE(model_.rows.empty());
  }
}

TEST_F(ModelTest, OperationsRunOnlyFromTheirPhaseAndJob) {
  model_.fill(login);  // idle
  model_.fillCode(login);
  model_.assertPasskey(key);
  model_.createPasskey();
  EXPECT_EQ(model_.phase, Phase::idle);

  listed();
  model_.fillCode(login);  // no code job
  EXPECT_EQ(model_.phase, Phase::rows);
  // The held gate keeps the fill waiting, so the filling phase and its message can be observed.
  auto open = hold();
  model_.fill(login);
  EXPECT_EQ(model_.phase, Phase::filling);
  EXPECT_EQ(model_.message, "正在填入…");
  // Ignored because the model has left the rows phase, so only one fill reaches the link, as the
  // count below checks.
  model_.fill(login);  // a second tap while the first waits
  open.set_value();
  run_until([&] { return model_.phase == Phase::done; });
  settle(link_->returned);
  EXPECT_EQ(finished, std::vector<std::string>{"ann/pw"});
  EXPECT_EQ(std::count(link_->log.begin(), link_->log.end(), "fill"), 1);
}

TEST_F(ModelTest, ProgressTextsFollowTheStrictPolicyExactly) {
  struct Case {
    std::optional<std::string> policy;
    std::string fill;
  };
  // Only the exact policy "strict" asks for confirmation in the desktop program; "Strict" and no
  // policy both give the plain progress text.
  for (const Case& c : {Case{"strict", "请在 Quillet 里确认填入…"}, Case{"Strict", "正在填入…"},
                        Case{std::nullopt, "正在填入…"}}) {
    link_->status = {true, c.policy};
    listed();
    auto open = hold();
    model_.fill(login);
    EXPECT_EQ(model_.message, c.fill);
    open.set_value();
    run_until([&] { return model_.phase == Phase::done; });
    // Clears the spent gate so that the next iteration's load runs freely.
    link_->gate = {};
  }
}

TEST_F(ModelTest, CompletionsReachTheirCallbacks) {
  start(std::nullopt, true);
  run_until([&] { return model_.phase == Phase::rows; });
  model_.fillCode(login);
  run_until([&] { return model_.phase == Phase::done; });

  start(AutoFillModel::Assertion{"example.com", {1}, {}});
  run_until([&] { return model_.phase == Phase::rows; });
  model_.assertPasskey(key);
  run_until([&] { return model_.phase == Phase::done; });

  start(AutoFillModel::Registration{"example.com", "example.com", "ann", {}, {}, {-7}});
  run_until([&] { return model_.phase == Phase::rows; });
  model_.createPasskey();
  // createPasskey switches to saving at once, before its exchange returns.
  EXPECT_EQ(model_.phase, Phase::saving);
  EXPECT_EQ(model_.message, "正在创建…");
  run_until([&] { return model_.phase == Phase::done; });

  EXPECT_EQ(finished, (std::vector<std::string>{"code 123456", "assertion example.com",
                                                "registration example.com"}));

  // A failure goes back to the rows with the error; the lists stay.
  listed();
  // Every later exchange fails with this error until it is reset below.
  link_->fails = LinkError::denied("expired");
  model_.fill(login);
  run_until([&] { return model_.phase == Phase::rows && model_.message; });
  EXPECT_EQ(model_.message, "确认超时了，请再试一次。");
  EXPECT_EQ(model_.rows.size(), 1U);

  // Without an installed callback the phase is still done.
  link_->fails.reset();
  model_.finish = nullptr;
  model_.fill(login);
  run_until([&] { return model_.phase == Phase::done; });
}

TEST_F(ModelTest, SaveSendsWhatWasTypedAndFillsIt) {
  model_.save();  // no origin
  // Without an origin, save refuses with the same prompt as for a missing password and stays idle.
  EXPECT_EQ(model_.message, "请输入密码。");
  EXPECT_EQ(model_.phase, Phase::idle);

  listed();
  model_.saveUsername = "";
  model_.save();  // no password
  EXPECT_EQ(model_.message, "请输入密码。");
  EXPECT_EQ(model_.phase, Phase::rows);

  model_.origin = "https://www.example.com";
  model_.savePassword = core::SecretText("typed");
  model_.save();
  EXPECT_EQ(model_.message, "正在保存…");
  run_until([&] { return model_.phase == Phase::done; });
  EXPECT_EQ(link_->log.back(), "save Example  typed");
  EXPECT_TRUE(model_.savePassword.empty());
  EXPECT_EQ(finished, std::vector<std::string>{"/typed"});

  // A failed save keeps the password and the form.
  link_->saved = std::unexpected(LinkError::denied("rejected"));
  model_.showSaveForm = true;
  model_.savePassword = core::SecretText("again");
  model_.save();
  run_until([&] { return model_.phase == Phase::rows; });
  EXPECT_EQ(model_.savePassword.view(), "again");
  EXPECT_TRUE(model_.showSaveForm);
  EXPECT_EQ(model_.message, "已被 Quillet 拒绝。");
}

TEST_F(ModelTest, AResetDropsEveryLateOutcome) {
  using Start = std::function<void()>;
  // Each operation starts against a held link, then the model is reset and moved to another origin
  // before the exchange returns.
  const std::pair<std::string, Start> operations[] = {
      {"load", [&] { start(); }},
      {"fill", [&] { model_.fill(login); }},
      {"fillCode",
       [&] {
         model_.codeJob = true;
         model_.fillCode(login);
       }},
      {"assertPasskey",
       [&] {
         model_.passkeyJob = AutoFillModel::Assertion{"example.com", {}, {}};
         model_.assertPasskey(key);
       }},
      {"createPasskey",
       [&] {
         model_.passkeyJob = AutoFillModel::Registration{"example.com", "x", "ann", {}, {}, {}};
         model_.createPasskey();
       }},
      {"save",
       [&] {
         model_.savePassword = core::SecretText("pw");
         model_.save();
       }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    link_->gate = {};
    listed();
    settle(link_->returned);
    const int before = link_->returned;
    auto open = hold();
    operation();
    model_.reset();
    model_.origin = "https://next.example";
    open.set_value();
    // Exactly one exchange returns after the reset, and its outcome must leave the model idle,
    // with no rows, no message and no completion.
    settle(before + 1);
    EXPECT_EQ(model_.phase, Phase::idle);
    EXPECT_TRUE(model_.rows.empty());
    EXPECT_FALSE(model_.message);
    EXPECT_TRUE(finished.empty());
  }
}

TEST_F(ModelTest, UnlockPollsEveryTwoSecondsAtMostThirtyTimes) {
  // With a locked status, the load returns after its single status query and lists nothing.
  link_->status = {false, std::nullopt};
  start();
  settle(1);
  // Opens the desktop program, then polls the status, sleeping 2 s before each query.
  model_.unlockAndWait();
  EXPECT_EQ(finished, std::vector<std::string>{"open"});
  EXPECT_EQ(model_.message, "请在 Quillet 里解锁…");
  // Each wake runs one more status query; after the thirtieth, no sleep is pending and the poll
  // gives up in the locked phase.
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(sleeper_->pending) << i;
    sleeper_->wake();
    settle(1 + i);
  }
  EXPECT_FALSE(sleeper_->pending);
  // 31 is the load's status query plus 30 polls.
  EXPECT_EQ(link_->status_calls, 31);
  EXPECT_EQ(model_.message, "Quillet 还没有解锁。");
  EXPECT_EQ(model_.phase, Phase::locked);
  EXPECT_EQ(sleeper_->delays, std::vector<std::chrono::milliseconds>(30, std::chrono::seconds(2)));

  // Unlocked at the third query: the rows come.
  model_.unlockAndWait();
  // Two locked polls bring the count to 33; the third poll reads unlocked at 34 and starts a load
  // whose own query makes 35.
  for (int i = 1; i <= 2; ++i) {
    sleeper_->wake();
    settle(31 + i);
  }
  link_->status = {true, "convenient"};
  sleeper_->wake();
  run_until([&] { return model_.phase == Phase::rows; });
  EXPECT_EQ(link_->status_calls, 35);  // three polls and the load's own
  EXPECT_EQ(model_.rows.size(), 1U);
  EXPECT_FALSE(model_.message);

  // A reset during a sleep ends the poll at its next comparison.
  link_->status = {false, std::nullopt};
  model_.unlockAndWait();
  // The reset comes while the first sleep is pending; waking must not query again, so status_calls
  // stays at 35 and no new sleep starts.
  model_.reset();
  sleeper_->wake();
  EXPECT_FALSE(sleeper_->pending);
  EXPECT_EQ(link_->status_calls, 35);
}

TEST_F(ModelTest, SuggestedTitles) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://login.com", "Login"},
      {"https://www.github.com", "Github"},
      {"https://WWW.github.com", "WWW"},
      {"https://www.login.example.co.uk", "Example"},
      {"https://localhost:8443", "Localhost"},
      {"https://10.0.0.1", "10"},
      {"https://ßtraße.de", "SStraße"},
      {std::nullopt, "登录"},
      {"not a url", "登录"},
  };
  for (const auto& [origin, title] : cases) {
    model_.origin = origin;
    EXPECT_EQ(model_.suggestedTitle(), title) << origin.value_or("none");
  }
}

}  // namespace
}  // namespace autofill

namespace autofill {
namespace {

TEST(BoottimeSleeper, WakesOnItsContext) {
  GMainContext* context = g_main_context_new();
  {
    auto sleeper = boottime_sleeper(context);
    bool woken = false;
    // The callback does not run inside sleep itself; it arrives only when the given context is
    // iterated after the delay.
    sleeper->sleep(std::chrono::milliseconds(1), [&] { woken = true; });
    EXPECT_FALSE(woken);
    EXPECT_TRUE(testing_support::wait_until([&] {
      g_main_context_iteration(context, FALSE);
      return woken;
    }));
  }
  g_main_context_unref(context);
}

}  // namespace
}  // namespace autofill
