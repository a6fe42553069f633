// Doubles of the model's link and sleeper for the model's and the
// controller's tests.
#pragma once

#include <gtest/gtest.h>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "autofill/autofill_model.hpp"

namespace testing_autofill {

using namespace autofill;

// Doubles for the model's link and sleeper. ScriptedLink answers each call from a public field the
// test sets, logs the call's name, can hold the call at a shared gate, and counts the call once it
// finishes. FakeSleeper keeps the one pending wake until the test fires it. login and key are the
// default rows, and login's id "a" is the widget name the view tests look for on a row button.
inline const Candidate login{"a", 1, "Example", "ann", "https://example.com"};
inline const PasskeyCandidate key{"k", 2, "Example", "ann", "", "Y3JlZA", "example.com"};

// Answers from what the test set; every call counted; calls may be held at
// a gate until the test opens it.
class ScriptedLink final : public AutoFillLink {
 public:
  ChannelStatus status{true, "balanced"};
  // Both candidate lists answer with logins; assign an unexpected LinkError to make listing fail.
  std::expected<std::vector<Candidate>, LinkError> logins = std::vector<Candidate>{login};
  std::expected<std::vector<PasskeyCandidate>, LinkError> passkeys =
      std::vector<PasskeyCandidate>{key};
  // Default-constructed, so saveLogin succeeds unless the test assigns an error.
  std::expected<void, LinkError> saved;
  // When set, fill returns this error instead of a credential; no other call reads it.
  std::optional<LinkError> fails;
  // Atomic, so the test can read these counts while a call is held at the gate. list_calls counts
  // both candidates and passkeyCandidates.
  std::atomic<int> status_calls{0};
  std::atomic<int> list_calls{0};
  std::atomic<int> returned{0};
  std::mutex mutex;
  std::deque<std::string> log;
  // While invalid, calls return at once. Once it is given a shared_future, every call waits in
  // finish until that promise is set.
  std::shared_future<void> gate;
  std::string last_origin;
  std::vector<Bytes> last_allow;

  ChannelStatus channelStatus() override {
    ++status_calls;
    return finish("status", status);
  }
  std::expected<std::vector<Candidate>, LinkError> candidates(std::string origin,
                                                              CandidateList list) override {
    {
      std::lock_guard lock(mutex);
      last_origin = origin;
    }
    ++list_calls;
    // A code list is logged as otp_candidates, but both kinds answer with the same logins.
    return finish(list == CandidateList::codes ? "otp_candidates" : "candidates", logins);
  }
  std::expected<PasswordCredential, LinkError> fill(std::string, Candidate c) override {
    if (fails)
      return finish("fill", std::expected<PasswordCredential, LinkError>(std::unexpected(*fails)));
    // The user comes from the chosen candidate and the password is always pw, so filling login
    // yields ann/pw.
    return finish("fill", std::expected<PasswordCredential, LinkError>(
                              PasswordCredential{c.username, core::SecretText("pw")}));
  }
  std::expected<core::SecretText, LinkError> otpCode(std::string, Candidate) override {
    return finish("otp_code",
                  std::expected<core::SecretText, LinkError>(core::SecretText("123456")));
  }
  std::expected<std::vector<PasskeyCandidate>, LinkError> passkeyCandidates(
      std::string, std::vector<Bytes> allow) override {
    {
      std::lock_guard lock(mutex);
      last_allow = allow;
    }
    ++list_calls;
    return finish("passkey_candidates", passkeys);
  }
  std::expected<PasskeyAssertionCredential, LinkError> passkeyAssert(std::string rp,
                                                                     PasskeyCandidate,
                                                                     Bytes hash) override {
    return finish("passkey_assert", std::expected<PasskeyAssertionCredential, LinkError>(
                                        PasskeyAssertionCredential{{}, rp, {1}, hash, {2}, {3}}));
  }
  std::expected<PasskeyRegistrationCredential, LinkError> passkeyRegister(
      RegistrationRequest r) override {
    return finish("passkey_register",
                  std::expected<PasskeyRegistrationCredential, LinkError>(
                      PasskeyRegistrationCredential{r.rpID, r.clientDataHash, {1}, {2}}));
  }
  std::expected<void, LinkError> saveLogin(std::string, std::string title, std::string user,
                                           core::SecretText password) override {
    // The password text is part of the log entry, so a test can check what was saved from log
    // alone.
    return finish("save " + title + " " + user + " " + std::string(password.view()), saved);
  }

 private:
  template <class T>
  T finish(std::string what, const T& answer) {
    {
      // The name is logged before the gate, so a held call already shows in log.
      std::lock_guard lock(mutex);
      log.push_back(std::move(what));
    }
    if (gate.valid()) gate.wait();
    T copy = copy_of(answer);
    // Counted only after the copy, so returned shows calls that have come back, not calls that
    // have started.
    ++returned;
    return copy;
  }
  template <class T>
  static T copy_of(const T& t) {
    return t;
  }
  // Answers that hold SecretText are rebuilt through clone() instead of the generic copy; an error
  // is passed on unchanged.
  static std::expected<core::SecretText, LinkError> copy_of(
      const std::expected<core::SecretText, LinkError>& t) {
    if (!t) return std::unexpected(t.error());
    return t->clone();
  }
  static std::expected<PasswordCredential, LinkError> copy_of(
      const std::expected<PasswordCredential, LinkError>& t) {
    if (!t) return std::unexpected(t.error());
    return PasswordCredential{t->user, t->password.clone()};
  }
};

// Records every requested delay but keeps only the latest wake, so a second sleep before wake()
// replaces the first callback.
class FakeSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds delay, std::function<void()> wake) override {
    delays.push_back(delay);
    pending = std::move(wake);
  }
  // Wakes the one sleeping poll.
  void wake() {
    // The slot is emptied before the call, so a callback that sleeps again leaves its new wake
    // pending. Calling wake() with nothing pending fails the test.
    auto w = std::move(pending);
    pending = nullptr;
    ASSERT_TRUE(w);
    w();
  }
  std::vector<std::chrono::milliseconds> delays;
  std::function<void()> pending;
};

}  // namespace testing_autofill
