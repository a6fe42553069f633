// The SRP-6a login client against the service side of the tests, computed
// from the protocol's formulas on the RFC 5054 group.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "../../src/account/account_internal.hpp"
#include "expect_error.hpp"
#include "srp_server.hpp"
#include "test_vectors.hpp"
#include "vault_core/account.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/srp.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// The deleter frees BIGNUMs on every exit, including a failed ASSERT that returns early.
struct BnDel {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

// BN_bin2bn reads big-endian bytes and, given nullptr, allocates a new BIGNUM owned by the
// returned Bn.
Bn bn_from(const Bytes& bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}
// The output is the minimal big-endian form: BN_num_bytes counts no leading zeros, so a zero value
// gives an empty vector.
Bytes bytes_of(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string b64(std::span<const unsigned char> bytes) {
  return core::base64url_encode(bytes);
}
Bytes to_vec(std::span<const unsigned char> s) {
  return Bytes(s.begin(), s.end());
}

// The service's side of one login, from the shared SRP server of the tests.
class Server {
 public:
  // verifier_ is declared before server_, so it is built first; server_ is constructed from it.
  // Reordering the members would hand SrpServer an empty verifier.
  Server(std::string_view identity, const Bytes& login_key, const Bytes& salt)
      : verifier_(testing_srp::verifier_for(identity, login_key, salt)), server_(verifier_) {}

  const Bytes& verifier() const { return verifier_; }
  Bytes b_pub() const { return server_.b_pub(); }

  // If the server refuses A, both proofs come back empty, and the comparisons then fail instead of
  // crashing.
  std::pair<Bytes, Bytes> proofs(const Bytes& a_pub) const {
    const auto p = server_.proofs(a_pub);
    if (!p) return {};
    return {to_vec(p->m1), to_vec(p->m2)};
  }

 private:
  Bytes verifier_;
  testing_srp::SrpServer server_;
};

// The test server's group is the published one, so a client that agrees with
// it uses the published group too.
TEST(SrpServerGroup, IsThePublishedRfc5054Group) {
  const auto group = testing_support::load_vectors("rfc5054-group2048.json");
  EXPECT_EQ(testing_srp::group_n_hex(), group["N_hex"].get<std::string>());
  EXPECT_EQ(testing_srp::group_g, group["g"].get<unsigned>());
}

class SrpLogin : public ::testing::Test {
 protected:
  const Bytes login_key_ = Bytes(32, 0x5a);
  const Bytes salt_ = Bytes(16, 0x07);
  Server server_{"user@example.com", login_key_, salt_};

  // finish consumes the attempt, so it is moved into finish_with_material. A is copied out first,
  // when asked for, because the server needs it to compute both proofs.
  core::Result<account::SrpClientSession> finish(std::string_view email, std::string_view b_pub,
                                                 Bytes* a_pub = nullptr) {
    auto attempt = account::SrpClientAttempt::start();
    if (a_pub) *a_pub = to_vec(attempt.public_value());
    return std::move(attempt).finish_with_material(email, login_key_, b64(salt_), b_pub);
  }
};

TEST_F(SrpLogin, ServerAcceptsTheClientProofAndTheClientAcceptsTheServers) {
  Bytes a_pub;
  // Both directions are checked: the client's M1 equals the server's, and the server's M2 verifies
  // on the client.
  auto session = finish("user@example.com", b64(server_.b_pub()), &a_pub);
  ASSERT_TRUE(session.has_value()) << session.error().code;
  const auto [m1, m2] = server_.proofs(a_pub);
  EXPECT_EQ(to_vec(session->client_proof()), m1);
  EXPECT_TRUE(session->verify_server(b64(m2)).has_value());
}

TEST_F(SrpLogin, IdentityIsTrimmedAndLowerCased) {
  Bytes a_pub;
  auto session = finish("\u3000 User@EXAMPLE.com\u00A0\n", b64(server_.b_pub()), &a_pub);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(to_vec(session->client_proof()), server_.proofs(a_pub).first);
}

TEST_F(SrpLogin, LeadingZeroBytesOfBDoNotMatter) {
  Bytes a_pub;
  // Two zero bytes in front of B do not change the proof, so B is read as a number, not as
  // fixed-width bytes.
  auto session = finish("user@example.com", b64(cat({Bytes{0, 0}, server_.b_pub()})), &a_pub);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(to_vec(session->client_proof()), server_.proofs(a_pub).first);
}

TEST_F(SrpLogin, RegistrationVerifierIsTheOneTheServerComputes) {
  // registration_values derives the login key itself; feed the server that key.
  const Bytes secret_key(16, 0x33);
  const std::string password = "correct horse battery";
  // registration_values normalises the email and derives the login key under kAccountLogin. The
  // server gets that same key, so the verifiers and the base64url salt must match.
  auto values = account::registration_values(" User@Example.com ", core::as_bytes(password),
                                             secret_key, salt_);
  ASSERT_TRUE(values.has_value());
  auto login_key = account::derive_account_key(core::labels::kAccountLogin,
                                               core::as_bytes(password), secret_key, salt_);
  ASSERT_TRUE(login_key.has_value());
  const Server server("user@example.com", to_vec(login_key->span()), salt_);
  EXPECT_EQ(values->srp_salt, b64(salt_));
  EXPECT_EQ(values->srp_verifier, b64(server.verifier()));
}

TEST_F(SrpLogin, VerifierDropsLeadingZeroBytes) {
  // With these inputs v < 2^2040: its big-endian form is one byte short.
  Bytes login_key(32, 0);
  // Chosen so the verifier has leading zero bytes. 255 bytes is 2040 bits, one byte under the
  // 256-byte group modulus, so the verifier is not padded to the modulus width.
  login_key[0] = 23;
  const Server server("user@example.com", login_key, salt_);
  const core::SecretBytes verifier =
      account::internal::srp_verifier(" User@example.com", login_key, salt_);
  EXPECT_EQ(verifier.size(), 255u);
  EXPECT_EQ(to_vec(verifier.span()), server.verifier());
}

TEST_F(SrpLogin, BThatIsZeroModuloNFails) {
  const Bytes n = testing_srp::group_n_bytes();
  Bn two_n(BN_new());
  // BN_lshift1 doubles N. B = 0 (written as one or three bytes), N and 2N are each zero modulo N,
  // and each is refused as login_failed.
  BN_lshift1(two_n.get(), bn_from(n).get());
  for (const Bytes& b : {Bytes{0}, Bytes{0, 0, 0}, n, bytes_of(two_n.get())}) {
    auto session = finish("user@example.com", b64(b));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), "login_failed");
  }
}

