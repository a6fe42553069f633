// Client side of the account login: SRP-6a over the RFC 5054 2048-bit group
// (g = 2) with SHA-256. The service computes the same values, so every hashed
// input and its byte form is part of the protocol:
//   u  = H(A | B), k = H(N | PAD(g)), x = H(salt | H(identity | ":" | login key))
//   S  = (B - k * g^x) ^ (a + u * x) mod N,  K = S (unhashed)
//   M1 = H(A | B | K), M2 = H(A | M1 | K)
// where A, B and S are unsigned big-endian without leading zero bytes.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_core/error.hpp"
#include "vault_core/secret.hpp"

namespace account {

class SrpClientSession;

// A login in progress: the client secret a and the public value A. Used once:
// finishing consumes it and wipes a.
class SrpClientAttempt {
 public:
  static SrpClientAttempt start();

  SrpClientAttempt(SrpClientAttempt&&) noexcept = default;
  SrpClientAttempt& operator=(SrpClientAttempt&&) noexcept = default;

  // bytes(A), sent base64url-encoded as the start request's a_pub.
  std::span<const unsigned char> public_value() const noexcept { return a_pub_; }

  // Computes the client proof from the start reply's salt and B (base64url
  // texts as received) and the 32-byte login key. "invalid_encoding" when the
  // salt or B does not decode (salt first), "login_failed" when B is 0 mod N,
  // "invalid_key" when the login key is not 32 bytes. The attempt's secret is
  // wiped whatever the outcome; finishing it again gives "login_failed".
  // Call on an rvalue: std::move(attempt).finish_with_material(...).
  core::Result<SrpClientSession> finish_with_material(std::string_view email,
                                                      std::span<const unsigned char> login_key,
                                                      std::string_view salt_b64,
                                                      std::string_view b_pub_b64) &&;

 private:
  SrpClientAttempt(core::SecretBytes secret, std::vector<unsigned char> a_pub)
      : secret_(std::move(secret)), a_pub_(std::move(a_pub)) {}
  core::SecretBytes secret_;
  std::vector<unsigned char> a_pub_;
};

// A login whose client proof is ready; holds what checks the service's proof.
class SrpClientSession {
 public:
  SrpClientSession(SrpClientSession&&) noexcept = default;
  SrpClientSession& operator=(SrpClientSession&&) noexcept = default;

  // M1, sent base64url-encoded as the finish request's proof.
  std::span<const unsigned char> client_proof() const noexcept { return m1_; }
  // K = bytes(S).
  std::span<const unsigned char> session_key() const noexcept { return key_.span(); }

  // Checks the service's proof (base64url) against M2 in constant time:
  // "invalid_encoding" when it does not decode, "login_failed" when it is not
  // 32 bytes or differs. Leaves the session unchanged.
  core::Result<void> verify_server(std::string_view server_proof_b64) const;

 private:
  friend class SrpClientAttempt;
  SrpClientSession(core::SecretBytes key, std::array<unsigned char, 32> m1, core::SecretBytes m2)
      : key_(std::move(key)), m1_(m1), m2_(std::move(m2)) {}
  core::SecretBytes key_;
  std::array<unsigned char, 32> m1_{};
  core::SecretBytes m2_;
};

}  // namespace account
