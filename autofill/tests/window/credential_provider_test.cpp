// The controller over a recording system context: the origin each request
// speaks for, the requests it refuses, and what reaches the system.
#include "autofill/credential_provider.hpp"

#include <gtest/gtest.h>

#include "../model/scripted_autofill_link.hpp"
#include "waiting.hpp"

namespace autofill {
namespace {

using Phase = AutoFillModel::Phase;
using testing_autofill::FakeSleeper;
using testing_autofill::key;
using testing_autofill::login;
using testing_autofill::ScriptedLink;
using Type = ServiceIdentifier::Type;

// Tests CredentialProviderViewController against RecordingContext, which stands in for the system
// by turning each completion, cancel and opened URL into a log line, and answers
// supportsOneTimeCodes from a flag. Each test hands the controller a request and checks the origin
// the model gets. It then runs the controller's private main context until the model reaches a
// phase, calls the model's actions and compares the system log. ScriptedLink's gate lets the last
// test close the sheet while a call is held.
class RecordingContext final : public SystemContext {
 public:
  void completeRequest(const std::string& user, const core::SecretText& password) override {
    log.push_back("password " + user + "/" + std::string(password.view()));
  }
  void completeOneTimeCodeRequest(const core::SecretText& code) override {
    log.push_back("code " + std::string(code.view()));
  }
  void completeAssertionRequest(const PasskeyAssertionCredential& c) override {
    log.push_back("assertion " + c.relyingParty);
  }
  void completeRegistrationRequest(const PasskeyRegistrationCredential& c) override {
    log.push_back("registration " + c.relyingParty);
  }
  void cancelRequest(ExtensionError code) override {
    log.push_back("cancel " + std::to_string(static_cast<int>(code)));
  }
  void openURL(std::string_view url) override { log.push_back("open " + std::string(url)); }
  bool supportsOneTimeCodes() const override { return one_time_codes; }

  std::vector<std::string> log;
  bool one_time_codes = true;
};

TEST(ServiceOrigin, TakesTheFirstHttpsSite) {
  struct Case {
    std::vector<ServiceID> ids;
    std::optional<std::string> origin;
  };
  // The flag marks a URL identifier. A domain is trimmed, lowercased and given https, and a domain
  // written with a scheme is refused. A URL must already be https and loses its path, query,
  // fragment and default port. User info is refused, blank identifiers are skipped, and the first
  // usable one wins.
  const Case cases[] = {
      {{{" \n Example.COM\t", false}}, "https://example.com"},
      {{{"https://Example.com:8443/path?q=1#f", true}}, "https://example.com:8443"},
      {{{"https://example.com:443/", true}}, "https://example.com"},
      {{{"example.com", true}}, std::nullopt},
      {{{"example.com", false}}, "https://example.com"},
      {{{"http://example.com", false}}, std::nullopt},
      {{{"https://ann@example.com", true}}, std::nullopt},
      {{{"https://ann:pw@example.com", true}}, std::nullopt},
      {{{"", false}, {"   ", true}, {"https://second.com", true}, {"https://third.com", true}},
       "https://second.com"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serviceOrigin(c.ids), c.origin) << (c.ids.empty() ? "(none)" : c.ids.front().raw);
  }
}

class ControllerTest : public ::testing::Test {
 protected:
  // A private main context, so the loops below run only what the controller queued on it.
  ControllerTest()
      : main_(g_main_context_new()),
        link_(std::make_shared<ScriptedLink>()),
        controller_(std::make_unique<CredentialProviderViewController>(
            system_, main_, link_, std::make_shared<FakeSleeper>())) {}
  ~ControllerTest() override {
    // The controller goes before the context it was given is released.
    controller_.reset();
    g_main_context_unref(main_);
  }

