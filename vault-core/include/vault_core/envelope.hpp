// The envelope: the one authenticated-encryption box (XChaCha20-Poly1305) in
// which every stored or sent secret travels, and the key derivations that
// feed it (Argon2id root key, HKDF-SHA256 subkeys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "vault_core/error.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace core {

inline constexpr std::uint32_t kEnvelopeFormat = 2;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMaxPlaintextBytes = 262'144;
inline constexpr std::size_t kMaxCiphertextBytes = kMaxPlaintextBytes + kTagBytes;
inline constexpr std::size_t kDeviceSecretBytes = 32;
inline constexpr std::size_t kRootSaltBytes = 16;
inline constexpr std::size_t kMinPasswordBytes = 12;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// {format, nonce, ciphertext}: nonce and ciphertext (with the 16-byte tag at
// its end) are base64url texts. The reader checks only JSON types; the format,
// the texts and their lengths are checked when the envelope is opened.
struct Envelope {
  std::uint32_t format = kEnvelopeFormat;
  std::string nonce;
  std::string ciphertext;

  bool operator==(const Envelope&) const = default;
};

// Seals with a fresh random nonce. "invalid_payload" for a key that is not 32
// bytes or a plaintext over 262,144 bytes; "encryption_failed".
Result<Envelope> seal_envelope(std::span<const unsigned char> key,
                               std::span<const unsigned char> associated_data,
                               std::span<const unsigned char> plaintext);

// Checks in this order: "unsupported_format", "invalid_encoding" (nonce, then
// ciphertext), "invalid_envelope" (nonce not 24 bytes, ciphertext over
// 262,160 bytes), "invalid_key", then "unlock_failed" for any failure of the
// authenticated decryption.
Result<SecretBytes> open_envelope(std::span<const unsigned char> key,
                                  std::span<const unsigned char> associated_data,
                                  const Envelope& envelope);

// The check on a key obtained by opening an envelope: exactly 32 bytes, else
// "invalid_key".
Result<void> check_key(std::span<const unsigned char> key);

// Argon2id (v1.3, 64 MiB, 3 passes, 1 lane) over the root-key label, a zero
// byte, the password length (32-bit big-endian), the password and the
// device secret, with the decoded salt. Fails with "master_password_length"
// (12..1024 bytes), "invalid_encoding" (device secret, then salt),
// "invalid_device_or_salt" (32 and 16 bytes) or "kdf_error".
Result<SecretBytes> derive_root_key(std::span<const unsigned char> master_password,
                                    std::string_view device_secret, std::string_view salt);

// HKDF-SHA256 with the subkey salt label: 32 bytes for one purpose. Fails with
// "invalid_key" unless the key is 32 bytes. The caller drops the subkey as
// soon as the one seal or open that needs it is done.
Result<SecretBytes> derive_subkey(std::span<const unsigned char> key,
                                  std::span<const unsigned char> info);
inline Result<SecretBytes> derive_subkey(std::span<const unsigned char> key,
                                         std::string_view info) {
  return derive_subkey(key, {reinterpret_cast<const unsigned char*>(info.data()), info.size()});
}

// HKDF-SHA256 (RFC 5869) with any salt and output length (at most 8160
// bytes); "invalid_key" when the computation fails. derive_subkey is this
// with the subkey salt label and 32 bytes.
Result<SecretBytes> hkdf_sha256(std::span<const unsigned char> salt,
                                std::span<const unsigned char> input_key,
                                std::span<const unsigned char> info, std::size_t length);

// Views a text as the bytes it is made of.
inline std::span<const unsigned char> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace core

template <>
struct record::Schema<core::Envelope> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&core::Envelope::format>("format"),
      record::field<&core::Envelope::nonce>("nonce"),
      record::field<&core::Envelope::ciphertext>("ciphertext"),
  };
};
