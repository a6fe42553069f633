// The double refuses what the real service refuses, so that the client's own
// checks are not the only thing standing between a test and a false pass.
#include "cloud_test_support.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/uuid.hpp"

namespace cloud_test {
namespace {

// Sends hand-built bodies through the shared client to show that the service double itself refuses
// what the real service refuses. It covers reused challenges, another device's signature, a
// registration proof from the wrong device and a full device table. SetUp registers devices a and
// b. object builds a sorted JSON object from pairs, registration builds a registration body, and
// post_as_a posts that body inside a session for device a that ends with a logout.
class ServiceDoubleTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    register_ab();
  }

  // Members go through cloud::sorted_object, so callers may list pairs in any order.
  static record::Value object(std::vector<std::pair<std::string, record::Value>> members) {
    std::vector<record::Value::Member> out;
    for (auto& [key, value] : members) out.push_back({record::Text(key), std::move(value)});
    return cloud::sorted_object(std::move(out));
  }

  // A device registration body for `device`, with the proof of `signer`.
  static record::Value registration(const core::UnlockedVault& device,
                                    const core::UnlockedVault& signer) {
    // The proof comes from signer, not device, so two different vaults give a body whose proof
    // does not belong to the package it registers.
    auto proof = signer.registration_proof();
    if (!proof) throw std::runtime_error("proof");
    return object({{"name", record::Value::text(std::string_view("x"))},
                   {"package", cloud::package_value(device.package())},
                   {"proof", record::Value::text(*proof)}});
  }

  cloud::Result<void> post_as_a(const record::Value& body) const {
    const auto& a = devices().a();
    // The POST runs as a's session callback, and any error from it, such as device_refused,
    // becomes the callback's result.
    return client().with_session<void>(
        a, cloud::Closing::logout, [&](const cloud::Session& session) -> cloud::Result<void> {
          auto ack = client().request<cloud::DeviceAdditionAck>(Method::post, "devices",
                                                                session.deadline, &session.token,
                                                                &body, cloud::small_reply_limit);
          if (!ack) return std::unexpected(ack.error());
          return {};
        });
  }
};

TEST_F(ServiceDoubleTest, ChallengesAreSingleUse) {
  const auto& a = devices().a();
  const auto& c = client();
  const auto deadline = c.operation_deadline();
  auto challenge =
      c.challenge(deadline, object({{"device_id", record::Value::text(a.device_id())}}));
  ASSERT_TRUE(challenge) << challenge.error();
  auto signature = a.sign_challenge(challenge->message);
  ASSERT_TRUE(signature);
  const auto login = object({{"device_id", record::Value::text(a.device_id())},
                             {"id", record::Value::text(challenge->id)},
                             {"signature", record::Value::text(*signature)}});
  // The first use of the challenge yields a 64-character token. Replaying the identical login body
  // must then be refused.
  auto first = c.login(deadline, login);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->token.size(), 64u);
  auto again = c.login(deadline, login);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), messages::device_refused);
}

TEST_F(ServiceDoubleTest, SignatureOfAnotherDeviceIsRefused) {
  const auto& c = client();
  const auto deadline = c.operation_deadline();
  auto challenge = c.challenge(
      deadline, object({{"device_id", record::Value::text(devices().a().device_id())}}));
  ASSERT_TRUE(challenge);
  // Device b cannot sign a's challenge (its prefix differs), so sign one of
  // its own and send it as the answer to a's challenge.
  auto own = c.challenge(deadline,
                         object({{"device_id", record::Value::text(devices().b().device_id())}}));
  ASSERT_TRUE(own);
  auto signature = devices().b().sign_challenge(own->message);
  ASSERT_TRUE(signature);
  auto login =
      c.login(deadline, object({{"device_id", record::Value::text(devices().a().device_id())},
                                {"id", record::Value::text(challenge->id)},
                                {"signature", record::Value::text(*signature)}}));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), messages::device_refused);
}

TEST_F(ServiceDoubleTest, RegistrationNeedsTheDevicesOwnProof) {
  // c's package with b's proof is refused and leaves only a and b listed. With c's own proof the
  // same registration succeeds and the count reaches three.
  auto refused = post_as_a(registration(devices().c(), devices().b()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), messages::device_refused);
  EXPECT_EQ(service().devices().size(), 2u);
  EXPECT_TRUE(post_as_a(registration(devices().c(), devices().c())));
  EXPECT_EQ(service().devices().size(), 3u);
}

TEST_F(ServiceDoubleTest, HoldsAtMost256Devices) {
  const std::vector<unsigned char> key(32, 0x5A);
  // Revoked filler devices that share one key are seeded until the table, a and b included, holds
  // 256. A valid registration must then fail and leave the count unchanged.
  while (service().devices().size() < 256) {
    service().seed_listed({core::new_identifier(), "device", core::base64url_encode(key), 1, true});
  }
  auto refused = post_as_a(registration(devices().c(), devices().c()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), messages::failure);  // 409
  EXPECT_EQ(service().devices().size(), 256u);
}

}  // namespace
}  // namespace cloud_test
