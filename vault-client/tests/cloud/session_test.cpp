// The device session against the double: service check, challenge rules,
// token rule, the confirmed closing logout and the operation deadline.
#include "cloud_test_support.hpp"
#include "expect_error.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/signatures.hpp"
#include "vault_core/uuid.hpp"

namespace cloud_test {
namespace {

// Runs whole device sessions through the shared client against the double, with devices a and b
// registered before each test. A session is health, config, challenge, login, the action, then
// logout. The tests pin where each fault stops that chain: a bad health or config answer stops
// before the challenge, a bad challenge message before the login, and a bad token before the
// action. An unconfirmed logout replaces the action's result. challenge_reply and scoped build the
// forged challenge replies that the double is scripted to send.
class SessionTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    register_ab();
  }
  const core::UnlockedVault& a() const { return devices().a(); }

  // A challenge reply for device a with the given id, message tail and
  // changes to the scope.
  static std::string challenge_reply(const std::string& id, const std::string& message) {
    return R"({"id":")" + id + R"(","message":")" + message + R"("})";
  }
  std::string scoped(const std::string& id, const std::string& tail) const {
    // Starts with a's challenge prefix, so only the id and the hex tail vary. Cases that change
    // the origin, device or revision spell the whole message out instead.
    return core::challenge_prefix(a()) + id + ":" + tail;
  }
};

TEST_F(SessionTest, PullsItemsInOneSessionAndLogsOut) {
  // One envelope serves both seeded items, which differ only in id and revision. The client is
  // expected to keep the double's order, so the second item has revision 7.
  auto envelope = a().encrypt("0b4c3a9e-8f54-4c58-9a53-2b8f3c1d2e4f", 1, core::as_bytes("x"));
  ASSERT_TRUE(envelope);
  std::vector<core::Item> seeded;
  seeded.push_back({"0b4c3a9e-8f54-4c58-9a53-2b8f3c1d2e4f", 1, *envelope});
  seeded.push_back({"1b4c3a9e-8f54-4c58-9a53-2b8f3c1d2e4f", 7, *envelope});
  service().seed_items(std::move(seeded));

  auto items = client().pull_items(a());
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].revision, 7u);
  // One items fetch costs exactly these six requests in this order.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET health", "GET config", "POST challenge",
                                                  "POST login", "GET items", "POST logout"}));
  const auto log = service().log();
  // The challenge body holds only the device id. The login body opens with device_id and then id,
  // in sorted key order, and goes without authorization, while the items request carries it.
  EXPECT_EQ(log[2].body, R"({"device_id":")" + a().device_id() + R"("})");
  EXPECT_TRUE(log[3].body.starts_with(R"({"device_id":")" + a().device_id() + R"(","id":")"));
  EXPECT_FALSE(log[3].authorization);
  EXPECT_TRUE(log[4].authorization);
  // The logout posts an empty object, after which the double must hold no open token.
  EXPECT_EQ(log[5].body, "{}");
  EXPECT_EQ(service().open_tokens(), 0u);
}

TEST_F(SessionTest, HealthMustBeExactlyOkVersionAndFormat) {
  struct Case {
    std::string status, version;
    std::uint32_t format;
  };
  const auto& c = client();
  // Each case breaks one field: a non-ok status, another or shorter version, a trailing space, or
  // another format. Each must stop after the health request with incompatible_service.
  for (const Case& test : {Case{"degraded", "0.2.2", 2}, Case{"ok", "0.2.3", 2},
                           Case{"ok", "0.2", 2}, Case{"ok", "0.2.2 ", 2}, Case{"ok", "0.2.2", 3}}) {
    service().reset();
    register_ab();
    service().set_health(test.status, test.version, test.format);
    auto result = c.pull_items(a());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), messages::incompatible_service) << test.version;
    EXPECT_EQ(requests(), std::vector<std::string>{"GET health"});
  }
}

TEST_F(SessionTest, ConfigurationMustMatchBeforeAnyChallenge) {
  const auto& c = client();
  // Each step changes one config property and expects its own message; the final count shows that
  // none of the four runs reached the challenge.
  service().set_config_format(3);
  EXPECT_ERROR(c.pull_items(a()), messages::incompatible_format);

  service().set_config_format(2);
  service().set_vault(a().vault_id(), false);  // a vault id without initialisation
  EXPECT_ERROR(c.pull_items(a()), messages::not_initialized);

  // An initialised vault with no id is a mismatch, just as a different id is.
  service().set_vault(std::nullopt, true);
  EXPECT_ERROR(c.pull_items(a()), messages::vault_mismatch);

  service().set_vault(core::new_identifier(), true);
  EXPECT_ERROR(c.pull_items(a()), messages::vault_mismatch);
  EXPECT_EQ(service().count("POST", "challenge"), 0u);
}

