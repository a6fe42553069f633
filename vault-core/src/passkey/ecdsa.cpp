// ECDSA over P-256 with SHA-256 and RFC 6979 nonces. OpenSSL 3.0 has no
// deterministic mode, so the nonce generator is ours (HMAC-DRBG on OpenSSL's
// HMAC) and r and s are computed with BIGNUM. Every BIGNUM that holds the
// private scalar or the nonce carries BN_FLG_CONSTTIME, the nonce inverse is
// a constant-time Montgomery exponentiation (Fermat, n is prime), and the
// products go through Montgomery multiplication.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "p256.hpp"

namespace passkey {

namespace {

// The order n of the P-256 base point, big-endian.
constexpr std::array<unsigned char, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* m) const noexcept { BN_MONT_CTX_free(m); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// A secret BIGNUM: constant-time flag set, wiped on release.
Bn secret_bn(std::span<const unsigned char> bytes) {
  Bn bn(BN_secure_new());
  if (!bn) return nullptr;
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr) return nullptr;
  return bn;
}

Bn public_bn(std::span<const unsigned char> bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// 1 when a < b, both 32-byte big-endian, without branching on their bytes.
unsigned ct_less(std::span<const unsigned char, 32> a, std::span<const unsigned char, 32> b) {
  unsigned borrow = 0;
  for (std::size_t i = 32; i-- > 0;) {
    unsigned diff = static_cast<unsigned>(a[i]) - static_cast<unsigned>(b[i]) - borrow;
    borrow = (diff >> 8) & 1U;
  }
  return borrow;
}

unsigned ct_nonzero(std::span<const unsigned char, 32> a) {
  unsigned acc = 0;
  for (unsigned char c : a) acc |= c;
  return (acc + 0xFFU) >> 8;  // 1 for any non-zero byte
}

bool valid_scalar(std::span<const unsigned char, 32> k) {
  return (ct_nonzero(k) & ct_less(k, kOrder)) == 1;
}

struct Curve {
  Group group;
  Ctx ctx;
  const BIGNUM* order = nullptr;

  static std::optional<Curve> make() {
    Curve c;
    c.group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    c.ctx.reset(BN_CTX_secure_new());
    if (!c.group || !c.ctx) return std::nullopt;
    c.order = EC_GROUP_get0_order(c.group.get());
    if (c.order == nullptr) return std::nullopt;
    return c;
  }
};

// HMAC-SHA-256 of the concatenated parts into `out`.
bool hmac(std::span<const unsigned char> key,
          std::initializer_list<std::span<const unsigned char>> parts,
          std::span<unsigned char, 32> out) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  core::SecretBytes msg;
  msg.reserve(total);
  for (auto p : parts) msg.append(p);
  unsigned int len = 0;
  // HMAC() writes into `out` directly; the key and message stay in our buffers.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
           out.data(), &len) == nullptr ||
      len != 32) {
    return false;
  }
  return true;
}

// The HMAC-DRBG of RFC 6979 section 3.2 for qlen = hlen = 256, so bits2int
// is the identity on 32-byte blocks and one HMAC output makes one candidate.
class NonceGenerator {
 public:
  NonceGenerator() : k_(32), v_(32) {}

  bool init(std::span<const unsigned char, 32> x, std::span<const unsigned char, 32> digest) {
    // bits2octets(h1): h1 mod n; h1 < 2^256 < 2n, so at most one subtraction.
    std::array<unsigned char, 32> h = {};
    std::copy(digest.begin(), digest.end(), h.begin());
    if (!ct_less(h, kOrder)) {
      unsigned borrow = 0;
      for (std::size_t i = 32; i-- > 0;) {
        unsigned diff = static_cast<unsigned>(h[i]) - kOrder[i] - borrow;
        h[i] = static_cast<unsigned char>(diff);
        borrow = (diff >> 8) & 1U;
      }
    }
    std::fill_n(v_.data(), 32, 0x01);
    std::fill_n(k_.data(), 32, 0x00);
    const unsigned char zero = 0x00, one = 0x01;
    return step({&zero, 1}, x, h) && step({&one, 1}, x, h);
  }

