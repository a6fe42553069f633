// The service's side of the SRP-6a sign-in, written from the protocol's
// formulas (see vault_core/srp.hpp) on the RFC 5054 2048-bit group with
// SHA-256. One copy serves the core's login tests and the account service
// double.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testing_srp {

using Bytes = std::vector<unsigned char>;

// The group's prime N in upper-case hexadecimal, and g.
std::string_view group_n_hex();
inline constexpr unsigned group_g = 2;
// bytes(N): unsigned big-endian.
Bytes group_n_bytes();

// v = g^x mod N with x = H(salt | H(identity | ":" | login key)); the
// identity as given (already trimmed and lower-cased).
Bytes verifier_for(std::string_view identity, std::span<const unsigned char> login_key,
                   std::span<const unsigned char> salt);

// One sign-in attempt on the service: a random secret b and
// B = k*v + g^b mod N for the account's verifier.
class SrpServer {
 public:
  explicit SrpServer(std::span<const unsigned char> verifier);
  ~SrpServer();
  SrpServer(SrpServer&&) noexcept;
  SrpServer& operator=(SrpServer&&) noexcept;

  // bytes(B).
  Bytes b_pub() const;

  struct Proofs {
    std::array<unsigned char, 32> m1{};
    std::array<unsigned char, 32> m2{};
  };
  // The proofs expected for the client's A, with S = (A * v^u)^b mod N.
  // Nothing when A is 0 mod N (such an A would fix the session key).
  std::optional<Proofs> proofs(std::span<const unsigned char> a_pub) const;

  // The client's proof checked in constant time; M2 when it matches.
  std::optional<std::array<unsigned char, 32>> verify(std::span<const unsigned char> a_pub,
                                                      std::span<const unsigned char> m1) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_srp
