/*
 * Builds the P-256 keys and the AES-256-GCM box used to seal the secret. The device key pair is
 * derived rather than stored: HKDF over the device key, a key id and a digest of the reader and
 * finger names gives the scalar, so any change in the enrolment yields another pair. wrapping_key
 * turns an ECDH shared point into a 32-byte key bound to both public keys, and seal_box and
 * open_box apply it to the 32-byte secret. Each function builds its own curve group and context
 * and frees them on return.
 */
#include "key_pair.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "vault_core/envelope.hpp"

namespace biometric::detail {

namespace {

// HKDF labels of the module; fixed forever, sealing and opening alike.
constexpr std::string_view kDeviceKeyLabel = "quillet biometric unlock device key v1";
constexpr std::string_view kSealLabel = "quillet biometric unlock v1";

struct GroupFree {
  void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
// Points and numbers are wiped as they are freed, as they may hold private scalars or the shared
// point.
struct PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Fault crypto_fault() {
  return Fault{kOtherFailure, 0};
}

Group curve() {
  return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The scalar, when 0 < d < n.
Bn scalar_bn(const EC_GROUP* group, std::span<const unsigned char> bytes) {
  // Read big-endian into a secure-heap number; zero and values at or above the group order are
  // rejected, and the constant-time flag is set before the number becomes a multiplier.
  Bn d(BN_secure_new());
  if (!d || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), d.get()) == nullptr) return {};
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return {};
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

EcPoint read_point(const EC_GROUP* group, std::span<const unsigned char> bytes, BN_CTX* ctx) {
  // Only uncompressed points of kPointBytes bytes are read; oct2point rejects a point off the
  // curve, and the point at infinity is refused after.
  if (bytes.size() != kPointBytes || bytes[0] != 0x04) return {};
  EcPoint p(EC_POINT_new(group));
  if (!p || EC_POINT_oct2point(group, p.get(), bytes.data(), bytes.size(), ctx) != 1 ||
      EC_POINT_is_at_infinity(group, p.get()) == 1) {
    return {};
  }
  return p;
}

// The pair of a valid scalar; none when the scalar is out of range.
std::optional<KeyPair> pair_of(core::SecretBytes scalar) {
  // On success the scalar moves into the pair, so private and public halves travel together; an
  // out-of-range scalar or a failed encoding gives none.
  Group group = curve();
  BnCtx ctx(BN_CTX_new());
  if (!group || !ctx) return std::nullopt;
  Bn d = scalar_bn(group.get(), scalar.span());
  if (!d) return std::nullopt;
  EcPoint p(EC_POINT_new(group.get()));
  KeyPair pair{std::move(scalar), {}};
  if (!p || EC_POINT_mul(group.get(), p.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED,
                         pair.public_key.data(), pair.public_key.size(),
                         ctx.get()) != kPointBytes) {
    return std::nullopt;
  }
  return pair;
}

}  // namespace

std::array<unsigned char, 32> enrolment_digest(const Enrolment& enrolment) {
  // Sorting a copy makes the digest independent of the order fprintd lists the fingers in.
  // Example: reader "R" with fingers "b", "a" hashes "R\0a\0b\0".
  std::vector<std::string> fingers = enrolment.fingers;
  std::sort(fingers.begin(), fingers.end());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Each name ends with a zero byte, so names cannot run into each other.
  const unsigned char end = 0;
  crypto_hash_sha256_update(&state, as_bytes(enrolment.reader).data(), enrolment.reader.size());
  crypto_hash_sha256_update(&state, &end, 1);
  for (const auto& finger : fingers) {
    crypto_hash_sha256_update(&state, as_bytes(finger).data(), finger.size());
    crypto_hash_sha256_update(&state, &end, 1);
  }
  std::array<unsigned char, 32> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

Outcome<KeyPair> derive_key_pair(std::span<const unsigned char> device_key,
                                 std::span<const unsigned char> key_id,
                                 std::span<const unsigned char, 32> digest) {
  // info is the label, the key id, the digest and one counter byte, with an empty salt. The same
  // device key, id and enrolment always give the same pair, since the counter starts at 0 and the
  // first in-range output wins.
  std::vector<unsigned char> info(as_bytes(kDeviceKeyLabel).begin(),
                                  as_bytes(kDeviceKeyLabel).end());
  info.insert(info.end(), key_id.begin(), key_id.end());
  info.insert(info.end(), digest.begin(), digest.end());
  info.push_back(0);
  // An output of zero or above the order is rare beyond counting; the counter
  // keeps the derivation total all the same.
  for (unsigned counter = 0; counter < 256; ++counter) {
    info.back() = static_cast<unsigned char>(counter);
    auto scalar = core::hkdf_sha256({}, device_key, info, 32);
    if (!scalar) return std::unexpected(crypto_fault());
    if (auto pair = pair_of(std::move(*scalar))) return std::move(*pair);
  }
  return std::unexpected(crypto_fault());
}

Outcome<KeyPair> random_key_pair() {
  // Up to 64 fresh random scalars before giving up.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto pair = pair_of(core::random_secret(32))) return std::move(*pair);
  }
  return std::unexpected(crypto_fault());
}

bool valid_point(std::span<const unsigned char> point) {
  Group group = curve();
  BnCtx ctx(BN_CTX_new());
  return group && ctx && read_point(group.get(), point, ctx.get()) != nullptr;
}

Outcome<core::SecretBytes> wrapping_key(const core::SecretBytes& scalar,
                                        std::span<const unsigned char> peer,
                                        std::span<const unsigned char> ephemeral_public,
                                        std::span<const unsigned char> device_public) {
  Group group = curve();
  BnCtx ctx(BN_CTX_new());
  if (!group || !ctx) return std::unexpected(crypto_fault());
  // A null from any of these steps, including an invalid peer point, is caught by the one check
  // below.
  Bn d = scalar_bn(group.get(), scalar.span());
  EcPoint q = read_point(group.get(), peer, ctx.get());
  EcPoint shared(EC_POINT_new(group.get()));
  Bn x(BN_secure_new());
  core::SecretBytes x_bytes(32);
  // The shared secret is the x coordinate of d·Q, padded to 32 bytes big-endian; a product at
  // infinity is refused.
  if (!d || !q || !shared || !x ||
      EC_POINT_mul(group.get(), shared.get(), nullptr, q.get(), d.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), shared.get()) == 1 ||
      EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), nullptr, ctx.get()) !=
          1 ||
      BN_bn2binpad(x.get(), x_bytes.data(), 32) != 32) {
    return std::unexpected(crypto_fault());
  }
  // Binding both public keys in the info means the same shared point under another pair of keys
  // gives another wrapping key; sealing and opening must pass them in this order.
  std::vector<unsigned char> info(as_bytes(kSealLabel).begin(), as_bytes(kSealLabel).end());
  info.insert(info.end(), ephemeral_public.begin(), ephemeral_public.end());
  info.insert(info.end(), device_public.begin(), device_public.end());
  auto key = core::hkdf_sha256({}, x_bytes.span(), info, 32);
  if (!key) return std::unexpected(crypto_fault());
  return std::move(*key);
}

