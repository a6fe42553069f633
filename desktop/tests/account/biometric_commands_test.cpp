// Biometric unlock through the page's commands and the unlock links: the
// real module on the fprintd double and a keyring of the test's own, the
// account service double, and the recording shell's fingerprint prompt.
#include "desktop/biometric_commands.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "biometric/touch.hpp"
#include "desktop/biometric_prompt.hpp"
#include "expect_error.hpp"
#include "fprintd_double.hpp"
#include "keyring.hpp"
#include "skip_missing.hpp"
#include "temp_dir.hpp"
#include "vault_client/account_session.hpp"
#include "vault_core/secret_key.hpp"
#include "waiting.hpp"

namespace {

using account_session::AccountSession;
using desktop_test::kEmail;
using desktop_test::kMaster;

// The error a cancelled fingerprint prompt ends with, whether the shell cancels one prompt or all
// of them.
constexpr std::string_view kCancelled = "touch_cancelled";
// A scripted scan the fingerprint daemon double reports as a match; each verification consumes
// one.
const testing_doubles::FprintdDouble::Scan kMatch{{"verify-match", true}};

// A byte view over the text with no copy, valid only while the text lives; the callers pass
// constants or strings that outlive the call.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The effective user's name, under which the fingers are enrolled so the daemon double answers for
// the calling user.
std::string me() {
  return ::getpwuid(::geteuid())->pw_name;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The account commands' world with a fingerprint reader (the fprintd double)
// and a keyring, the prompt drawn by the recording shell, and one account
// registered on this device.
class BiometricUnlock : public desktop_test::AccountCommands {
 protected:
  // One keyring for the suite: a daemon per test would only slow it down.
  static void SetUpTestSuite() {
    // Made once for the suite and deleted in TearDownTestSuite, the keyring before the directory
    // it lives in.
    keyring_home = new testing_support::TempDir;
    keyring = new e2e::Keyring(keyring_home->path());
  }
  static void TearDownTestSuite() {
    delete keyring;
    delete keyring_home;
  }

  void SetUp() override {
    // Both daemons must be up, or the test is skipped rather than failed.
    REQUIRE_OR_SKIP(fprintd.running(), "dbus-daemon");
    REQUIRE_OR_SKIP(keyring->running(), "gnome-keyring-daemon");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fprintd.address().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().c_str(), 1);
    // One enrolled finger; a later test adds a second to change the enrolment.
    fprintd.set_fingers(me(), {"right-index-finger"});
    // The prompt is drawn by the recording shell; TearDown clears it so the global prompt does not
    // keep the shell past the test.
    biometric::set_prompt(std::make_shared<desktop::ShellBiometricPrompt>(shell));
    secret_key = register_account()["secret_key"].get<std::string>();
    // Each test starts with a registered account and no open session.
    lock();
  }
  void TearDown() override { biometric::set_prompt(nullptr); }

  // What the menu's lock does to the account.
  void lock() {
    with_state([](desktop::AccountState& state) { desktop::clear_account_session(state); });
  }

  // Dispatches without waiting: the future resolves when the command answers, so a test can hold
  // one command open while calling others. The promise is shared because the callback is copied.
  std::future<desktop::Answer> start(std::string_view name) {
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answer = promise->get_future();
    const bool handled = dispatcher.dispatch(
        name, std::make_shared<record::Value>(record::Value::object({})), context,
        [promise](desktop::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(handled) << name;
    return answer;
  }

  // Signed in, enabled with one matching scan, then locked.
  void enable_and_lock() {
    renew_session();
    fprintd.script({kMatch});
    EXPECT_EQ(ok("biometric_enable")["enabled"], true);
    lock();
  }

  // Read under the shell's mutex, since prompts can be added from the command's own thread.
  std::size_t prompt_count() {
    std::lock_guard guard(shell->mutex);
    return shell->prompts.size();
  }
  // Each full sign-in starts with one SRP start request, so this counts sign-ins.
  std::size_t sign_ins() const { return service.count("POST", "login/srp/start"); }
  // A verification is open while starts outnumber stops; for example calls Claim, VerifyStart give
  // 1 > 0.
  bool verifying() {
    const auto calls = fprintd.calls();
    return std::ranges::count(calls, "VerifyStart") > std::ranges::count(calls, "VerifyStop");
  }

  static testing_support::TempDir* keyring_home;
  static e2e::Keyring* keyring;
  testing_doubles::FprintdDouble fprintd;
  std::string secret_key;
};

testing_support::TempDir* BiometricUnlock::keyring_home = nullptr;
e2e::Keyring* BiometricUnlock::keyring = nullptr;

TEST_F(BiometricUnlock, EnableLockUnlockDisable) {
  renew_session();
  // Before enabling, the reader is available but no record exists, so email, reason and kind are
  // null.
  EXPECT_EQ(raw("biometric_status"),
            R"({"available":true,"enabled":false,"email":null,"reason":null,"kind":null,)"
            R"("name":"生物识别","label":"用生物识别解锁"})");

  fprintd.script({kMatch});
  const nlohmann::json enabled = ok("biometric_enable");
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["email"], kEmail);
  ASSERT_EQ(prompt_count(), 1u);
  EXPECT_EQ(shell->prompts[0]->reason, "开启生物识别解锁");
  EXPECT_EQ(shell->prompts[0]->cancel_title, "取消");
  ASSERT_TRUE(std::filesystem::exists(biometric_file()));
  // Nothing in the record opens the bundle by itself.
  EXPECT_EQ(read_file(biometric_file()).find(std::string(kMaster)), std::string::npos);

  lock();
  fprintd.script({kMatch});
  // Unlocking signs in exactly once with the stored secrets, without the master password.
  const std::size_t before = sign_ins();
  const nlohmann::json unlocked = ok("account_unlock_biometric");
  EXPECT_EQ(unlocked["signed_in"], true);
  EXPECT_EQ(unlocked["email"], kEmail);
  EXPECT_EQ(sign_ins(), before + 1);
  ASSERT_EQ(prompt_count(), 2u);
  EXPECT_EQ(shell->prompts[1]->reason, "解锁 Quillet");
  EXPECT_EQ(shell->prompts[1]->cancel_title, "使用主密码");
  EXPECT_TRUE(signed_in());

  // Without a reader the status says so and still reports the record.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
  const nlohmann::json without_reader = ok("biometric_status");
  EXPECT_EQ(without_reader["available"], false);
  EXPECT_EQ(without_reader["reason"], "这台设备现在无法使用生物识别解锁。");
  EXPECT_EQ(without_reader["enabled"], true);
  EXPECT_EQ(without_reader["email"], kEmail);

  // Disabling removes the record file and clears the email.
  const nlohmann::json disabled = ok("biometric_disable");
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_TRUE(disabled["email"].is_null());
  EXPECT_FALSE(std::filesystem::exists(biometric_file()));
}

TEST_F(BiometricUnlock, EnablingNeedsAnUnlockedSessionAndShowsNoPromptWithout) {
  // Never signed in, locked, and idle for 300 s all give this same text, with no prompt and no
  // record written.
  const std::string text(desktop::biometric_not_signed_in_text);
  EXPECT_ERROR(call("biometric_enable"), text);
  renew_session();
  lock();
  EXPECT_ERROR(call("biometric_enable"), text);
  // A session idle for 300 s is ended by the enabling itself.
  renew_session();
  clock.advance(std::chrono::seconds(300));
  EXPECT_ERROR(call("biometric_enable"), text);
  EXPECT_EQ(prompt_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(biometric_file()));
}

TEST_F(BiometricUnlock, CancellingTheVerificationKeepsTheEarlierRecord) {
  renew_session();
  fprintd.script({kMatch});
  ok("biometric_enable");
  const std::string earlier = read_file(biometric_file());

  // Every prompt from now on is cancelled by the shell.
  shell->cancel_prompts = true;
  EXPECT_ERROR(call("biometric_enable"), kCancelled);
  EXPECT_EQ(read_file(biometric_file()), earlier);
  // No temporary file is left behind, and the reader is released rather than left claimed.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "biometric-unlock.json.tmp"));
  const auto calls = fprintd.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back(), "Release");
  EXPECT_FALSE(fprintd.claimed());
}

TEST_F(BiometricUnlock, ALockWhileTheVerificationIsOpenSavesNothing) {
  renew_session();
  // An empty scan keeps the verification open until finish is called.
  fprintd.script({{}});  // held open until the test finishes it
  auto enabling = start("biometric_enable");
  ASSERT_TRUE(testing_support::wait_until([&] { return verifying(); }));
  // The lock lands between the start of the verification and its match.
  lock();
  fprintd.finish(kMatch);
  // The match arrives, but because the session was locked meanwhile the enable fails and writes no
  // record.
  EXPECT_ERROR(enabling.get(), std::string(desktop::biometric_locked_during_prompt_text));
  EXPECT_FALSE(std::filesystem::exists(biometric_file()));
}

TEST_F(BiometricUnlock, OneUnlockAtATime) {
  enable_and_lock();
  fprintd.script({{}});
  auto first = start("account_unlock_biometric");
  ASSERT_TRUE(testing_support::wait_until([&] { return verifying(); }));
  // Both calls are refused, so the first refusal does not clear the busy flag held by the open
  // unlock.
  EXPECT_ERROR(call("account_unlock_biometric"), std::string(desktop::touch_busy));
  EXPECT_ERROR(call("account_unlock_biometric"), std::string(desktop::touch_busy));
  // An unlock link meanwhile ends quietly.
  desktop::biometric_auto_unlock(*context.native, *shell);
  EXPECT_TRUE(shell->names().empty());
  // Two prompts: the enable's and the open unlock's; the unlock link added none.
  EXPECT_EQ(prompt_count(), 2u);

  shell->cancel_prompt();
  EXPECT_ERROR(first.get(), kCancelled);
  fprintd.script({kMatch});
  EXPECT_EQ(ok("account_unlock_biometric")["signed_in"], true);
  // The cancel released the busy flag, so a new unlock runs and shows the third prompt.
  EXPECT_EQ(prompt_count(), 3u);
}

TEST_F(BiometricUnlock, ARecordOfAnotherServerIsRefusedBeforeAnyPrompt) {
  enable_and_lock();
  ::setenv("PM_ACCOUNT_ORIGIN", "https://accounts.example.net", 1);
  EXPECT_ERROR(call("account_unlock_biometric"), std::string(desktop::biometric_other_origin_text));
  // Still only the enable's prompt: the origin check comes before any prompt, and the record is
  // kept.
  EXPECT_EQ(prompt_count(), 1u);
  EXPECT_TRUE(std::filesystem::exists(biometric_file()));
}

TEST_F(BiometricUnlock, AFingerAddedInvalidatesTheRecordWithoutASignIn) {
  enable_and_lock();
  fprintd.set_fingers(me(), {"left-thumb", "right-index-finger"});
  fprintd.script({kMatch});
  const std::size_t before = sign_ins();
  EXPECT_ERROR(call("account_unlock_biometric"),
               "生物识别已失效（生物识别信息有变动，系统代码 0），请用主密码解锁后重新开启。");
  // No sign-in was tried: the change of enrolled fingers is caught before the stored secrets are
  // used.
  EXPECT_EQ(sign_ins(), before);
  EXPECT_FALSE(signed_in());
}

// Changes the master password on another device: the service's salt is
// new, so the stored unlock secrets no longer sign in.
void change_password_elsewhere(const std::string& secret_key) {
  // Signs in with a fresh client for the same origin and changes the password; a failed ASSERT
  // returns from this helper only.
  auto client = desktop::account_client_for_origin();
  ASSERT_TRUE(client.has_value());
  auto key = account::SecretKey::parse(secret_key);
  ASSERT_TRUE(key.has_value());
  auto session = AccountSession::login(std::move(*client), kEmail, bytes_of(kMaster), key->bytes());
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(
      session->change_password(bytes_of(kMaster), bytes_of("another horse battery"), key->bytes()));
}

testing_doubles::Fault dropped() {
  testing_doubles::Fault fault;
  fault.drop = true;
  return fault;
}
testing_doubles::Fault refused() {
  testing_doubles::Fault fault;
  fault.status = 401;
  fault.body = R"({"error":"invalid_credentials"})";
  fault.before_change = true;
  return fault;
}

TEST_F(BiometricUnlock, SignInFailuresDecideWhetherTheRecordStays) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::string text;
    bool record_kept;
  };
  // Only an unreachable service keeps the record; a refused proof or a changed password removes
  // it.
  const Case cases[] = {
      {"service unreachable", [this] { service.script("POST", "login/srp/start", dropped()); },
       "account_network_error", true},
      {"proof refused", [this] { service.script("POST", "login/srp/finish", refused()); },
       std::string(desktop::biometric_account_mismatch_text), false},
      {"password changed elsewhere", [this] { change_password_elsewhere(secret_key); },
       std::string(desktop::biometric_password_changed_text), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case enables again, since a previous case may have removed the record.
    enable_and_lock();
    c.arrange();
    fprintd.script({kMatch});
    auto answer = call("account_unlock_biometric");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.text);
    EXPECT_EQ(std::filesystem::exists(biometric_file()), c.record_kept);
    EXPECT_FALSE(signed_in());
    // Faults are cleared before the status and the retry, so only the case's own sign-in failed.
    service.clear_faults();
    EXPECT_EQ(ok("biometric_status")["enabled"], c.record_kept);
    // The busy flag went with the failed unlock.
    if (c.record_kept) {
      fprintd.script({kMatch});
      EXPECT_EQ(ok("account_unlock_biometric")["signed_in"], true);
    }
  }
}

