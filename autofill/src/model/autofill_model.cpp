/*
 * Drives an autofill picker as a phase state machine over an AutoFillLink. Each link call runs on
 * a detached thread through background, and its result comes back on the model's GMainContext
 * through an idle source. A generation counter, bumped by reset, makes results that belong to an
 * earlier request return without effect. A shared anchor pointer, cleared in the destructor, lets
 * queued callbacks see that the model is gone. load checks channel status and then lists passkeys
 * and logins; the fill, code, passkey and save actions go through guarded; unlockAndWait polls
 * status through a Sleeper until the channel is unlocked.
 */
#include "autofill/autofill_model.hpp"

#include <curl/curl.h>
#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <thread>

namespace autofill {
namespace {

// With these values, polling gives up after 30 checks spaced 2000 ms apart, so after about one
// minute.
constexpr int unlock_tries = 30;
constexpr std::chrono::milliseconds unlock_interval{2000};

// The client over its settings.
class ClientLink final : public AutoFillLink {
 public:
  explicit ClientLink(LinkSettings settings) : s_(std::move(settings)) {}
  ChannelStatus channelStatus() override { return linkChannelStatus(s_); }
  std::expected<std::vector<Candidate>, LinkError> candidates(std::string origin,
                                                              CandidateList list) override {
    return linkCandidates(s_, origin, list);
  }
  std::expected<PasswordCredential, LinkError> fill(std::string origin, Candidate c) override {
    return linkFill(s_, origin, c);
  }
  std::expected<core::SecretText, LinkError> otpCode(std::string origin, Candidate c) override {
    return linkOtpCode(s_, origin, c);
  }
  std::expected<std::vector<PasskeyCandidate>, LinkError> passkeyCandidates(
      std::string rp_id, std::vector<Bytes> allow) override {
    return linkPasskeyCandidates(s_, rp_id, allow);
  }
  std::expected<PasskeyAssertionCredential, LinkError> passkeyAssert(std::string rp_id,
                                                                     PasskeyCandidate c,
                                                                     Bytes hash) override {
    return linkPasskeyAssert(s_, rp_id, c, hash);
  }
  std::expected<PasskeyRegistrationCredential, LinkError> passkeyRegister(
      RegistrationRequest request) override {
    return linkPasskeyRegister(s_, request);
  }
  std::expected<void, LinkError> saveLogin(std::string origin, std::string title, std::string user,
                                           core::SecretText password) override {
    return linkSaveLogin(s_, origin, title, user, password);
  }

 private:
  LinkSettings s_;
};

// CLOCK_BOOTTIME keeps counting while the system is suspended, so time spent in suspend counts
// toward the delay. If the timer cannot be created or armed, the function returns and wake is
// never called.
class BoottimeSleeper final : public Sleeper {
 public:
  explicit BoottimeSleeper(GMainContext* context) : context_(context) {}
  void sleep(std::chrono::milliseconds delay, std::function<void()> wake) override {
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return;
    itimerspec when{};
    // The delay is split into whole seconds and the remainder in nanoseconds: 1500 ms gives tv_sec
    // 1 and tv_nsec 500000000. it_interval stays zero, so the timer fires once.
    when.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000);
    when.it_value.tv_nsec = static_cast<long>(delay.count() % 1000 * 1'000'000);
    if (::timerfd_settime(fd, 0, &when, nullptr) != 0) {
      ::close(fd);
      return;
    }
    struct Waiting {
      int fd;
      std::function<void()> wake;
    };
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(
        source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
          auto* waiting = static_cast<Waiting*>(data);
          // wake is moved out and cleared before it is called, so it runs at most once.
          // G_SOURCE_REMOVE then runs the destroy function, which closes the fd and frees the
          // Waiting.
          auto wake = std::move(waiting->wake);
          waiting->wake = nullptr;
          if (wake) wake();
          return G_SOURCE_REMOVE;
        }),
        new Waiting{fd, std::move(wake)}, +[](gpointer data) {
          auto* waiting = static_cast<Waiting*>(data);
          ::close(waiting->fd);
          delete waiting;
        });
    g_source_attach(source, context_);
    // After attach the context holds its own reference, so dropping this one keeps the source
    // alive until it fires.
    g_source_unref(source);
  }

 private:
  GMainContext* context_;
};

// The description the message line shows for a failed exchange.
std::string description(const LinkError& error) {
  return error.description();
}

