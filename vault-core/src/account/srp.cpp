/*
 * Implements the client side of SRP over a 2048-bit group, using SHA-256 and OpenSSL big numbers.
 * SrpClientAttempt::start picks a random 32-byte a and publishes A = g^a mod N.
 * finish_with_material consumes the attempt: it hashes A with the server's B into u, recomputes x
 * from the normalized e-mail, login key and salt, and forms the shared value S and the proofs M1
 * and M2. SrpClientSession::verify_server then checks the server's proof against M2. The same x
 * and g^x code also produces the registration verifier, so the client's x matches the one the
 * verifier was built from.
 */
#include "vault_core/srp.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>

#include "account_internal.hpp"
#include "vault_core/account.hpp"
#include "vault_core/base64url.hpp"

namespace account {

namespace {

// RFC 5054, appendix A, 2048-bit group.
constexpr const char* kGroupN =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
constexpr unsigned kGenerator = 2;
// 256 bytes is the size of N; the multiplier k pads both N and g to this length.
constexpr std::size_t kGroupBytes = 256;
constexpr std::size_t kSecretBytes = 32;

struct BnFree {
  // BN_clear_free zeroes a number's digits before freeing them, since several of these numbers
  // hold secrets.
  void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Allocation failures are out of memory; like any allocation they end the
// program rather than turn into a login error.
Bn make_bn() {
  Bn bn(BN_new());
  if (!bn) std::abort();
  return bn;
}

// Any OpenSSL call that does not return 1 aborts, so no partial result reaches a login.
void check(int ok) {
  if (ok != 1) std::abort();
}

// The bytes are read as an unsigned big-endian number; an empty span gives zero.
Bn from_bytes(std::span<const unsigned char> bytes) {
  Bn bn = make_bn();
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr) std::abort();
  return bn;
}

// bytes(X): unsigned big-endian, no leading zero bytes.
core::SecretBytes to_bytes(const BIGNUM* bn) {
  // Zero has no bytes, so converting zero gives an empty buffer.
  core::SecretBytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

const BIGNUM* group_n() {
  // N is parsed once and shared for the life of the program; it is never freed.
  static const BIGNUM* n = [] {
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, kGroupN) == 0) std::abort();
    return bn;
  }();
  return n;
}

// g^e mod N with e treated as secret.
Bn power_of_g(const BIGNUM* exponent, BN_CTX* ctx) {
  Bn g = make_bn();
  check(BN_set_word(g.get(), kGenerator));
  Bn out = make_bn();
  check(BN_mod_exp_mont_consttime(out.get(), g.get(), exponent, group_n(), ctx, nullptr));
  return out;
}

Bn hash_to_bn(const std::array<unsigned char, 32>& digest) {
  return from_bytes(digest);
}

}  // namespace

namespace internal {

// k = H(N | PAD(g)); the same for every login.
const std::array<unsigned char, 32>& srp_multiplier() {
  static const std::array<unsigned char, 32> k = [] {
    // 512 bytes: N padded to 256 bytes, then 255 zeros and g in the last byte, which together form
    // PAD(g).
    std::vector<unsigned char> input(2 * kGroupBytes, 0);
    check(BN_bn2binpad(group_n(), input.data(), kGroupBytes) == kGroupBytes);
    input.back() = kGenerator;
    return sha256({input.data(), input.size()});
  }();
  return k;
}

// x = H(salt | H(identity | ":" | login key)).
core::SecretBytes srp_private_value(std::string_view email,
                                    std::span<const unsigned char> login_key,
                                    std::span<const unsigned char> salt) {
  const std::string identity = srp_identity(email);
  core::SecretBytes inner_input;
  inner_input.reserve(identity.size() + 1 + login_key.size());
  inner_input.append(identity);
  inner_input.append(":");
  inner_input.append(login_key);
  auto inner = sha256(inner_input.span());
  core::SecretBytes outer_input;
  outer_input.reserve(salt.size() + inner.size());
  outer_input.append(salt);
  outer_input.append(inner);
  core::wipe(inner.data(), inner.size());
  auto x = sha256(outer_input.span());
  core::SecretBytes out(x.data(), x.size());
  core::wipe(x.data(), x.size());
  return out;
}

core::SecretBytes srp_verifier(std::string_view email, std::span<const unsigned char> login_key,
                               std::span<const unsigned char> salt) {
  Ctx ctx(BN_CTX_new());
  if (!ctx) std::abort();
  const core::SecretBytes x_bytes = srp_private_value(email, login_key, salt);
  Bn x = from_bytes(x_bytes.span());
  // Marking x as secret keeps the exponentiation that follows on the constant-time path.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  const Bn v = power_of_g(x.get(), ctx.get());
  return to_bytes(v.get());
}

}  // namespace internal