  // The next candidate k in 1..n-1.
  bool next(std::span<unsigned char, 32> out) {
    for (;;) {
      if (started_ && !reseed()) return false;
      started_ = true;
      if (!hmac(k_.span(), {v_.span()}, v_span())) return false;
      std::array<unsigned char, 32> t;
      std::copy_n(v_.data(), 32, t.begin());
      bool ok = valid_scalar(t);
      if (ok) std::copy(t.begin(), t.end(), out.begin());
      sodium_memzero(t.data(), t.size());
      if (ok) return true;
    }
  }

 private:
  std::span<unsigned char, 32> v_span() { return std::span<unsigned char, 32>(v_.data(), 32); }

  // K = HMAC_K(V || sep || x || h); V = HMAC_K(V).
  bool step(std::span<const unsigned char> sep, std::span<const unsigned char> x,
            std::span<const unsigned char> h) {
    core::SecretBytes newk(32);
    if (!hmac(k_.span(), {v_.span(), sep, x, h}, std::span<unsigned char, 32>(newk.data(), 32)))
      return false;
    k_ = std::move(newk);
    return hmac(k_.span(), {v_.span()}, v_span());
  }

  // After a refused candidate (or a nonce that gave r or s of zero).
  bool reseed() {
    const unsigned char zero = 0x00;
    core::SecretBytes newk(32);
    if (!hmac(k_.span(), {v_.span(), std::span<const unsigned char>(&zero, 1)},
              std::span<unsigned char, 32>(newk.data(), 32)))
      return false;
    k_ = std::move(newk);
    return hmac(k_.span(), {v_.span()}, v_span());
  }

  core::SecretBytes k_;
  core::SecretBytes v_;
  bool started_ = false;
};

bool write_bn(const BIGNUM* bn, std::span<unsigned char, 32> out) {
  return BN_bn2binpad(bn, out.data(), 32) == 32;
}

}  // namespace

namespace p256 {

std::optional<core::SecretBytes> parse_scalar(std::span<const unsigned char> key) {
  if (key.size() < 24 || key.size() > 32) return std::nullopt;
  core::SecretBytes scalar(32);
  std::memcpy(scalar.data() + (32 - key.size()), key.data(), key.size());
  if (!valid_scalar(std::span<const unsigned char, 32>(scalar.data(), 32))) return std::nullopt;
  return scalar;
}

Result<Bytes> public_point(std::span<const unsigned char, 32> scalar) {
  auto curve = Curve::make();
  if (!curve) return std::unexpected(std::string(kCryptoFailed));
  Bn d = secret_bn(scalar);
  Point p(EC_POINT_new(curve->group.get()));
  if (!d || !p ||
      EC_POINT_mul(curve->group.get(), p.get(), d.get(), nullptr, nullptr, curve->ctx.get()) != 1) {
    return std::unexpected(std::string(kCryptoFailed));
  }
  Bytes out(kPublicKeyBytes);
  if (EC_POINT_point2oct(curve->group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), curve->ctx.get()) != kPublicKeyBytes) {
    return std::unexpected(std::string(kCryptoFailed));
  }
  return out;
}

}  // namespace p256