TEST_F(SessionTest, DeviceOfAnotherOriginSendsNothing) {
  // A device made for another origin is refused before any connection, so the double's log stays
  // empty.
  auto result = client().pull_items(devices().elsewhere());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::origin_mismatch);
  EXPECT_TRUE(service().log().empty());
}

TEST_F(SessionTest, ChallengeMessageRules) {
  const std::string id = core::new_identifier();
  const std::string hex64 = std::string(32, 'a') + std::string(32, '7');
  const std::string upper_id = "0B4C3A9E-8F54-4C58-9A53-2B8F3C1D2E4F";
  const std::string rev = std::to_string(a().wrap_revision());
  const std::string base = std::string(core::labels::kDeviceAuth);
  struct Case {
    std::string name;
    std::string reply_id;
    std::string message;
    std::string_view refusal;  // empty: signed and a login is sent
  };
  // Rows with an empty refusal show that upper-case or mixed hex and an upper-case id are accepted
  // forms. The rest must be refused before any login: challenge_format for a malformed id or tail,
  // and challenge_scope for a message that is not a's prefix followed by the reply id.
  const std::vector<Case> cases = {
      {"upper-case tail", id, scoped(id, std::string(64, 'F')), ""},
      {"mixed tail", id, scoped(id, std::string("aB").append(62, '9')), ""},
      {"upper-case hyphenated id, same in message", upper_id, scoped(upper_id, hex64), ""},
      {"63 digits", id, scoped(id, hex64.substr(1)), messages::challenge_format},
      {"65 digits", id, scoped(id, hex64 + "a"), messages::challenge_format},
      {"a g among them", id, scoped(id, std::string("g").append(hex64, 1)),
       messages::challenge_format},
      {"id not a UUID", "not-a-uuid", scoped("not-a-uuid", hex64), messages::challenge_format},
      {"another id in the message", id, scoped(core::new_identifier(), hex64),
       messages::challenge_scope},
      {"another wrap revision", id,
       base + service().origin() + ":" + a().device_id() + ":2:" + id + ":" + hex64,
       messages::challenge_scope},
      {"another origin", id,
       base + "https://127.0.0.2:1:" + a().device_id() + ":" + rev + ":" + id + ":" + hex64,
       messages::challenge_scope},
      {"another device", id,
       base + service().origin() + ":" + devices().b().device_id() + ":" + rev + ":" + id + ":" +
           hex64,
       messages::challenge_scope},
      {"the prefix cut short", id, core::challenge_prefix(a()), messages::challenge_scope},
      // Scope before form: a bad id that the message does not carry is a scope fault.
      {"bad id, message for another", "not-a-uuid", scoped(id, hex64), messages::challenge_scope},
  };
  const auto& c = client();
  for (const Case& test : cases) {
    service().reset();
    register_ab();
    // The scripted body replaces the double's own challenge reply, so the client sees the forged
    // id and message.
    service().script("POST", "challenge", body_fault(challenge_reply(test.reply_id, test.message)));
    auto result = c.pull_items(a());
    SCOPED_TRACE(test.name);
    ASSERT_FALSE(result);  // the double never issued this challenge
    // An accepted challenge leads to exactly one login, which the double refuses.
    if (test.refusal.empty()) {
      EXPECT_EQ(service().count("POST", "login"), 1u);
      EXPECT_EQ(result.error(), messages::device_refused);
    } else {
      EXPECT_EQ(service().count("POST", "login"), 0u);
      EXPECT_EQ(result.error(), test.refusal);
    }
  }
}

