/*
 * Low-level helpers for the account code: a one-time libsodium start-up, decoding a 32-byte public
 * key from base64url, X25519 with size and all-zero checks, and SHA-256 through OpenSSL. x25519
 * calls ensure_sodium itself, so its callers need no start-up order.
 */
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "account_internal.hpp"
#include "vault_core/base64url.hpp"

namespace account::internal {

void ensure_sodium() noexcept {
  // The static runs sodium_init once, even across threads. Results 0 and 1 both count as ready; a
  // failure aborts on every call.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

core::Result<std::array<unsigned char, 32>> decode_public_key(std::string_view text) {
  auto bytes = core::base64url_decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return fail(core::Error::invalid_public_key);
  std::array<unsigned char, 32> out{};
  std::copy(bytes->data(), bytes->data() + 32, out.begin());
  return out;
}

core::Result<core::SecretBytes> x25519(std::span<const unsigned char> private_key,
                                       std::span<const unsigned char> peer) {
  if (private_key.size() != crypto_scalarmult_SCALARBYTES) return fail(core::Error::invalid_key);
  if (peer.size() != crypto_scalarmult_BYTES) return fail(core::Error::invalid_public_key);
  ensure_sodium();
  core::SecretBytes shared(crypto_scalarmult_BYTES);
  // libsodium refuses (-1) exactly when the result is all zero: a small-order
  // peer key that would make the "secret" public.
  if (crypto_scalarmult(shared.data(), private_key.data(), peer.data()) != 0)
    return fail(core::Error::invalid_peer_key);
  return shared;
}

std::array<unsigned char, 32> sha256(std::span<const unsigned char> data) {
  std::array<unsigned char, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace account::internal
