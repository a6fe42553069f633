// The service actions against the double: device list, addition, package
// update, revocation and the first set-up.
#include "cloud_test_support.hpp"
#include "expect_error.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/uuid.hpp"

namespace cloud_test {
namespace {

// Before each test the service double holds devices a and b, registered by register_ab, so every
// test starts from a two-device list in that order.
class ActionsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    register_ab();
  }
  // Returns a fresh Devices value whose accessors name the shared test vaults.
  Devices d() const { return {}; }

  // Listed devices that fill the list up to `total` entries, every third revoked.
  static void fill_list(std::size_t total) {
    // Appends from the service's current count, so already-registered devices count toward total.
    // With a and b registered, fill_list(255) adds entries for i = 2 to 254, and i = 3, 6, … are
    // seeded revoked.
    const std::vector<unsigned char> key(32, 0x5A);
    for (std::size_t i = service().devices().size(); i < total; ++i) {
      service().seed_listed({core::new_identifier(), "device " + std::to_string(i),
                             core::base64url_encode(key), 1, i % 3 == 0});
    }
  }
};

TEST_F(ActionsTest, ListsTheDevicesInTheServiceOrder) {
  // The list must come back in the service's order with the names given at registration.
  auto list = client().list_devices(d().a());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, d().a().device_id());
  EXPECT_EQ((*list)[0].name, "笔记本");
  EXPECT_EQ((*list)[1].id, d().b().device_id());
}

// An upper-case identifier breaks the list rules. The whole list is refused, and the session is
// still closed with one logout.
TEST_F(ActionsTest, ListThatBreaksTheRulesIsRefusedAndTheSessionStillCloses) {
  service().seed_listed(
      {"7A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8D", "upper", d().c().package().public_key, 1, false});
  auto list = client().list_devices(d().a());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), messages::device_list_invalid);
  EXPECT_EQ(service().count("POST", "logout"), 1u);
}

// Each case scripts a reply body of exactly the limit, or one byte over it, sent without a
// Content-Length header, so the limit is applied to the bytes read. Faults are cleared after each
// case so one path's script does not reach the next.
TEST_F(ActionsTest, ItemsAndDeviceListsReadUpToTheirOwnLimits) {
  struct Case {
    std::string path;
    std::size_t size;
    bool accepted;
  };
  const auto& c = client();
  for (const Case& test : {Case{"items", cloud::items_reply_limit, true},
                           Case{"items", cloud::items_reply_limit + 1, false},
                           Case{"devices", cloud::devices_reply_limit, true},
                           Case{"devices", cloud::devices_reply_limit + 1, false}}) {
    Fault fault;
    fault.size = test.size;
    fault.content_length = false;
    service().script("GET", test.path, fault);
    // items is read through pull_items and devices through list_devices, each against its own
    // limit.
    const bool accepted = test.path == "items" ? c.pull_items(d().a()).has_value()
                                               : c.list_devices(d().a()).has_value();
    EXPECT_EQ(accepted, test.accepted) << test.path << " " << test.size;
    service().clear_faults();
  }
}

// ---------------------------------------------------------------- addition

TEST_F(ActionsTest, AddsADeviceThatTheServiceAccepts) {
  // The new device must appear third, after a and b, under the given name.
  auto added = client().add_device(d().a(), d().c(), "平板");
  ASSERT_TRUE(added) << added.error();
  const auto listed = service().devices();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].id, d().c().device_id());
  EXPECT_EQ(listed[2].name, "平板");
  // Keys in byte order, the package's too; the double checked the proof
  // over the package in its record order.
  const auto log = service().log();
  // Finds the first POST to devices in the request log.
  const auto post = std::find_if(log.begin(), log.end(), [](const auto& r) {
    return r.method == "POST" && r.path == "devices";
  });
  ASSERT_NE(post, log.end());
  // The body starts with name and then package, and the package's own keys are also in byte order.
  // Proof follows the package.
  EXPECT_TRUE(post->body.starts_with(R"({"name":"平板","package":{"device_id":")"));
  EXPECT_NE(post->body.find(R"("wrapped_signing_key":{"ciphertext":")"), std::string::npos);
  EXPECT_NE(post->body.find(R"(},"proof":")"), std::string::npos);
}

// With 255 listed, the addition succeeds and the list reaches 256. After reset and a fresh
// register_ab, 256 listed entries are refused before any POST, yet the session is still closed
// with one logout.
TEST_F(ActionsTest, AddsWhile255AreListedAndRefusesAt256) {
  fill_list(255);
  auto added = client().add_device(d().a(), d().c(), "平板");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(service().devices().size(), 256u);

  service().reset();
  register_ab();
  fill_list(256);
  auto refused = client().add_device(d().a(), d().c(), "平板");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), messages::addition_full);
  EXPECT_EQ(service().count("POST", "devices"), 0u);
  EXPECT_EQ(service().count("POST", "logout"), 1u);
}

