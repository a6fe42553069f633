// Sealed boxes for outside clients authorised through the account (OAuth):
// an anonymous public-key box made of an ephemeral X25519 agreement, a key
// derived for the caller's context text, and an envelope. Results released to
// a client are sealed to its public key; a change a client proposes arrives
// sealed to the account's identity public key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "vault_core/envelope.hpp"
#include "vault_core/error.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace account::oauth {

// One sealed message; travels as compact JSON text.
struct SealedBox {
  std::uint32_t format = 0;
  std::string epk;  // base64url of the sender's ephemeral X25519 public key
  core::Envelope envelope;
};

// The SealedBox JSON text. The context is both the key derivation's info and
// the associated data. "invalid_encoding", "invalid_public_key",
// "invalid_peer_key", "seal_encode_failed", and the envelope's own codes.
core::Result<std::string> seal_to_public(std::string_view recipient_public_key,
                                         std::string_view context,
                                         std::span<const unsigned char> plaintext);

// A result for an outside client, bound to the grant and the request it answers.
core::Result<std::string> seal_oauth_result(std::string_view client_public_key,
                                            std::string_view grant_id, std::string_view request_id,
                                            std::span<const unsigned char> plaintext);

// "invalid_sealed_box" (not a SealedBox or format not 1), "invalid_encoding"
// or "invalid_public_key" (epk), "invalid_peer_key", or the envelope's code.
core::Result<core::SecretBytes> open_sealed(std::span<const unsigned char> private_key,
                                            std::string_view context, std::string_view sealed);

// SHA-256 of the decoded 32-byte key as 64 lower-case hex digits, which the
// user compares before approving a client. "invalid_encoding",
// "invalid_public_key".
core::Result<std::string> approval_key_fingerprint(std::string_view public_key);

}  // namespace account::oauth

template <>
struct record::Schema<account::oauth::SealedBox> {
  using T = account::oauth::SealedBox;
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&T::format>("format"),
      record::field<&T::epk>("epk"),
      record::field<&T::envelope>("envelope"),
  };
};