// Box layout: a random 12-byte nonce, which is also the GCM IV, 32 bytes of ciphertext at 12 and
// the 16-byte tag at 44, so 60 bytes are written. A plaintext of any length but 32 is refused.
bool seal_box(const core::SecretBytes& key, std::span<const unsigned char> plaintext,
              std::span<unsigned char, kBoxBytes> box) {
  if (plaintext.size() != kSecretBytes) return false;
  core::random_bytes(box.first(12));
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  return ctx &&
         EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) == 1 &&
         EVP_EncryptUpdate(ctx.get(), box.data() + 12, &written, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), box.data() + 12 + written, &final_written) == 1 &&
         written + final_written == static_cast<int>(kSecretBytes) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, box.data() + 44) == 1;
}

std::optional<core::SecretBytes> open_box(const core::SecretBytes& key,
                                          std::span<const unsigned char> box) {
  // A box must hold at least the 12-byte nonce and the 16-byte tag; a 60-byte box gives 32 bytes
  // of plaintext.
  if (box.size() < 28) return std::nullopt;
  const std::size_t length = box.size() - 28;
  core::SecretBytes plaintext(length + 16);
  std::array<unsigned char, 16> tag{};
  std::copy_n(box.end() - 16, 16, tag.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // DecryptFinal fails when the tag does not match, as after a wrong key or any change to the box;
  // on success only the first length bytes are returned.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, box.data() + 12,
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_written) != 1) {
    return std::nullopt;
  }
  return core::SecretBytes(plaintext.span().first(length));
}

}  // namespace biometric::detail