TEST_F(ActionsTest, AdditionOfAnIdAlreadyListedIsRefused) {
  // Device c is listed already, although revoked. An id that is still listed counts as taken and
  // yields the same refusal as a full list, with no POST.
  service().register_device(d().c().package(), "old tablet");
  service().set_revoked(d().c().device_id(), true);
  auto refused = client().add_device(d().a(), d().c(), "平板");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), messages::addition_full);
  EXPECT_EQ(service().count("POST", "devices"), 0u);
}

TEST_F(ActionsTest, AdditionOutsideTheVaultSendsNothing) {
  const auto& c = client();
  // A vault from elsewhere, device a itself and a's rotated package are each refused. The log
  // stays empty, so these checks happen before any request.
  for (const core::UnlockedVault* added : {&d().elsewhere(), &d().a(), &d().a_rotated()}) {
    auto refused = c.add_device(d().a(), *added, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), messages::addition_scope);
  }
  EXPECT_TRUE(service().log().empty());
}

TEST_F(ActionsTest, AdditionAckMustConfirmTheNewId) {
  const auto& c = client();
  // Two acknowledgements: ok with another device's id, and ok false with the right id. Each one
  // counts as unconfirmed.
  for (const std::string& ack : {R"({"ok":true,"device_id":")" + d().b().device_id() + R"("})",
                                 R"({"ok":false,"device_id":")" + d().c().device_id() + R"("})"}) {
    service().reset();
    register_ab();
    service().script("POST", "devices", body_fault(ack));
    auto result = c.add_device(d().a(), d().c(), "平板");
    ASSERT_FALSE(result) << ack;
    EXPECT_EQ(result.error(), messages::addition_unconfirmed) << ack;
  }
}

// ---------------------------------------------------------------- package update

TEST_F(ActionsTest, RotatesThePackageAndCountsTheRefusedClosingAsClosed) {
  // The service must hold the rotated package afterwards. The last two requests are the package
  // PUT and then a logout that the service refused, which still counts as closed.
  auto rotated = client().rotate_device(d().a(), d().a_rotated(), listed(d().a(), "笔记本"));
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(service().package_of(d().a().device_id()), d().a_rotated().package());
  // The old session ended with the package: the service refused its logout.
  const auto log = service().log();
  ASSERT_GE(log.size(), 2u);
  ASSERT_EQ(log.back().path, "logout");
  EXPECT_EQ(log[log.size() - 2].method + " " + log[log.size() - 2].path,
            "PUT devices/" + d().a().device_id() + "/package");
  EXPECT_EQ(service().open_tokens(), 1u);  // refused, so never removed
}

TEST_F(ActionsTest, ClosingAfterAPackageUpdate) {
  struct Case {
    std::optional<int> status;
    std::optional<std::string> body;
    bool closed;
  };
  // Only a 200 with exactly {"ok":true} confirms the close. An extra key, trailing bytes, ok
  // false, 403 or 500 each give rotated_close_unconfirmed.
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", true},        {200, R"({"ok":false})", false},
      {200, R"({"ok":true,"x":1})", false}, {200, R"({"ok":true}x)", false},
      {403, std::nullopt, false},           {500, std::nullopt, false},
  };
  const auto& c = client();
  for (const Case& test : cases) {
    service().reset();
    register_ab();
    Fault fault;
    fault.status = test.status;
    fault.body = test.body;
    service().script("POST", "logout", fault);
    auto result = c.rotate_device(d().a(), d().a_rotated(), listed(d().a(), "笔记本"));
    SCOPED_TRACE(testing::Message() << *test.status << " " << test.body.value_or(""));
    if (test.closed) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), messages::rotated_close_unconfirmed);
    }
  }
}