TEST_F(SessionTest, TokenMustBe64HexDigits) {
  const auto& c = client();
  // Too short, too long, a non-hex digit, or spaces. Each is a plain failure with no items request
  // and no logout, since no usable token exists.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string(64, ' ')}) {
    service().reset();
    register_ab();
    service().script("POST", "login", body_fault(R"({"token":")" + bad + R"("})"));
    auto result = c.pull_items(a());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), messages::failure);
    EXPECT_EQ(service().count("GET", "items"), 0u);
    EXPECT_EQ(service().count("POST", "logout"), 0u);
  }
  // Mixed case is a token; this one is unknown to the service, which refuses
  // the items and then the logout.
  service().reset();
  register_ab();
  // 32 'A' followed by 32 'b' is 64 hex digits of mixed case.
  service().script(
      "POST", "login",
      body_fault(R"({"token":")" + std::string(32, 'A') + std::string(32, 'b') + R"("})"));
  auto result = c.pull_items(a());
  // The session still closes: the refused items request is followed by a logout, and the error
  // reported is the unconfirmed logout.
  EXPECT_EQ(service().count("GET", "items"), 1u);
  EXPECT_EQ(service().count("POST", "logout"), 1u);
  EXPECT_ERROR(result, messages::logout_unconfirmed);
}

TEST_F(SessionTest, LogoutMustAnswerAnObjectWithOkTrue) {
  struct Case {
    std::optional<std::string> body;
    std::optional<int> status;
    bool closed;
  };
  // Only an object whose ok is the boolean true confirms the logout, and extra members are
  // allowed. A string "true", false, a missing or repeated ok, an array, trailing text, or a 401
  // or 500 status all leave it unconfirmed.
  const std::vector<Case> cases = {
      {R"({"ok":true,"bye":1})", std::nullopt, true},
      {R"({"ok":"true"})", std::nullopt, false},
      {R"({"ok":false})", std::nullopt, false},
      {R"({})", std::nullopt, false},
      {R"([true])", std::nullopt, false},
      {R"({"ok":true,"ok":true})", std::nullopt, false},
      {R"({"ok":true}x)", std::nullopt, false},
      {std::nullopt, 401, false},
      {std::nullopt, 500, false},
  };
  const auto& c = client();
  for (const Case& test : cases) {
    service().reset();
    register_ab();
    Fault fault;
    fault.body = test.body;
    fault.status = test.status;
    service().script("POST", "logout", fault);
    // Without the scripted logout this call would succeed with the two registered devices, so any
    // error here comes from the closing.
    auto result = c.list_devices(a());
    SCOPED_TRACE(test.body.value_or(std::to_string(test.status.value_or(0))));
    if (test.closed) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->size(), 2u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), messages::logout_unconfirmed);
    }
  }
}

TEST_F(SessionTest, ActionFailureIsReportedWhenTheLogoutIsConfirmed) {
  // The action fails but the logout is still sent and confirmed, so the action's own failure is
  // the one reported and no token stays open.
  service().script("GET", "items", status_fault(500));
  auto result = client().pull_items(a());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::failure);
  EXPECT_EQ(service().count("POST", "logout"), 1u);
  EXPECT_EQ(service().open_tokens(), 0u);
}

TEST_F(SessionTest, RevokedDeviceIsRefusedAtTheChallenge) {
  // The double refuses a revoked device at the challenge, so no login is tried.
  service().set_revoked(a().device_id(), true);
  auto result = client().pull_items(a());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::device_refused);
  EXPECT_EQ(service().count("POST", "login"), 0u);
}

TEST_F(SessionTest, OperationDeadlineCoversTheWholeSessionButNotTheClosing) {
  // The service takes the whole operation time by the time it has logged the
  // device in.
  service().on_request([this](const testing_doubles::LoggedRequest& request) {
    // Advancing the shared clock by the full operation time during login leaves none for the items
    // request. The expected log has no GET items, yet the logout is still sent and the token
    // closed.
    if (request.path == "login") clock.advance(client().settings().operation_time);
  });
  auto result = client().pull_items(a());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::failure);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET health", "GET config", "POST challenge",
                                                  "POST login", "POST logout"}));
  EXPECT_EQ(service().open_tokens(), 0u);
}

TEST_F(SessionTest, InjectedOperationTimeLimitsTheSession) {
  // A separate client with 60 ms of operation time, so the shared client's settings stay
  // untouched.
  auto s = settings();
  s.operation_time = 60ms;
  auto c = client(s);
  ASSERT_TRUE(c.check_service(clock.uptime_now() + generous_bound));
  Fault stalled;
  stalled.stall = true;
  // The config request stalls, and within 60 ms the session must fail before any challenge is
  // sent.
  service().script("GET", "config", stalled);
  auto result = c.pull_items(a());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::failure);
  EXPECT_EQ(service().count("POST", "challenge"), 0u);
}

}  // namespace
}  // namespace cloud_test
