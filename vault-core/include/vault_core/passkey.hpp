// Passkey authenticator: ES256 (ECDSA P-256, SHA-256, COSE -7) credentials
// for WebAuthn relying parties, "none" attestation, signature counter 0 and
// the user-present, user-verified, backup-eligible and backup-state flags on
// every response. Stateless; no input or output. Failures are sentences for
// the user.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/secret.hpp"

namespace passkey {

template <class T>
using Result = std::expected<T, std::string>;

using Bytes = std::vector<unsigned char>;

inline constexpr std::string_view kAaguid = "Quillet-passkey1";
inline constexpr std::int64_t kAlgEs256 = -7;
inline constexpr unsigned char kAssertionFlags = 0x1D;     // UP | UV | BE | BS
inline constexpr unsigned char kRegistrationFlags = 0x5D;  // the above | AT
inline constexpr std::size_t kAssertionAuthDataBytes = 37;
inline constexpr std::size_t kCosePublicKeyBytes = 77;
inline constexpr std::size_t kPublicKeyBytes = 65;
inline constexpr std::size_t kPrivateKeyBytes = 32;
inline constexpr std::size_t kCredentialIdBytes = 32;
inline constexpr std::size_t kMaxCredentialIdBytes = 1023;
inline constexpr std::size_t kClientDataHashBytes = 32;

inline constexpr std::string_view kDecodeFailed = "base64url 解码失败";
inline constexpr std::string_view kBadPublicKey = "公钥不是未压缩的 P-256 点";
inline constexpr std::string_view kBadCredentialId = "凭据 ID 长度无效";
inline constexpr std::string_view kBadRpId = "依赖方标识无效";
inline constexpr std::string_view kBadClientDataHash = "clientDataHash 必须是 32 字节";
inline constexpr std::string_view kBadPrivateKey = "私钥无效";
// The cryptographic library itself failed (out of memory); never expected.
inline constexpr std::string_view kCryptoFailed = "通行密钥运算失败";

// A new credential, in this order: the secret scalar (32 bytes, big-endian),
// the uncompressed SEC1 public point (65 bytes), the credential id (32 bytes).
struct Material {
  core::SecretBytes private_key;
  Bytes public_key;
  Bytes credential_id;
};

struct Registration {
  Material material;
  Bytes auth_data;
  Bytes attestation_object;
};

struct Assertion {
  Bytes auth_data;
  Bytes signature;  // DER SEQUENCE { r, s }
};

// Base64url without padding, after every trailing '=' is dropped; refuses
// '+', '/', other characters and non-zero left-over bits. The bytes stay in
// zeroing memory since callers may decode key material with it.
Result<core::SecretBytes> b64_decode(std::string_view text);

std::array<unsigned char, 32> rp_id_hash(std::string_view rp_id);

// 1..=253 bytes of dot-separated labels, each 1..=63 of a-z, 0-9 and '-'.
bool valid_rp_id(std::string_view rp_id);

// The 77-byte COSE_Key map {1: 2, 3: -7, -1: 1, -2: X, -3: Y}.
Result<Bytes> cose_public_key(std::span<const unsigned char> public_key);

// {"fmt": "none", "attStmt": {}, "authData": <auth_data>}.
Bytes attestation_object(std::span<const unsigned char> auth_data);

Bytes assertion_auth_data(std::string_view rp_id);

Result<Bytes> registration_auth_data(std::string_view rp_id,
                                     std::span<const unsigned char> credential_id,
                                     std::span<const unsigned char> public_key);

Result<Material> generate();

// Named for what it does since `register` is a reserved word.
Result<Registration> register_credential(std::string_view rp_id);

Result<Assertion> sign(std::span<const unsigned char> private_key, std::string_view rp_id,
                       std::span<const unsigned char> client_data_hash);

bool supports(std::span<const std::int64_t> algorithms);

namespace detail {
// The pieces of sign(), open for known-answer tests on arbitrary messages.
// `private_key` must already be a valid scalar (see sign()); the digest is
// SHA-256 of the message.

// RFC 6979 section 3.2 nonce for P-256 with HMAC-SHA-256.
Result<core::SecretBytes> rfc6979_nonce(std::span<const unsigned char> private_key,
                                        std::span<const unsigned char, 32> digest);

// ECDSA signature with the deterministic nonce; r and s as 32 bytes each.
struct RawSignature {
  std::array<unsigned char, 32> r;
  std::array<unsigned char, 32> s;
};
Result<RawSignature> sign_digest(std::span<const unsigned char> private_key,
                                 std::span<const unsigned char, 32> digest);
}  // namespace detail

}  // namespace passkey
