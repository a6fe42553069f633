// The whole state of the request the AutoFill extension serves, and every
// step of it against the desktop program. The model lives on one GLib main
// context: its members are read and written there only. Each link exchange
// runs on a detached thread of its own and its outcome is posted back; a
// generation counter, raised by every reset, drops a late outcome unseen.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "autofill/link_client.hpp"
#include "autofill/link_records.hpp"
#include "vault_core/secret.hpp"

namespace autofill {

// The link operations the model calls (the client with its settings in the
// program). Called from background threads, one call per exchange.
class AutoFillLink {
 public:
  virtual ~AutoFillLink() = default;
  virtual ChannelStatus channelStatus() = 0;
  virtual std::expected<std::vector<Candidate>, LinkError> candidates(std::string origin,
                                                                      CandidateList list) = 0;
  virtual std::expected<PasswordCredential, LinkError> fill(std::string origin,
                                                            Candidate candidate) = 0;
  virtual std::expected<core::SecretText, LinkError> otpCode(std::string origin,
                                                             Candidate candidate) = 0;
  virtual std::expected<std::vector<PasskeyCandidate>, LinkError> passkeyCandidates(
      std::string rp_id, std::vector<Bytes> allow) = 0;
  virtual std::expected<PasskeyAssertionCredential, LinkError> passkeyAssert(
      std::string rp_id, PasskeyCandidate candidate, Bytes client_data_hash) = 0;
  virtual std::expected<PasskeyRegistrationCredential, LinkError> passkeyRegister(
      RegistrationRequest request) = 0;
  virtual std::expected<void, LinkError> saveLogin(std::string origin, std::string title,
                                                   std::string user, core::SecretText password) = 0;
};

// The link client over a socket.
std::shared_ptr<AutoFillLink> client_link(LinkSettings settings);

// Sleeps of the unlock poll on the model's context: `wake` runs there after
// `delay` has passed on the sleeper's clock.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds delay, std::function<void()> wake) = 0;
};

// A clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME),
// through a timer descriptor watched by `context`.
std::unique_ptr<Sleeper> boottime_sleeper(GMainContext* context);

class AutoFillModel {
 public:
  enum class Phase : std::uint8_t { idle, checking, locked, listing, rows, saving, filling, done };

  struct Assertion {
    std::string rpID;
    Bytes clientDataHash;
    std::vector<Bytes> allow;
    bool operator==(const Assertion&) const = default;
  };
  using Registration = RegistrationRequest;
  using PasskeyJob = std::variant<Assertion, Registration>;

  // `context` must be iterated by the thread that calls the operations.
  AutoFillModel(GMainContext* context, std::shared_ptr<AutoFillLink> link,
                std::shared_ptr<Sleeper> sleeper);
  AutoFillModel(const AutoFillModel&) = delete;
  AutoFillModel& operator=(const AutoFillModel&) = delete;
  ~AutoFillModel();

  // Observed members: whoever writes one calls changed().
  std::optional<std::string> origin;
  Phase phase = Phase::idle;
  std::vector<Candidate> rows;
  std::optional<std::string> message;
  std::optional<std::string> policy;
  std::string saveUsername;
  core::SecretText savePassword;
  bool showSaveForm = false;
  std::vector<PasskeyCandidate> passkeyRows;
  std::optional<PasskeyJob> passkeyJob;
  bool codeJob = false;

  // Installed by the controller; never cleared by reset.
  std::function<void(const std::string& user, const core::SecretText& password)> finish;
  std::function<void(const core::SecretText& code)> finishCode;
  std::function<void(const PasskeyAssertionCredential&)> finishPasskey;
  std::function<void(const PasskeyRegistrationCredential&)> finishRegistration;
  std::function<void()> cancelContext;
  std::function<void()> openDesktop;

  std::int64_t generation = 0;

  // Observers run after every change of the observed members.
  void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }
  void changed();

  void reset();
  void load();
  void unlockAndWait();
  void fill(const Candidate& candidate);
  void fillCode(const Candidate& candidate);
  void assertPasskey(const PasskeyCandidate& candidate);
  void createPasskey();
  void save();
  std::string suggestedTitle() const;

 private:
  // Runs `job` on a detached thread and `done` with its result on the
  // model's context, unless the model is gone by then.
  template <class Result>
  void background(std::function<Result(AutoFillLink&)> job, std::function<void(Result)> done);
  // The guarded step of every operation that waits for the desktop
  // program: the busy phase and progress text, the exchange, then, unless a
  // reset came meanwhile, `succeeded` with its value or the failure step.
  template <class Value, class Success>
  void guarded(Phase busy, const char* strict_text, const char* plain_text,
               std::function<std::expected<Value, LinkError>(AutoFillLink&)> job,
               Success succeeded);
  void failed(const LinkError& error);
  void poll_unlock(std::int64_t g, int tries);

  GMainContext* context_;
  std::shared_ptr<AutoFillLink> link_;
  std::shared_ptr<Sleeper> sleeper_;
  // Outcomes hold it weakly: a dropped model takes none.
  std::shared_ptr<AutoFillModel*> anchor_;
  std::vector<std::function<void()>> observers_;
};

}  // namespace autofill