namespace detail {

Result<core::SecretBytes> rfc6979_nonce(std::span<const unsigned char> private_key,
                                        std::span<const unsigned char, 32> digest) {
  auto x = p256::parse_scalar(private_key);
  if (!x) return std::unexpected(std::string(kBadPrivateKey));
  NonceGenerator gen;
  core::SecretBytes k(32);
  if (!gen.init(std::span<const unsigned char, 32>(x->data(), 32), digest) ||
      !gen.next(std::span<unsigned char, 32>(k.data(), 32))) {
    return std::unexpected(std::string(kCryptoFailed));
  }
  return k;
}

Result<RawSignature> sign_digest(std::span<const unsigned char> private_key,
                                 std::span<const unsigned char, 32> digest) {
  auto x = p256::parse_scalar(private_key);
  if (!x) return std::unexpected(std::string(kBadPrivateKey));
  auto curve = Curve::make();
  if (!curve) return std::unexpected(std::string(kCryptoFailed));
  const EC_GROUP* group = curve->group.get();
  BN_CTX* ctx = curve->ctx.get();
  const BIGNUM* n = curve->order;

  Bn d = secret_bn(x->span());
  Bn e = public_bn(digest);
  Bn n_minus_2(BN_dup(n));
  Mont mont(BN_MONT_CTX_new());
  Point big_r(EC_POINT_new(group));
  Bn rx(BN_new()), r(BN_new()), s(BN_new());
  Bn kinv(BN_secure_new()), kinv_m(BN_secure_new()), r_m(BN_new()), rd(BN_secure_new()),
      sum(BN_secure_new());
  if (!d || !e || !n_minus_2 || !mont || !big_r || !rx || !r || !s || !kinv || !kinv_m || !r_m ||
      !rd || !sum) {
    return std::unexpected(std::string(kCryptoFailed));
  }
  for (BIGNUM* b : {kinv.get(), kinv_m.get(), rd.get(), sum.get()})
    BN_set_flags(b, BN_FLG_CONSTTIME);
  // e = H(m) mod n (bits2int is the identity for a 256-bit hash).
  if (BN_nnmod(e.get(), e.get(), n, ctx) != 1 || BN_sub_word(n_minus_2.get(), 2) != 1 ||
      BN_MONT_CTX_set(mont.get(), n, ctx) != 1) {
    return std::unexpected(std::string(kCryptoFailed));
  }

  NonceGenerator gen;
  if (!gen.init(std::span<const unsigned char, 32>(x->data(), 32), digest))
    return std::unexpected(std::string(kCryptoFailed));
  core::SecretBytes k_bytes(32);
  for (;;) {
    if (!gen.next(std::span<unsigned char, 32>(k_bytes.data(), 32)))
      return std::unexpected(std::string(kCryptoFailed));
    Bn k = secret_bn(k_bytes.span());
    if (!k) return std::unexpected(std::string(kCryptoFailed));
    // r = (kG).x mod n
    if (EC_POINT_mul(group, big_r.get(), k.get(), nullptr, nullptr, ctx) != 1 ||
        EC_POINT_get_affine_coordinates(group, big_r.get(), rx.get(), nullptr, ctx) != 1 ||
        BN_nnmod(r.get(), rx.get(), n, ctx) != 1) {
      return std::unexpected(std::string(kCryptoFailed));
    }
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r d) mod n
    if (BN_mod_exp_mont_consttime(kinv.get(), k.get(), n_minus_2.get(), n, ctx, mont.get()) != 1 ||
        BN_to_montgomery(r_m.get(), r.get(), mont.get(), ctx) != 1 ||
        BN_mod_mul_montgomery(rd.get(), r_m.get(), d.get(), mont.get(), ctx) != 1 ||
        BN_mod_add_quick(sum.get(), rd.get(), e.get(), n) != 1 ||
        BN_to_montgomery(kinv_m.get(), kinv.get(), mont.get(), ctx) != 1 ||
        BN_mod_mul_montgomery(s.get(), kinv_m.get(), sum.get(), mont.get(), ctx) != 1) {
      return std::unexpected(std::string(kCryptoFailed));
    }
    if (BN_is_zero(s.get())) continue;
    break;
  }
  RawSignature out{};
  if (!write_bn(r.get(), out.r) || !write_bn(s.get(), out.s))
    return std::unexpected(std::string(kCryptoFailed));
  return out;
}

}  // namespace detail

}  // namespace passkey