TEST_F(BiometricUnlock, UnlockLinks) {
  // No record: the page asks for the password, no prompt.
  desktop::biometric_auto_unlock(*context.native, *shell);
  // With no record the link emits unlock-use-password and presents the shell once, without a
  // prompt.
  EXPECT_EQ(shell->names(), std::vector<std::string>{"unlock-use-password"});
  EXPECT_EQ(shell->presented, 1);

  // Already unlocked: nothing at all.
  renew_session();
  fprintd.script({kMatch});
  ok("biometric_enable");
  // Earlier events are cleared so the checks below see only what the link does.
  shell->events.clear();
  desktop::biometric_auto_unlock(*context.native, *shell);
  EXPECT_TRUE(shell->names().empty());
  // Already unlocked: no event and no prompt beyond the enable's.
  EXPECT_EQ(prompt_count(), 1u);

  // The user asks for the password.
  lock();
  shell->cancel_prompts = true;
  desktop::biometric_auto_unlock(*context.native, *shell);
  EXPECT_EQ(shell->names(), std::vector<std::string>{"unlock-use-password"});
  ASSERT_EQ(prompt_count(), 2u);
  EXPECT_EQ(shell->prompts[1]->reason, "为浏览器解锁 Quillet");
  EXPECT_EQ(shell->prompts[1]->cancel_title, "使用主密码");

  // A match: the page enters the account with the status, as the link's
  // task started from the runtime.
  shell->cancel_prompts = false;
  shell->events.clear();
  fprintd.script({kMatch});
  // The task runs on the runtime, so the test waits for its event rather than checking right away.
  desktop::spawn_unlock_task(runtime, context.native, shell);
  ASSERT_TRUE(testing_support::wait_until([&] { return !shell->names().empty(); }));
  ASSERT_EQ(shell->names(), std::vector<std::string>{"account-unlocked"});
  // The event's payload is the account status, signed in with the account's email.
  const auto payload = nlohmann::json::parse(shell->events[0].payload);
  EXPECT_EQ(payload["signed_in"], true);
  EXPECT_EQ(payload["email"], kEmail);
  EXPECT_TRUE(signed_in());
}

}  // namespace