// a is 32 random bytes. A is kept in minimal big-endian form, because bytes(A) is what the u and
// proof hashes take.
SrpClientAttempt SrpClientAttempt::start() {
  core::SecretBytes secret = core::random_secret(kSecretBytes);
  Ctx ctx(BN_CTX_new());
  if (!ctx) std::abort();
  Bn a = from_bytes(secret.span());
  BN_set_flags(a.get(), BN_FLG_CONSTTIME);
  const Bn big_a = power_of_g(a.get(), ctx.get());
  const core::SecretBytes a_bytes = to_bytes(big_a.get());
  return SrpClientAttempt(std::move(secret), std::vector<unsigned char>(
                                                 a_bytes.data(), a_bytes.data() + a_bytes.size()));
}

core::Result<SrpClientSession> SrpClientAttempt::finish_with_material(
    std::string_view email, std::span<const unsigned char> login_key, std::string_view salt_b64,
    std::string_view b_pub_b64) && {
  // Whatever happens below, this attempt is spent.
  core::SecretBytes secret = std::move(secret_);
  const std::vector<unsigned char> a_pub = std::move(a_pub_);

  // Salt and B are decoded before the spent-attempt check, so a decoding error is reported ahead
  // of login_failed.
  auto salt = core::base64url_decode(salt_b64);
  if (!salt) return std::unexpected(salt.error());
  auto b_pub = core::base64url_decode(b_pub_b64);
  if (!b_pub) return std::unexpected(b_pub.error());
  // An attempt that was already finished has no secret left: it cannot log in.
  if (secret.size() != kSecretBytes) return internal::fail(core::Error::login_failed);
  if (login_key.size() != 32) return internal::fail(core::Error::invalid_key);

  Ctx ctx(BN_CTX_new());
  if (!ctx) std::abort();
  const BIGNUM* n = group_n();

  Bn b = from_bytes(b_pub->span());
  Bn b_mod_n = make_bn();
  check(BN_nnmod(b_mod_n.get(), b.get(), n, ctx.get()));
  // A B that is 0 mod N is refused. The unreduced B is still what gets hashed and subtracted;
  // BN_mod_sub reduces the result.
  if (BN_is_zero(b_mod_n.get())) return internal::fail(core::Error::login_failed);
  const core::SecretBytes b_bytes = to_bytes(b.get());  // leading zero bytes dropped

  // u = H(bytes(A) | bytes(B))
  core::SecretBytes u_input;
  u_input.append({a_pub.data(), a_pub.size()});
  u_input.append(b_bytes.span());
  const Bn u = hash_to_bn(internal::sha256(u_input.span()));

  // k and u are read as big-endian numbers from their 32-byte digests.
  const Bn k = hash_to_bn(internal::srp_multiplier());
  const core::SecretBytes x_bytes = internal::srp_private_value(email, login_key, salt->span());
  Bn x = from_bytes(x_bytes.span());
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);

  // base = (B - k * g^x) mod N, in [0, N)
  const Bn gx = power_of_g(x.get(), ctx.get());
  Bn kgx = make_bn();
  check(BN_mod_mul(kgx.get(), k.get(), gx.get(), n, ctx.get()));
  Bn base = make_bn();
  check(BN_mod_sub(base.get(), b.get(), kgx.get(), n, ctx.get()));

  // exponent = a + u * x
  Bn a = from_bytes(secret.span());
  // The raw bytes of a are cleared as soon as the number exists; the number itself is cleared when
  // it is destroyed.
  secret.clear();
  Bn exponent = make_bn();
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  // a + u*x is not reduced first; the constant-time exponentiation takes the whole value.
  check(BN_mul(exponent.get(), u.get(), x.get(), ctx.get()));
  check(BN_add(exponent.get(), exponent.get(), a.get()));
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);

  Bn s = make_bn();
  check(BN_mod_exp_mont_consttime(s.get(), base.get(), exponent.get(), n, ctx.get(), nullptr));
  // The session key is bytes(S) itself, not a hash of it, so M1 and M2 hash S in its minimal form.
  core::SecretBytes key = to_bytes(s.get());

  // M1 = H(bytes(A) | bytes(B) | K), M2 = H(bytes(A) | M1 | K)
  core::SecretBytes m1_input;
  m1_input.append({a_pub.data(), a_pub.size()});
  m1_input.append(b_bytes.span());
  m1_input.append(key.span());
  const auto m1 = internal::sha256(m1_input.span());
  core::SecretBytes m2_input;
  m2_input.append({a_pub.data(), a_pub.size()});
  m2_input.append(m1);
  m2_input.append(key.span());
  auto m2 = internal::sha256(m2_input.span());
  core::SecretBytes m2_bytes(m2.data(), m2.size());
  core::wipe(m2.data(), m2.size());
  return SrpClientSession(std::move(key), m1, std::move(m2_bytes));
}

core::Result<void> SrpClientSession::verify_server(std::string_view server_proof_b64) const {
  auto proof = core::base64url_decode(server_proof_b64);
  if (!proof) return std::unexpected(proof.error());
  // Any proof that is not exactly 32 bytes fails before the comparison.
  if (proof->size() != m2_.size() || m2_.size() != 32)
    return internal::fail(core::Error::login_failed);
  // Every byte is compared whatever the earlier bytes gave.
  if (CRYPTO_memcmp(proof->data(), m2_.data(), m2_.size()) != 0)
    return internal::fail(core::Error::login_failed);
  return {};
}

}  // namespace account