// Only the exact value "strict" selects the confirm-in-app wording; a missing policy counts as not
// strict.
bool strict(const std::optional<std::string>& policy) {
  return policy && *policy == "strict";
}

}  // namespace

std::shared_ptr<AutoFillLink> client_link(LinkSettings settings) {
  return std::make_shared<ClientLink>(std::move(settings));
}

std::unique_ptr<Sleeper> boottime_sleeper(GMainContext* context) {
  return std::make_unique<BoottimeSleeper>(context);
}

// anchor_ points back at this model. Callbacks keep weak copies of it and check them to learn
// whether the model still exists.
AutoFillModel::AutoFillModel(GMainContext* context, std::shared_ptr<AutoFillLink> link,
                             std::shared_ptr<Sleeper> sleeper)
    : context_(g_main_context_ref(context)),
      link_(std::move(link)),
      sleeper_(std::move(sleeper)),
      anchor_(std::make_shared<AutoFillModel*>(this)) {}

AutoFillModel::~AutoFillModel() {
  // Resetting the anchor first expires every weak copy, so results and sleeps still queued do
  // nothing afterwards.
  anchor_.reset();
  g_main_context_unref(context_);
}

void AutoFillModel::changed() {
  for (const auto& observer : observers_) observer();
}

// The job runs on a new detached thread with its own copy of link_. The result is posted back
// through an idle source on context_, and done runs there only while the anchor lives. Once
// released, the Outcome is owned by the source, and its destroy function frees it whether or not
// done ran.
template <class Result>
void AutoFillModel::background(std::function<Result(AutoFillLink&)> job,
                               std::function<void(Result)> done) {
  struct Outcome {
    std::weak_ptr<AutoFillModel*> anchor;
    std::function<void(Result)> done;
    std::optional<Result> result;
  };
  auto outcome = std::make_unique<Outcome>(Outcome{anchor_, std::move(done), std::nullopt});
  // This extra reference keeps the context valid for the thread even if the model releases its own
  // reference first; it is dropped after the attach.
  GMainContext* context = g_main_context_ref(context_);
  // The thread keeps the link alive; the model may be gone when it ends.
  std::thread([link = link_, job = std::move(job), outcome = std::move(outcome),
               context]() mutable {
    outcome->result.emplace(job(*link));
    // Always queued (never run on this thread, as an invoke could be).
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          auto* o = static_cast<Outcome*>(data);
          // This checks only that the model still exists; each done callback compares the
          // generation itself.
          if (o->anchor.lock()) o->done(std::move(*o->result));
          return G_SOURCE_REMOVE;
        },
        outcome.release(), +[](gpointer data) { delete static_cast<Outcome*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
    g_main_context_unref(context);
  }).detach();
}

void AutoFillModel::reset() {
  // Any pending callback that captured an older generation now returns without touching state.
  ++generation;
  origin.reset();
  phase = Phase::idle;
  rows.clear();
  message.reset();
  policy.reset();
  saveUsername.clear();
  savePassword.clear();
  showSaveForm = false;
  passkeyRows.clear();
  passkeyJob.reset();
  codeJob = false;
  changed();
}

void AutoFillModel::failed(const LinkError& error) {
  phase = Phase::rows;
  message = description(error);
  changed();
}

