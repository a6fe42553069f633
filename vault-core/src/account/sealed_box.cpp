/*
 * Seals bytes to an X25519 public key and opens them with the matching private key. Each seal
 * makes a throwaway keypair and derives a box key with HKDF from the shared secret, the OAuth seal
 * label and the context. It encrypts under that key with the context as associated data, then
 * writes a format-1 record holding the ephemeral public key and the envelope. Opening repeats the
 * exchange with the recipient's private key, so it needs the exact context string used when
 * sealing.
 */
#include "vault_core/sealed_box.hpp"

#include "account_internal.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/sharing.hpp"

namespace account::oauth {

namespace {}  // namespace

core::Result<std::string> seal_to_public(std::string_view recipient_public_key,
                                         std::string_view context,
                                         std::span<const unsigned char> plaintext) {
  auto peer = internal::decode_public_key(recipient_public_key);
  if (!peer) return std::unexpected(peer.error());
  // A new ephemeral key is made on every call, so two seals of the same plaintext to the same
  // recipient use different box keys.
  const auto ephemeral = sharing::IdentityKeypair::generate();
  auto shared = internal::x25519(ephemeral.private_key(), *peer);
  if (!shared) return std::unexpected(shared.error());

  auto box_key = core::hkdf_sha256(core::as_bytes(labels::kOauthSeal), shared->span(),
                                   core::as_bytes(context), core::kKeyBytes);
  if (!box_key) return std::unexpected(box_key.error());
  auto envelope = core::seal_envelope(box_key->span(), core::as_bytes(context), plaintext);
  if (!envelope) return std::unexpected(envelope.error());

  const SealedBox box{1, core::base64url_encode(ephemeral.public_key()), std::move(*envelope)};
  auto text = internal::write_compact(box);
  if (!text) return internal::fail(core::Error::seal_encode_failed);
  return std::move(*text);
}

core::Result<std::string> seal_oauth_result(std::string_view client_public_key,
                                            std::string_view grant_id, std::string_view request_id,
                                            std::span<const unsigned char> plaintext) {
  // The context is the result label, then the grant id, '/', and the request id. For example,
  // grant g1 and request r7 append "g1/r7" to the label.
  std::string context(labels::kOauthResult);
  context.append(grant_id);
  context.push_back('/');
  context.append(request_id);
  return seal_to_public(client_public_key, context, plaintext);
}

core::Result<core::SecretBytes> open_sealed(std::span<const unsigned char> private_key,
                                            std::string_view context, std::string_view sealed) {
  auto box = record::read<SealedBox>(sealed);
  // A record that fails to read, or that carries any format other than 1, is reported as
  // invalid_sealed_box.
  if (!box || box->format != 1) return internal::fail(core::Error::invalid_sealed_box);
  auto epk = internal::decode_public_key(box->epk);
  if (!epk) return std::unexpected(epk.error());
  auto shared = internal::x25519(private_key, *epk);
  if (!shared) return std::unexpected(shared.error());

  auto box_key = core::hkdf_sha256(core::as_bytes(labels::kOauthSeal), shared->span(),
                                   core::as_bytes(context), core::kKeyBytes);
  if (!box_key) return std::unexpected(box_key.error());
  return core::open_envelope(box_key->span(), core::as_bytes(context), box->envelope);
}

core::Result<std::string> approval_key_fingerprint(std::string_view public_key) {
  auto key = internal::decode_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  return sharing::to_hex(internal::sha256(*key));
}

}  // namespace account::oauth
