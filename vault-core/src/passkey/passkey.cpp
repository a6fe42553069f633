/*
 * Builds passkey registration and assertion data for P-256 keys. register_credential checks the rp
 * id and calls generate for a private scalar, its public point and a random credential id.
 * registration_auth_data then lays out the rp id hash, the flags, a zero counter, kAaguid, the
 * two-byte id length, the id and the COSE key, and attestation_object wraps that in a CBOR map
 * with the "none" format. sign hashes the assertion auth data together with the client data hash,
 * signs the digest through detail::sign_digest and DER-encodes r and s.
 */
#include "vault_core/passkey.hpp"

#include <openssl/ecdsa.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "p256.hpp"

namespace passkey {

namespace {

void append(Bytes& out, std::span<const unsigned char> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void append_be(Bytes& out, std::uint64_t value, int bytes) {
  // Writes big-endian and keeps only the low `bytes` bytes: 0x0102 with bytes 2 gives 01 02.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The rp_id hash, the flags and the zero signature counter.
Bytes auth_data_head(std::string_view rp_id, unsigned char flags) {
  Bytes out;
  auto hash = rp_id_hash(rp_id);
  append(out, hash);
  out.push_back(flags);
  append_be(out, 0, 4);
  return out;
}

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

struct SigFree {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};

Result<Bytes> der_signature(const detail::RawSignature& raw) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  std::unique_ptr<BIGNUM, BnFree> r(BN_bin2bn(raw.r.data(), 32, nullptr));
  std::unique_ptr<BIGNUM, BnFree> s(BN_bin2bn(raw.s.data(), 32, nullptr));
  // ECDSA_SIG_set0 takes ownership only when it succeeds, so on failure the unique_ptrs still free
  // r and s.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    return std::unexpected(std::string(kCryptoFailed));
  // Released only after the successful set0, so the BIGNUMs are not freed twice.
  r.release();  // owned by sig now
  s.release();
  // The first call with a null buffer only measures; the second writes and advances p.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::unexpected(std::string(kCryptoFailed));
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (i2d_ECDSA_SIG(sig.get(), &p) != len) return std::unexpected(std::string(kCryptoFailed));
  return out;
}

}  // namespace

Result<core::SecretBytes> b64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Each 4 characters give 3 bytes, and +3 covers a final partial group: 6 characters hold 36 bits
  // (4 bytes), and the buffer has 6.
  core::SecretBytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::unexpected(std::string(kDecodeFailed));
  }
  out.resize(len);
  return out;
}

std::array<unsigned char, 32> rp_id_hash(std::string_view rp_id) {
  std::array<unsigned char, 32> out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(rp_id.data()),
                     rp_id.size());
  return out;
}

// Accepts at most 253 characters in dot-separated labels of 1 to 63 lowercase letters, digits or
// hyphens. An empty label fails, so "a..b" is refused at its second dot.
bool valid_rp_id(std::string_view rp_id) {
  if (rp_id.empty() || rp_id.size() > 253) return false;
  std::size_t label = 0;
  for (char c : rp_id) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (!label_char(c) || ++label > 63) {
      return false;
    }
  }
  // Refuses a trailing dot, which leaves the last label empty.
  return label != 0;
}

Result<Bytes> cose_public_key(std::span<const unsigned char> public_key) {
  // Requires exactly kPublicKeyBytes beginning with the 0x04 uncompressed marker, so bytes 1..32
  // are x and 33..64 are y.
  if (public_key.size() != kPublicKeyBytes || public_key[0] != 0x04)
    return std::unexpected(std::string(kBadPublicKey));
  static constexpr unsigned char kHead[] = {0xA5, 0x01, 0x02, 0x03, 0x26,
                                            0x20, 0x01, 0x21, 0x58, 0x20};
  static constexpr unsigned char kY[] = {0x22, 0x58, 0x20};
  Bytes out;
  out.reserve(kCosePublicKeyBytes);
  append(out, kHead);
  append(out, public_key.subspan(1, 32));
  append(out, kY);
  append(out, public_key.subspan(33, 32));
  return out;
}