void AutoFillModel::load() {
  // Without an origin nothing is listed and the phase stays as it is.
  if (!origin) return;
  const std::int64_t g = generation;
  phase = Phase::checking;
  message.reset();
  changed();
  background<ChannelStatus>(
      [](AutoFillLink& link) { return link.channelStatus(); },
      [this, g](ChannelStatus status) {
        if (generation != g) return;
        policy = status.policy;
        if (!status.unlocked) {
          phase = Phase::locked;
          changed();
          return;
        }
        phase = Phase::listing;
        // A pending registration lists nothing and goes straight to rows, which is the phase
        // createPasskey requires.
        if (passkeyJob && std::holds_alternative<Registration>(*passkeyJob)) {
          phase = Phase::rows;
          changed();
          return;
        }
        changed();

        const auto list_failed = [this](const LinkError& error) {
          rows.clear();
          phase = Phase::rows;
          message = description(error);
          // denied with locked or signed_out, and noDesktop, put the model in the locked phase
          // with the message kept; other errors leave it in rows with an empty list.
          const bool locked = (error.kind() == LinkError::Case::denied &&
                               (error.detail() == "locked" || error.detail() == "signed_out")) ||
                              error.kind() == LinkError::Case::noDesktop;
          if (locked) phase = Phase::locked;
          changed();
        };
        using Rows = std::expected<std::vector<Candidate>, LinkError>;
        using Passkeys = std::expected<std::vector<PasskeyCandidate>, LinkError>;
        const auto list_logins = [this, g, list_failed](std::vector<PasskeyCandidate> passkeys) {
          const std::string site = *origin;
          // codeJob switches the request to the one-time-code list instead of the password list.
          const CandidateList list = codeJob ? CandidateList::codes : CandidateList::passwords;
          background<Rows>(
              [site, list](AutoFillLink& link) { return link.candidates(site, list); },
              [this, g, list_failed, passkeys = std::move(passkeys)](Rows got) mutable {
                if (generation != g) return;
                if (!got) return list_failed(got.error());
                // Passkeys are kept only when the login list also succeeds; a login failure
                // discards them.
                passkeyRows = std::move(passkeys);
                rows = std::move(*got);
                phase = Phase::rows;
                changed();
              });
        };
        if (passkeyJob) {
          // Registration jobs returned earlier, so here the job is expected to hold an Assertion.
          const Assertion job = std::get<Assertion>(*passkeyJob);
          background<Passkeys>(
              [job](AutoFillLink& link) { return link.passkeyCandidates(job.rpID, job.allow); },
              [this, g, list_failed, list_logins](Passkeys got) {
                if (generation != g) return;
                if (!got) return list_failed(got.error());
                list_logins(std::move(*got));
              });
        } else {
          // Without a passkey job, logins are listed with an empty passkey list.
          list_logins({});
        }
      });
}

void AutoFillModel::unlockAndWait() {
  const std::int64_t g = generation;
  if (openDesktop) openDesktop();
  message = "请在 Quillet 里解锁…";
  changed();
  // The first status check happens after one interval, not right away.
  poll_unlock(g, 0);
}

void AutoFillModel::poll_unlock(std::int64_t g, int tries) {
  std::weak_ptr<AutoFillModel*> anchor = anchor_;
  sleeper_->sleep(unlock_interval, [this, anchor, g, tries] {
    if (!anchor.lock() || generation != g) return;
    background<ChannelStatus>([](AutoFillLink& link) { return link.channelStatus(); },
                              [this, g, tries](ChannelStatus status) {
                                if (status.unlocked) {
                                  message.reset();
                                  changed();
                                  load();
                                  return;
                                }
                                // tries starts at 0, so the give-up message comes when the check
                                // made with tries 29 still reports the channel locked.
                                if (tries + 1 == unlock_tries) {
                                  if (generation == g) {
                                    message = "Quillet 还没有解锁。";
                                    changed();
                                  }
                                  return;
                                }
                                poll_unlock(g, tries + 1);
                              });
  });
}

// Sets the busy phase and a message chosen by policy, then runs the job in the background. Stale
// generations are ignored, an error goes to failed (back to rows with a message), and a success
// calls succeeded with the value, or with no argument when Value is void.
template <class Value, class Success>
void AutoFillModel::guarded(Phase busy, const char* strict_text, const char* plain_text,
                            std::function<std::expected<Value, LinkError>(AutoFillLink&)> job,
                            Success succeeded) {
  using Result = std::expected<Value, LinkError>;
  const std::int64_t g = generation;
  phase = busy;
  message = strict(policy) ? strict_text : plain_text;
  changed();
  background<Result>(std::move(job), [this, g, succeeded = std::move(succeeded)](Result got) {
    if (generation != g) return;
    if (!got) return failed(got.error());
    if constexpr (std::is_void_v<Value>) {
      succeeded();
    } else {
      succeeded(*got);
    }
  });
}

void AutoFillModel::fill(const Candidate& candidate) {
  // Because of the rows check, a second fill is refused while one is in flight, since guarded has
  // moved the phase to filling.
  if (!origin || phase != Phase::rows) return;
  guarded<PasswordCredential>(
      Phase::filling, "请在 Quillet 里确认填入…", "正在填入…",
      [site = *origin, candidate](AutoFillLink& link) { return link.fill(site, candidate); },
      [this](const PasswordCredential& credential) {
        phase = Phase::done;
        changed();
        if (finish) finish(credential.user, credential.password);
      });
}

void AutoFillModel::fillCode(const Candidate& candidate) {
  // Codes are filled only when the list was loaded in code mode.
  if (!origin || phase != Phase::rows || !codeJob) return;
  guarded<core::SecretText>(
      Phase::filling, "请在 Quillet 里确认填入…", "正在填入…",
      [site = *origin, candidate](AutoFillLink& link) { return link.otpCode(site, candidate); },
      [this](const core::SecretText& code) {
        phase = Phase::done;
        changed();
        if (finishCode) finishCode(code);
      });
}

