/*
 * Implements the server side of SRP with OpenSSL BIGNUMs and SHA-256. verifier_for derives v from
 * the identity, the login key and the salt. An SrpServer draws a secret b and publishes B. proofs
 * then derives u = H(A|B), the shared S and the proofs M1 = H(A|B|S) and M2 = H(A|M1|S), all using
 * minimal big-endian bytes. verify recomputes M1 through proofs and returns M2 only when the
 * client's M1 matches.
 */
#include "srp_server.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace testing_srp {

namespace {

constexpr std::string_view kGroupN =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
// N is written as 512 hex digits, which makes 256 bytes: the width that g is padded to in
// multiplier.
constexpr std::size_t kGroupBytes = 256;

struct BnFree {
  // BN_clear_free wipes a number before freeing it, so secrets such as b and S do not remain in
  // freed memory.
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn fresh() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}
Bn from(std::span<const unsigned char> bytes) {
  Bn b = fresh();
  // Reads the bytes as unsigned big-endian.
  BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get());
  return b;
}
Bytes bytes_of(const BIGNUM* b) {
  // The result has minimal width, with no leading zero bytes, and zero gives an empty vector.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  if (!out.empty()) BN_bn2bin(b, out.data());
  return out;
}
Bytes cat(std::initializer_list<std::span<const unsigned char>> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::array<unsigned char, 32> hash(std::span<const unsigned char> data) {
  std::array<unsigned char, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}
std::span<const unsigned char> text(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

const BIGNUM* group_n() {
  // N is parsed once, on first use. A parse failure throws std::runtime_error from that first
  // call.
  static const BIGNUM* n = [] {
    BIGNUM* b = nullptr;
    const std::string hex(kGroupN);
    if (BN_hex2bn(&b, hex.c_str()) == 0) throw std::runtime_error("SRP group");
    return b;
  }();
  return n;
}

Bn power_of_g(const BIGNUM* exponent, BN_CTX* ctx) {
  Bn g = fresh();
  BN_set_word(g.get(), group_g);
  Bn out = fresh();
  BN_mod_exp(out.get(), g.get(), exponent, group_n(), ctx);
  return out;
}

// k = H(N | PAD(g)).
Bn multiplier() {
  Bytes padded_g(kGroupBytes, 0);
  // g is padded to N's width, giving 255 zero bytes followed by the byte 2, before it is hashed
  // with bytes(N).
  padded_g.back() = static_cast<unsigned char>(group_g);
  return from(hash(cat({group_n_bytes(), padded_g})));
}

}  // namespace

std::string_view group_n_hex() {
  return kGroupN;
}

Bytes group_n_bytes() {
  return bytes_of(group_n());
}

Bytes verifier_for(std::string_view identity, std::span<const unsigned char> login_key,
                   std::span<const unsigned char> salt) {
  Ctx ctx(BN_CTX_new());
  const auto inner = hash(cat({text(identity), text(":"), login_key}));
  // x is the hash of the salt followed by H(identity:login key), and it is read as a big-endian
  // number.
  const auto x = hash(cat({salt, inner}));
  return bytes_of(power_of_g(from(x).get(), ctx.get()).get());
}

struct SrpServer::Impl {
  Ctx ctx{BN_CTX_new()};
  Bn v, b, big_b;
};

SrpServer::SrpServer(std::span<const unsigned char> verifier) : impl_(std::make_unique<Impl>()) {
  impl_->v = from(verifier);
  impl_->b = fresh();
  // b is 256 random bits, and its top bit is not forced to be set.
  BN_rand(impl_->b.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  const Bn gb = power_of_g(impl_->b.get(), impl_->ctx.get());
  Bn kv = fresh();
  BN_mod_mul(kv.get(), multiplier().get(), impl_->v.get(), group_n(), impl_->ctx.get());
  impl_->big_b = fresh();
  // B = (k*v mod N + g^b mod N) mod N.
  BN_mod_add(impl_->big_b.get(), kv.get(), gb.get(), group_n(), impl_->ctx.get());
}

SrpServer::~SrpServer() = default;
SrpServer::SrpServer(SrpServer&&) noexcept = default;
SrpServer& SrpServer::operator=(SrpServer&&) noexcept = default;

Bytes SrpServer::b_pub() const {
  return bytes_of(impl_->big_b.get());
}

std::optional<SrpServer::Proofs> SrpServer::proofs(std::span<const unsigned char> a_pub) const {
  BN_CTX* ctx = impl_->ctx.get();
  const Bn a = from(a_pub);
  Bn a_mod_n = fresh();
  BN_nnmod(a_mod_n.get(), a.get(), group_n(), ctx);
  // Returns nothing when A reduces to 0 mod N, before any other work is done.
  if (BN_is_zero(a_mod_n.get())) return std::nullopt;
  const Bytes a_bytes = bytes_of(a.get());  // leading zero bytes dropped
  const Bytes b_bytes = b_pub();
  // u hashes A and B at minimal width, with no padding to N's width.
  const Bn u = from(hash(cat({a_bytes, b_bytes})));
  Bn vu = fresh(), base = fresh(), s = fresh();
  BN_mod_exp(vu.get(), impl_->v.get(), u.get(), group_n(), ctx);
  BN_mod_mul(base.get(), a.get(), vu.get(), group_n(), ctx);
  // S = (A * v^u)^b mod N, and its minimal big-endian bytes are the key that both proofs hash.
  BN_mod_exp(s.get(), base.get(), impl_->b.get(), group_n(), ctx);
  const Bytes key = bytes_of(s.get());
  Proofs out;
  out.m1 = hash(cat({a_bytes, b_bytes, key}));
  out.m2 = hash(cat({a_bytes, out.m1, key}));
  return out;
}

std::optional<std::array<unsigned char, 32>> SrpServer::verify(
    std::span<const unsigned char> a_pub, std::span<const unsigned char> m1) const {
  const auto expected = proofs(a_pub);
  // A proof of the wrong length is rejected before the comparison, so CRYPTO_memcmp never reads
  // past either buffer.
  if (!expected || m1.size() != expected->m1.size()) return std::nullopt;
  if (CRYPTO_memcmp(m1.data(), expected->m1.data(), m1.size()) != 0) return std::nullopt;
  return expected->m2;
}

}  // namespace testing_srp