TEST_F(ActionsTest, RotationStopsWhenTheRegistrationChangedSincePrepared) {
  // A rename since the listing was prepared stops the rotation. The package stays unchanged, no
  // PUT is sent, and the session still ends with a logout.
  service().rename(d().a().device_id(), "renamed");
  auto result = client().rotate_device(d().a(), d().a_rotated(), listed(d().a(), "笔记本"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::rotation_changed);
  EXPECT_EQ(service().package_of(d().a().device_id()), d().a().package());
  EXPECT_EQ(last_request(), "POST logout");
  EXPECT_EQ(service().count("PUT", "devices/" + d().a().device_id() + "/package"), 0u);
}

TEST_F(ActionsTest, RotationAckFalseIsUnconfirmed) {
  service().script("PUT", "devices/" + d().a().device_id() + "/package",
                   body_fault(R"({"ok":false})"));
  auto result = client().rotate_device(d().a(), d().a_rotated(), listed(d().a(), "笔记本"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::rotation_unconfirmed);
}

TEST_F(ActionsTest, RotationOutsideItsScopeSendsNothing) {
  const auto& c = client();
  // Wrong replacements are refused: b's vault, a itself, a listing marked revoked, and b's
  // listing. Each gives rotation_scope, and no request is sent.
  EXPECT_ERROR(c.rotate_device(d().a(), d().b(), listed(d().a(), "笔记本")),
               messages::rotation_scope);
  EXPECT_ERROR(c.rotate_device(d().a(), d().a(), listed(d().a(), "笔记本")),
               messages::rotation_scope);
  EXPECT_ERROR(c.rotate_device(d().a(), d().a_rotated(), listed(d().a(), "笔记本", true)),
               messages::rotation_scope);
  EXPECT_ERROR(c.rotate_device(d().a(), d().a_rotated(), listed(d().b(), "desktop")),
               messages::rotation_scope);
  EXPECT_TRUE(service().log().empty());
}

// ---------------------------------------------------------------- revocation

TEST_F(ActionsTest, RevokesAnotherDevice) {
  // After revoking b, the service's second entry is revoked and exactly one DELETE reached it.
  auto result = client().revoke_device(d().a(), listed(d().b(), "desktop"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(service().devices()[1].revoked);
  EXPECT_EQ(service().count("DELETE", "devices/" + d().b().device_id()), 1u);
}

TEST_F(ActionsTest, RevocationRefusedBeforeTheDelete) {
  struct Case {
    std::string name;
    std::function<void()> service_change;
    cloud::RegisteredDevice target;
  };
  // The lambdas capture nothing, so they reach the service and devices through the free functions.
  // Each change is applied after reset and register_ab.
  const std::vector<Case> cases = {
      {"this device", [] {}, listed(devices().a(), "笔记本")},
      {"target already revoked when prepared", [] {}, listed(devices().b(), "desktop", true)},
      {"the last other active device was revoked since",
       [] { service().set_revoked(devices().b().device_id(), true); },
       listed(devices().b(), "desktop")},
      {"target renamed since", [] { service().rename(devices().b().device_id(), "renamed"); },
       listed(devices().b(), "desktop")},
      {"target not listed", [] {}, listed(devices().c(), "tablet")},
  };
  const auto& c = client();
  for (const Case& test : cases) {
    service().reset();
    register_ab();
    test.service_change();
    auto result = c.revoke_device(d().a(), test.target);
    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error(), messages::revocation_refused) << test.name;
    EXPECT_EQ(last_request(), "POST logout") << test.name;
    // Every refusal comes before the DELETE, so device a, listed first, stays active and the
    // session still ends with a logout.
    EXPECT_FALSE(service().devices()[0].revoked) << test.name;
  }
}

TEST_F(ActionsTest, RevocationWhoseDeleteFailsMayHaveSucceeded) {
  const auto& c = client();
  // Time out: the list arrives with 50 ms of the operation left; the service
  // revokes and holds its answer back.
  service().on_request([this, &c](const testing_doubles::LoggedRequest& request) {
    if (request.path == "devices") clock.advance(c.settings().operation_time - 50ms);
  });
  Fault stalled;
  stalled.stall = true;
  service().script("DELETE", "devices/" + d().b().device_id(), stalled);
  auto timed_out = c.revoke_device(d().a(), listed(d().b(), "desktop"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), messages::revocation_unconfirmed);
  EXPECT_EQ(last_request(), "POST logout");

  // A 500, a 401, ok false or a truncated body on the DELETE each give revocation_unconfirmed, the
  // same as the timeout.
  for (const Fault& fault :
       {status_fault(500), status_fault(401), body_fault(R"({"ok":false})"), body_fault("{")}) {
    service().reset();
    register_ab();
    service().script("DELETE", "devices/" + d().b().device_id(), fault);
    auto failed = c.revoke_device(d().a(), listed(d().b(), "desktop"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), messages::revocation_unconfirmed);
  }
}

// ---------------------------------------------------------------- set-up

using SetupTest = CloudTest;

// The check passes only with no vault id and the flag false. A vault id, or the flag set, gives
// already_initialized. The health answer set here gives incompatible_service.
TEST_F(SetupTest, EnsureUninitializedNeedsAnEmptyVault) {
  const auto& c = client();
  EXPECT_TRUE(c.ensure_uninitialized());
  service().set_vault(devices().a().vault_id(), false);
  EXPECT_ERROR(c.ensure_uninitialized(), messages::already_initialized);
  service().set_vault(std::nullopt, true);
  EXPECT_ERROR(c.ensure_uninitialized(), messages::already_initialized);
  service().set_vault(std::nullopt, false);
  service().set_health("ok", "0.3.0", 2);
  EXPECT_ERROR(c.ensure_uninitialized(), messages::incompatible_service);
}

TEST_F(SetupTest, EnrollsTheFirstDeviceWithoutASession) {
  // Enrollment is one request to enroll with no authorization. Its body starts with bootstrap,
  // name and package in that order. The enrolled device can then open sessions, as the closing
  // list_devices shows.
  auto enrolled = client().enroll(devices().a(), core::SecretText(kBootstrap), "笔记本");
  ASSERT_TRUE(enrolled) << enrolled.error();
  EXPECT_EQ(service().vault_id(), devices().a().vault_id());
  ASSERT_EQ(service().devices().size(), 1u);
  EXPECT_EQ(service().devices()[0].name, "笔记本");
  const auto log = service().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "enroll");
  EXPECT_FALSE(log[0].authorization);
  EXPECT_TRUE(log[0].body.starts_with(R"({"bootstrap":")" + std::string(kBootstrap) +
                                      R"(","name":"笔记本","package":{)"));
  // Then the device opens sessions.
  EXPECT_TRUE(client().list_devices(devices().a()));
}

TEST_F(SetupTest, EnrollmentRefusals) {
  // Scope refusals send nothing, which leaves the log empty. A wrong code gives device_refused,
  // while a scripted ok false gives the plain failure message.
  const auto& c = client();
  EXPECT_ERROR(c.enroll(devices().a_rotated(), core::SecretText(kBootstrap), "x"),
               messages::enrollment_scope);
  EXPECT_ERROR(c.enroll(devices().elsewhere(), core::SecretText(kBootstrap), "x"),
               messages::enrollment_scope);
  EXPECT_TRUE(service().log().empty());

  EXPECT_ERROR(c.enroll(devices().a(), core::SecretText("wrong code"), "x"),
               messages::device_refused);
  service().script("POST", "enroll", body_fault(R"({"ok":false})"));
  EXPECT_ERROR(c.enroll(devices().a(), core::SecretText(kBootstrap), "x"), messages::failure);
}

}  // namespace
}  // namespace cloud_test
