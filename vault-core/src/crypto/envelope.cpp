/*
 * Seals and opens byte payloads with XChaCha20-Poly1305 under a 32-byte key and caller-supplied
 * associated data. The nonce and ciphertext are kept as base64url text in an Envelope. Keys come
 * from two derivations. derive_root_key turns a master password, a device secret and a salt into a
 * root key through the password hash. derive_subkey expands any 32-byte key into a 32-byte subkey
 * with OpenSSL's HKDF-SHA256, and the info bytes select the purpose. Opening with the wrong key,
 * wrong associated data or altered text yields unlock_failed.
 */
#include "vault_core/envelope.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <vector>

#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/password_hash.hpp"

#include "sodium_ready.hpp"
namespace core {

namespace {

// These tie the header's sizes to libsodium's, so buffers sized from kNonceBytes, kTagBytes and
// kKeyBytes match what the cipher reads and writes.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);

// Fetched once: the lookup takes a lock inside OpenSSL, and every item
// operation derives a subkey.
EVP_KDF* hkdf_algorithm() {
  // A function-local static is initialised once, even when first calls race. A null result is kept
  // as well, so if HKDF cannot be fetched, every later hkdf_sha256 call fails with invalid_key.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

Result<Envelope> seal_envelope(std::span<const unsigned char> key,
                               std::span<const unsigned char> associated_data,
                               std::span<const unsigned char> plaintext) {
  detail::sodium_ready();
  if (key.size() != kKeyBytes || plaintext.size() > kMaxPlaintextBytes)
    return fail(Error::invalid_payload);

  // A fresh random nonce is drawn for each seal. XChaCha20's 24-byte nonce is long enough for
  // random choice under one key.
  unsigned char nonce[kNonceBytes];
  random_bytes(nonce);
  // The ciphertext is the plaintext plus the Poly1305 tag, so a 32-byte key seals to 32 +
  // kTagBytes bytes.
  std::vector<unsigned char> sealed(plaintext.size() + kTagBytes);
  unsigned long long sealed_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &sealed_length, plaintext.data(), plaintext.size(), associated_data.data(),
          associated_data.size(), nullptr, nonce, key.data()) != 0)
    return fail(Error::encryption_failed);
  sealed.resize(sealed_length);
  return Envelope{kEnvelopeFormat, base64url_encode(nonce), base64url_encode(sealed)};
}

Result<SecretBytes> open_envelope(std::span<const unsigned char> key,
                                  std::span<const unsigned char> associated_data,
                                  const Envelope& envelope) {
  detail::sodium_ready();
  if (envelope.format != kEnvelopeFormat) return fail(Error::unsupported_format);
  auto nonce = base64url_decode(envelope.nonce);
  if (!nonce) return fail(nonce.error());
  auto sealed = base64url_decode(envelope.ciphertext);
  if (!sealed) return fail(sealed.error());
  // Envelope shape is checked before the key length, so a malformed envelope reports
  // invalid_envelope even when the key is also wrong.
  if (nonce->size() != kNonceBytes || sealed->size() > kMaxCiphertextBytes)
    return fail(Error::invalid_envelope);
  if (key.size() != kKeyBytes) return fail(Error::invalid_key);
  // A ciphertext shorter than the tag cannot authenticate, so it is reported like a failed tag
  // check. This check also keeps the subtraction below from wrapping around.
  if (sealed->size() < kTagBytes) return fail(Error::unlock_failed);

  auto plaintext = SecretBytes::for_overwrite(sealed->size() - kTagBytes);
  unsigned long long plaintext_length = 0;
  // Any failure returns unlock_failed, whether the key, the associated data, the nonce or the
  // ciphertext was wrong.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plaintext.data(), &plaintext_length, nullptr, sealed->data(), sealed->size(),
          associated_data.data(), associated_data.size(), nonce->data(), key.data()) != 0)
    return fail(Error::unlock_failed);
  plaintext.resize(plaintext_length);
  return plaintext;
}

Result<void> check_key(std::span<const unsigned char> key) {
  if (key.size() != kKeyBytes) return fail(Error::invalid_key);
  return {};
}

Result<SecretBytes> derive_root_key(std::span<const unsigned char> master_password,
                                    std::string_view device_secret, std::string_view salt) {
  detail::sodium_ready();
  // The bounds apply to the raw byte length of the password, not to any count of characters.
  if (master_password.size() < kMinPasswordBytes || master_password.size() > kMaxPasswordBytes)
    return fail(Error::master_password_length);
  auto secret = base64url_decode(device_secret);
  if (!secret) return fail(secret.error());
  auto salt_bytes = base64url_decode(salt);
  if (!salt_bytes) return fail(salt_bytes.error());
  // Both decoded sizes are checked here, so a truncated device secret or salt fails with
  // invalid_device_or_salt rather than inside the password hash.
  if (secret->size() != kDeviceSecretBytes || salt_bytes->size() != kRootSaltBytes)
    return fail(Error::invalid_device_or_salt);

  return derive_password_key(labels::kRootKey, master_password, secret->span(), salt_bytes->span());
}

Result<SecretBytes> hkdf_sha256(std::span<const unsigned char> salt,
                                std::span<const unsigned char> input_key,
                                std::span<const unsigned char> info, std::size_t length) {
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) return fail(Error::invalid_key);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return fail(Error::invalid_key);

  // OpenSSL's parameter API takes non-const pointers; it only reads them.
  // Empty salt and info are left out (an empty salt means zeros in HKDF).
  char digest[] = "SHA256";
  // At most five entries are needed: digest, key, optional salt, optional info and the end marker.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(input_key.data()), input_key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  auto out = SecretBytes::for_overwrite(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);  // clears the key copy it holds
  // The context is freed before the result is checked, so it is released on failure too.
  if (ok != 1) return fail(Error::invalid_key);
  return out;
}

Result<SecretBytes> derive_subkey(std::span<const unsigned char> key,
                                  std::span<const unsigned char> info) {
  if (key.size() != kKeyBytes) return fail(Error::invalid_key);
  // Every subkey uses the same fixed salt label and a 32-byte input key; only the info bytes tell
  // them apart (a wrap purpose, a prefixed item id or a prefixed backup id).
  return hkdf_sha256(as_bytes(labels::kSubkeySalt), key, info, kKeyBytes);
}

}  // namespace core