void AutoFillModel::assertPasskey(const PasskeyCandidate& candidate) {
  if (!passkeyJob || !std::holds_alternative<Assertion>(*passkeyJob) || phase != Phase::rows)
    return;
  guarded<PasskeyAssertionCredential>(
      Phase::filling, "请在 Quillet 里确认登录…", "正在登录…",
      [job = std::get<Assertion>(*passkeyJob), candidate](AutoFillLink& link) {
        return link.passkeyAssert(job.rpID, candidate, job.clientDataHash);
      },
      [this](const PasskeyAssertionCredential& credential) {
        phase = Phase::done;
        changed();
        if (finishPasskey) finishPasskey(credential);
      });
}

void AutoFillModel::createPasskey() {
  if (!passkeyJob || !std::holds_alternative<Registration>(*passkeyJob) || phase != Phase::rows)
    return;
  guarded<PasskeyRegistrationCredential>(
      Phase::saving, "请在 Quillet 里确认创建…", "正在创建…",
      [job = std::get<Registration>(*passkeyJob)](AutoFillLink& link) {
        return link.passkeyRegister(job);
      },
      [this](const PasskeyRegistrationCredential& credential) {
        phase = Phase::done;
        changed();
        if (finishRegistration) finishRegistration(credential);
      });
}

void AutoFillModel::save() {
  // An empty password or a missing origin only sets a prompt; nothing is sent.
  if (!origin || savePassword.empty()) {
    message = "请输入密码。";
    changed();
    return;
  }
  // The values of this moment are the ones sent and later filled.
  const std::string title = suggestedTitle();
  const std::string user = saveUsername;
  // The password is shared by the job thread and the done callback. Each send takes a clone, so
  // the shared copy is still there to hand to finish.
  auto password = std::make_shared<core::SecretText>(savePassword.clone());
  guarded<void>(
      Phase::saving, "请在 Quillet 里确认保存…", "正在保存…",
      [site = *origin, title, user, password](AutoFillLink& link) {
        return link.saveLogin(site, title, user, password->clone());
      },
      [this, user, password] {
        // The form's password is cleared on success, while finish still gets the shared copy that
        // was sent.
        savePassword.clear();
        phase = Phase::done;
        changed();
        if (finish) finish(user, *password);
      });
}

std::string AutoFillModel::suggestedTitle() const {
  const std::string fallback = "登录";
  if (!origin) return fallback;
  CURLU* url = curl_url();
  if (url == nullptr) return fallback;
  char* host_text = nullptr;
  const bool parsed = curl_url_set(url, CURLUPART_URL, origin->c_str(), 0) == CURLUE_OK &&
                      curl_url_get(url, CURLUPART_HOST, &host_text, 0) == CURLUE_OK;
  std::string host = parsed && host_text != nullptr ? host_text : "";
  curl_free(host_text);
  curl_url_cleanup(url);
  if (host.empty()) return fallback;

  std::vector<std::string_view> labels;
  // Empty labels are skipped, so "a..b" yields a and b; the loop ends once start passes the end of
  // the host.
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    if (dot > start) labels.emplace_back(host.data() + start, dot - start);
    start = dot + 1;
  }
  static constexpr std::array<std::string_view, 14> dropped = {
      "www",  "sso", "login",    "account", "accounts", "my",     "app",
      "auth", "id",  "passport", "idmsa",   "signin",   "secure", "api"};
  std::size_t first = 0;
  while (labels.size() - first >= 3 &&
         std::find(dropped.begin(), dropped.end(), labels[first]) != dropped.end())
    ++first;
  // No label remains only when the host is all dots; then the raw host is returned.
  if (first >= labels.size() || labels[first].empty()) return host;

  const std::string_view label = labels[first];
  std::int32_t end = 0;
  UChar32 c = 0;
  // U8_NEXT decodes the first code point, which may span several bytes, and moves end past it.
  // Only that code point is uppercased with ICU, and the rest of the label is appended unchanged.
  U8_NEXT(label.data(), end, static_cast<std::int32_t>(label.size()), c);
  std::string upper;
  icu::UnicodeString(c).toUpper().toUTF8String(upper);
  return upper + std::string(label.substr(static_cast<std::size_t>(end)));
}

}  // namespace autofill