  AutoFillModel& model() { return controller_->model(); }
  template <class Condition>
  void run_until(Condition condition) {
    // Drains the context before each check, so the condition sees every step already queued.
    ASSERT_TRUE(testing_support::wait_until([&] {
      while (g_main_context_iteration(main_, FALSE)) {
      }
      return condition();
    }));
  }
  // Everything the controller queued has run.
  void drain() {
    while (g_main_context_iteration(main_, FALSE)) {
    }
  }

  RecordingContext system_;
  GMainContext* main_;
  std::shared_ptr<ScriptedLink> link_;
  std::unique_ptr<CredentialProviderViewController> controller_;
};

TEST_F(ControllerTest, RequestsWithoutASiteShowAMessageAndSendNothing) {
  // None of these requests reaches the link: each shows a message in the model, and status_calls
  // is still 0 at the end.
  controller_->prepareCredentialList({});
  drain();
  EXPECT_EQ(model().message, "这个 App 没有告诉系统它登录的是哪个网站，Quillet 无法匹配条目。");

  controller_->prepareOneTimeCodeCredentialList({{"http://example.com", Type::URL}});
  drain();
  EXPECT_EQ(model().message, "这个 App 没有告诉系统验证码属于哪个网站。");

  // An assertion with an empty relying party is refused even though a domain identifier is
  // present, and no passkey job is set.
  controller_->prepareCredentialList({{"example.com", Type::domain}}, {"", {1}, {}});
  drain();
  EXPECT_EQ(model().message, "这个 App 没有说明通行密钥属于哪个网站。");
  EXPECT_FALSE(model().passkeyJob);

  controller_->prepareInterfaceForPasskeyRegistration(
      PasskeyCredentialRequest{PasskeyCredentialIdentity{"", "ann", {1}, {2}}, {3}, {-7}});
  drain();
  EXPECT_EQ(model().message, "这个 App 没有说明通行密钥属于哪个网站。");

  // With no window, a no-interaction request is cancelled with 100, and a password request sent to
  // registration is cancelled with 0.
  controller_->provideCredentialWithoutUserInteraction(
      PasswordCredentialRequest{{{"example.com", Type::domain}, "ann"}});
  controller_->prepareInterfaceForPasskeyRegistration(
      PasswordCredentialRequest{{{"example.com", Type::domain}, "ann"}});
  drain();
  EXPECT_EQ(system_.log, (std::vector<std::string>{"cancel 100", "cancel 0"}));
  EXPECT_EQ(link_->status_calls, 0);
}

TEST_F(ControllerTest, PasswordRequestIsListedAndFilled) {
  controller_->prepareCredentialList({{"Example.com", Type::domain}});
  // The origin is set as soon as the request arrives, before the context runs, and the domain is
  // lowercased.
  EXPECT_EQ(model().origin, "https://example.com");
  run_until([&] { return model().phase == Phase::rows; });
  EXPECT_EQ(link_->last_origin, "https://example.com");
  model().fill(login);
  run_until([&] { return !system_.log.empty(); });
  EXPECT_EQ(system_.log, std::vector<std::string>{"password ann/pw"});

  // The window's cancel and unlock reach the system.
  model().cancelContext();
  model().openDesktop();
  // cancelContext and openDesktop reach the system at once, with no context iteration.
  EXPECT_EQ(system_.log[1], "cancel 1");
  EXPECT_EQ(system_.log[2], "open quillet://unlock");
}

TEST_F(ControllerTest, PasskeyAssertionsTakeTheirOriginAndAllowedIds) {
  controller_->prepareCredentialList({{"https://login.example.com", Type::URL}},
                                     {"Example.com", {1}, {{7}, {8}}});
  // With a URL identifier the origin comes from it instead of the relying party, and the allowed
  // ids pass through to the link.
  EXPECT_EQ(model().origin, "https://login.example.com");
  run_until([&] { return model().phase == Phase::rows; });
  EXPECT_EQ(link_->last_allow, (std::vector<Bytes>{{7}, {8}}));

  controller_->prepareCredentialList({}, {"Example.com", {1}, {}});
  // With no identifiers the relying party becomes the origin with its case kept, unlike a domain
  // identifier.
  EXPECT_EQ(model().origin, "https://Example.com");

  // A chosen passkey identity allows exactly its own credential.
  controller_->prepareInterfaceToProvideCredential(PasskeyCredentialRequest{
      PasskeyCredentialIdentity{"example.com", "ann", {9, 9}, {1}}, {1, 2}, {}});
  EXPECT_EQ(model().origin, "https://example.com");
  run_until([&] { return model().phase == Phase::rows; });
  // A chosen identity replaces any list with its own credential id, here {9, 9}; ScriptedLink
  // echoes the relying party into the assertion.
  EXPECT_EQ(link_->last_allow, (std::vector<Bytes>{{9, 9}}));
  model().assertPasskey(key);
  run_until([&] { return !system_.log.empty(); });
  EXPECT_EQ(system_.log, std::vector<std::string>{"assertion example.com"});
}

TEST_F(ControllerTest, ChosenOneTimeCodeIdentityNeedsTheSystemToAskForCodes) {
  const CredentialRequest request =
      OneTimeCodeCredentialRequest{{{"https://example.com", Type::URL}, "label"}};
  controller_->prepareInterfaceToProvideCredential(request);
  // codeJob is set because the system reports support for one-time codes.
  EXPECT_TRUE(model().codeJob);
  run_until([&] { return model().phase == Phase::rows; });
  model().fillCode(login);
  run_until([&] { return !system_.log.empty(); });
  EXPECT_EQ(system_.log, std::vector<std::string>{"code 123456"});

  // Without one-time-code requests, the identity is served as a password.
  system_.one_time_codes = false;
  controller_->prepareInterfaceToProvideCredential(request);
  // The same request then gives no code job but keeps the origin from its identifier.
  EXPECT_FALSE(model().codeJob);
  EXPECT_EQ(model().origin, "https://example.com");
}

TEST_F(ControllerTest, RegistrationUsesTheIdentityAlone) {
  controller_->prepareInterfaceForPasskeyRegistration(PasskeyCredentialRequest{
      PasskeyCredentialIdentity{"example.com", "ann", {}, {5}}, {1}, {-7, -257}});
  EXPECT_EQ(model().origin, "https://example.com");
  ASSERT_TRUE(model().passkeyJob);
  // The request is built from the identity's fields alone, and reaching rows makes no list call.
  EXPECT_EQ(std::get<AutoFillModel::Registration>(*model().passkeyJob),
            (RegistrationRequest{"example.com", "example.com", "ann", {5}, {1}, {-7, -257}}));
  run_until([&] { return model().phase == Phase::rows; });
  EXPECT_EQ(link_->list_calls, 0);
  model().createPasskey();
  run_until([&] { return !system_.log.empty(); });
  EXPECT_EQ(system_.log, std::vector<std::string>{"registration example.com"});
}

TEST_F(ControllerTest, ClosingTheSheetDropsALateReplyAndAGoneControllerDoesNothing) {
  std::promise<void> open;
  link_->gate = open.get_future().share();
  controller_->prepareCredentialList({{"example.com", Type::domain}});
  // The held call is the status check; closing the sheet before opening the gate makes its answer
  // arrive late.
  run_until([&] { return model().phase == Phase::checking; });
  controller_->viewDidDisappear();
  open.set_value();
  // Once the answer has returned and nothing is pending, the model is idle and no listing was
  // made, so the late reply was dropped.
  run_until([&] { return link_->returned == 1 && !g_main_context_pending(main_); });
  EXPECT_EQ(model().phase, Phase::idle);
  EXPECT_EQ(link_->list_calls, 0);

  // Copies of the model's callbacks outlive the controller, and calling them after reset writes
  // nothing to the system.
  const auto finish = model().finish;
  const auto cancel = model().cancelContext;
  controller_.reset();
  finish("ann", core::SecretText("pw"));
  cancel();
  EXPECT_TRUE(system_.log.empty());
}

}  // namespace
}  // namespace autofill
