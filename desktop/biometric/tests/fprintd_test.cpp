// The user check over the fprintd double on the test's own system bus.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "fprintd_double.hpp"
#include "platform.hpp"
#include "skip_missing.hpp"

namespace biometric {
namespace {

// The double keys fingers by user name, so the tests enrol this process's effective user.
std::string me() {
  return ::getpwuid(::geteuid())->pw_name;
}

// Records what the window showed; can press the cancel button once the
// reader has started verifying.
class RecordingPrompt final : public Prompt {
 public:
  explicit RecordingPrompt(testing_doubles::FprintdDouble& fprintd) : fprintd_(fprintd) {}
  class Window final : public PromptWindow {
   public:
    Window(RecordingPrompt& owner, std::function<void()> cancel) : owner_(owner) {
      if (owner.cancel_when_verifying) {
        // The presser polls the double's call log every 10 ms for up to 1000 rounds, about ten
        // seconds. It presses cancel as soon as VerifyStart appears, or when the rounds run out.
        presser_ = std::thread([this, cancel, &owner] {
          for (int i = 0; i < 1000; ++i) {
            auto calls = owner.fprintd_.calls();
            if (std::ranges::count(calls, "VerifyStart") > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          cancel();
        });
      }
    }
    // Joining here keeps the thread from outliving the window and the cancel callback it captured.
    ~Window() override {
      if (presser_.joinable()) presser_.join();
    }
    void hint(std::string_view text) override { owner_.hints.emplace_back(text); }

   private:
    RecordingPrompt& owner_;
    std::thread presser_;
  };
  // The reason and cancel title of every window shown are recorded, so tests can read the last
  // ones after several verifications.
  std::unique_ptr<PromptWindow> show(std::string_view reason, std::string_view cancel_title,
                                     std::function<void()> on_cancel) override {
    reasons.emplace_back(reason);
    titles.emplace_back(cancel_title);
    return std::make_unique<Window>(*this, std::move(on_cancel));
  }

  bool cancel_when_verifying = false;
  std::vector<std::string> reasons, titles, hints;

 private:
  testing_doubles::FprintdDouble& fprintd_;
};

class Fprintd : public ::testing::Test {
 protected:
  // Skips the test when the double's bus daemon did not start. Otherwise it points the system bus
  // at the double, so FprintdUserCheck talks to it, and enrols one finger for this user.
  void SetUp() override {
    REQUIRE_OR_SKIP(fprintd.running(), "dbus-daemon");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fprintd.address().c_str(), 1);
    fprintd.set_fingers(me(), {"right-index-finger"});
  }
  Outcome<void> verify() { return check.verify(prompt, "解锁 Quillet", "使用主密码"); }
  std::int32_t code_of(const Outcome<void>& o) { return o ? 0 : o.error().code; }

  testing_doubles::FprintdDouble fprintd;
  detail::FprintdUserCheck check;
  RecordingPrompt prompt{fprintd};
};

// Only this user's fingers are reported, in the order given. With no fingers the code is
// kNotEnrolled, with no reader it is kUnavailable, and reading the enrolment never claims the
// device.
TEST_F(Fprintd, EnrolmentNamesTheReaderAndThisUsersFingers) {
  fprintd.set_fingers(me(), {"left-thumb", "right-index-finger"});
  fprintd.set_fingers("someone-else", {"left-little-finger"});
  auto enrolment = check.enrolment();
  ASSERT_TRUE(enrolment.has_value());
  EXPECT_EQ(enrolment->reader, "Double Reader");
  EXPECT_EQ(enrolment->fingers, (std::vector<std::string>{"left-thumb", "right-index-finger"}));

  fprintd.set_fingers(me(), {});
  EXPECT_EQ(check.enrolment().error().code, kNotEnrolled);
  fprintd.set_reader(std::nullopt);
  EXPECT_EQ(check.enrolment().error().code, kUnavailable);
  EXPECT_EQ(std::ranges::count(fprintd.calls(), "Claim"), 0);
}

TEST_F(Fprintd, VerificationOutcomes) {
  struct Case {
    const char* what;
    std::vector<testing_doubles::FprintdDouble::Scan> scans;
    std::int32_t code;
    std::size_t hints;
  };
  // Each scan lists the verify results the double will report. The hints column counts the hints
  // shown before the outcome: a retry or a non-final no-match adds one, and the third no-match
  // ends in kNotVerified.
  const Case cases[] = {
      {"match", {{{"verify-match", true}}}, kSuccess, 0},
      {"retry then match", {{{"verify-retry-scan", false}, {"verify-match", true}}}, kSuccess, 1},
      {"no match then match", {{{"verify-no-match", true}}, {{"verify-match", true}}}, kSuccess, 1},
      {"three no matches",
       {{{"verify-no-match", true}}, {{"verify-no-match", true}}, {{"verify-no-match", true}}},
       kNotVerified,
       2},
      {"disconnected", {{{"verify-disconnected", true}}}, kUnavailable, 0},
      {"unknown error", {{{"verify-unknown-error", true}}}, kOtherFailure, 0},
  };
  for (const auto& c : cases) {
    prompt.hints.clear();
    fprintd.script(c.scans);
    EXPECT_EQ(code_of(verify()), c.code) << c.what;
    EXPECT_EQ(prompt.hints.size(), c.hints) << c.what;
    // After every outcome, including failures, the reader must be released again.
    EXPECT_FALSE(fprintd.claimed()) << c.what;
  }
  EXPECT_EQ(prompt.reasons.back(), "解锁 Quillet");
  EXPECT_EQ(prompt.titles.back(), "使用主密码");
}

TEST_F(Fprintd, CancelStopsAndReleasesTheReader) {
  prompt.cancel_when_verifying = true;
  // An empty scan sends no result, so only the presser's cancel can end the verification.
  fprintd.script({{}});  // held open
  EXPECT_EQ(code_of(verify()), kCancelled);
  const auto calls = fprintd.calls();
  ASSERT_GE(calls.size(), 3u);
  // The last three calls show the order on cancel: stop verifying, then release the claim.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"VerifyStart", "VerifyStop", "Release"}));
  EXPECT_FALSE(fprintd.claimed());
}

TEST_F(Fprintd, ServiceErrorsMapToTheCodeTable) {
  struct Case {
    const char* method;
    const char* error;
    std::int32_t code;
  };
  const Case cases[] = {
      {"Claim", "net.reactivated.Fprint.Error.PermissionDenied", kUnavailable},
      {"Claim", "net.reactivated.Fprint.Error.AlreadyInUse", kUnavailable},
      {"VerifyStart", "net.reactivated.Fprint.Error.Internal", kOtherFailure},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh double so that one case's scripted failure cannot carry into the
    // next; the bus address is switched to it before the check runs.
    testing_doubles::FprintdDouble fresh;
    ASSERT_TRUE(fresh.running());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fresh.address().c_str(), 1);
    fresh.set_fingers(me(), {"right-index-finger"});
    fresh.fail(c.method, c.error);
    RecordingPrompt p{fresh};
    auto outcome = check.verify(p, "r", "c");
    EXPECT_EQ(code_of(outcome), c.code) << c.error;
    // The D-Bus error must survive as a nonzero system code alongside the mapped code.
    EXPECT_NE(outcome.error().system_code, 0) << c.error;
  }
  // No fprintd at all on the bus.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // With nothing listening at that address, reading the enrolment reads as unavailable.
  EXPECT_EQ(check.enrolment().error().code, kUnavailable);
}

}  // namespace
}  // namespace biometric