TEST_F(SrpLogin, SaltAndBMustBeStrictBase64url) {
  const std::string good_b = b64(server_.b_pub());
  const std::string padded_salt = b64(salt_) + "==";
  const std::string standard_b = "+/" + good_b.substr(2);
  // Padded salt, padded B, standard "+/" characters, and a salt with "/" are all refused as
  // invalid_encoding: both inputs must be unpadded base64url.
  for (const auto& [salt, b] :
       std::vector<std::pair<std::string, std::string>>{{padded_salt, good_b},
                                                        {b64(salt_), good_b + "="},
                                                        {b64(salt_), standard_b},
                                                        {"AB/C", good_b}}) {
    auto attempt = account::SrpClientAttempt::start();
    auto session = std::move(attempt).finish_with_material("user@example.com", login_key_, salt, b);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), "invalid_encoding");
  }
}

TEST_F(SrpLogin, ServerProofMustBeExactlyM2) {
  Bytes a_pub;
  auto session = finish("user@example.com", b64(server_.b_pub()), &a_pub);
  ASSERT_TRUE(session.has_value());
  Bytes m2 = server_.proofs(a_pub).second;
  Bytes altered = m2;
  altered.back() ^= 1;
  // A shorter, a longer, or a one-bit-changed M2 each fails as login_failed. A padded M2 fails
  // earlier, as invalid_encoding.
  for (const Bytes& bad : {Bytes(m2.begin(), m2.end() - 1), cat({m2, Bytes{0}}), altered}) {
    auto verified = session->verify_server(b64(bad));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), "login_failed");
  }
  EXPECT_ERROR(session->verify_server(b64(m2) + "="), "invalid_encoding");
  // A failed check leaves the session usable.
  EXPECT_TRUE(session->verify_server(b64(m2)).has_value());
}

TEST_F(SrpLogin, AnAttemptIsSpentByFinishing) {
  auto attempt = account::SrpClientAttempt::start();
  const std::string b = b64(server_.b_pub());
  // The first finish fails on the padded salt, yet it still spends the attempt: the next finish
  // with good inputs fails as login_failed. A 31-byte login key is refused as invalid_key.
  EXPECT_ERROR(std::move(attempt).finish_with_material("u@x.y", login_key_, "AA==", b),
               "invalid_encoding");
  // Even a failed finish spends it.
  EXPECT_ERROR(std::move(attempt).finish_with_material("u@x.y", login_key_, b64(salt_), b),
               "login_failed");
  EXPECT_ERROR(
      account::SrpClientAttempt::start().finish_with_material("u@x.y", Bytes(31), b64(salt_), b),
      "invalid_key");
}

TEST(SrpAttempt, EveryStartHasItsOwnPublicValue) {
  const auto first = account::SrpClientAttempt::start();
  const auto second = account::SrpClientAttempt::start();
  EXPECT_NE(to_vec(first.public_value()), to_vec(second.public_value()));
  // A is at most 256 bytes, the size of the 2048-bit group modulus.
  EXPECT_LE(first.public_value().size(), 256u);
}

}  // namespace