Bytes attestation_object(std::span<const unsigned char> auth_data) {
  Bytes out;
  out.reserve(auth_data.size() + 32);
  out.push_back(0xA3);
  out.push_back(0x63);
  append(out, "fmt");
  out.push_back(0x64);
  append(out, "none");
  out.push_back(0x67);
  append(out, "attStmt");
  out.push_back(0xA0);
  out.push_back(0x68);
  append(out, "authData");
  const std::uint64_t n = auth_data.size();
  // The CBOR byte-string length goes in the head byte below 24, otherwise in 1, 2, 4 or 8
  // following bytes. A 164-byte auth data gives 0x58 0xA4.
  if (n < 24) {
    out.push_back(static_cast<unsigned char>(0x40 + n));
  } else if (n < 0x100) {
    out.push_back(0x58);
    append_be(out, n, 1);
  } else if (n < 0x10000) {
    out.push_back(0x59);
    append_be(out, n, 2);
  } else if (n <= 0xFFFFFFFFULL) {
    out.push_back(0x5A);
    append_be(out, n, 4);
  } else {
    out.push_back(0x5B);  // four length bytes cannot hold it
    append_be(out, n, 8);
  }
  append(out, auth_data);
  return out;
}

Bytes assertion_auth_data(std::string_view rp_id) {
  return auth_data_head(rp_id, kAssertionFlags);
}

Result<Bytes> registration_auth_data(std::string_view rp_id,
                                     std::span<const unsigned char> credential_id,
                                     std::span<const unsigned char> public_key) {
  if (credential_id.empty() || credential_id.size() > kMaxCredentialIdBytes)
    return std::unexpected(std::string(kBadCredentialId));
  auto cose = cose_public_key(public_key);
  if (!cose) return std::unexpected(cose.error());
  Bytes out = auth_data_head(rp_id, kRegistrationFlags);
  append(out, kAaguid);
  append_be(out, credential_id.size(), 2);
  append(out, credential_id);
  append(out, *cose);
  return out;
}

Result<Material> generate() {
  Material m;
  m.private_key = core::SecretBytes(kPrivateKeyBytes);
  // Rejection sampling keeps the scalar uniform on 1..n-1; a draw is refused
  // with probability below 2^-32, so running out of tries means a broken source.
  bool found = false;
  // Each draw overwrites the whole key buffer; parse_scalar refuses zero and any value not below
  // n.
  for (int attempt = 0; attempt < 64 && !found; ++attempt) {
    core::random_bytes(m.private_key.span());
    found = p256::parse_scalar(m.private_key.span()).has_value();
  }
  if (!found) return std::unexpected(std::string(kCryptoFailed));
  auto pub = p256::public_point(std::span<const unsigned char, 32>(m.private_key.data(), 32));
  if (!pub) return std::unexpected(pub.error());
  m.public_key = std::move(*pub);
  m.credential_id.resize(kCredentialIdBytes);
  core::random_bytes(m.credential_id);
  return m;
}

Result<Registration> register_credential(std::string_view rp_id) {
  if (!valid_rp_id(rp_id)) return std::unexpected(std::string(kBadRpId));
  auto material = generate();
  if (!material) return std::unexpected(material.error());
  auto auth = registration_auth_data(rp_id, material->credential_id, material->public_key);
  if (!auth) return std::unexpected(auth.error());
  Registration reg;
  // Built from *auth before the auth data is moved into reg.
  reg.attestation_object = attestation_object(*auth);
  reg.auth_data = std::move(*auth);
  reg.material = std::move(*material);
  return reg;
}

Result<Assertion> sign(std::span<const unsigned char> private_key, std::string_view rp_id,
                       std::span<const unsigned char> client_data_hash) {
  if (client_data_hash.size() != kClientDataHashBytes)
    return std::unexpected(std::string(kBadClientDataHash));
  if (!valid_rp_id(rp_id)) return std::unexpected(std::string(kBadRpId));
  // Checked here so a bad key reports kBadPrivateKey before any hashing, although sign_digest
  // parses the key again.
  if (!p256::parse_scalar(private_key)) return std::unexpected(std::string(kBadPrivateKey));

  Assertion out;
  out.auth_data = assertion_auth_data(rp_id);
  // The signed message is the auth data followed by the client data hash; the copy leaves
  // out.auth_data unchanged.
  Bytes message = out.auth_data;
  append(message, client_data_hash);
  std::array<unsigned char, 32> digest;
  crypto_hash_sha256(digest.data(), message.data(), message.size());
  auto raw = detail::sign_digest(private_key, digest);
  if (!raw) return std::unexpected(raw.error());
  auto der = der_signature(*raw);
  if (!der) return std::unexpected(der.error());
  out.signature = std::move(*der);
  return out;
}

bool supports(std::span<const std::int64_t> algorithms) {
  // An empty list is accepted as well as any list containing kAlgEs256.
  return algorithms.empty() ||
         std::find(algorithms.begin(), algorithms.end(), kAlgEs256) != algorithms.end();
}

}  // namespace passkey
