// The core's error type: one short snake_case code per failure. Every core
// operation (all but the passkey and one-time-code ones, which fail with
// sentences for the user) returns core::Result and fails with one of the
// codes below; callers outside the core turn codes into sentences.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace core {

struct Error {
  std::string code;

  bool operator==(const Error&) const = default;
  bool operator==(std::string_view other) const noexcept { return code == other; }

  // Sealing: the key is not 32 bytes or the plaintext is longer than 262,144 bytes.
  static const Error invalid_payload;
  // Sealing: the cipher reports a failure.
  static const Error encryption_failed;
  // Opening: the envelope's format is not 2; unlocking: the device file's format is not 2.
  static const Error unsupported_format;
  // A base64url text does not decode.
  static const Error invalid_encoding;
  // Opening: the nonce is not 24 bytes or the ciphertext is longer than 262,160 bytes.
  static const Error invalid_envelope;
  // A key is not 32 bytes (also a wrapped key that opens to another length).
  static const Error invalid_key;
  // Authentication fails; unlocking: the signing key does not match the public key.
  static const Error unlock_failed;
  // The master password is shorter than 12 or longer than 1024 bytes.
  static const Error master_password_length;
  // Root-key derivation: the device secret is not 32 bytes or the salt not 16 bytes.
  static const Error invalid_device_or_salt;
  // Argon2id fails.
  static const Error kdf_error;
  // Account-key derivation: the salt is not 16 bytes.
  static const Error invalid_salt;
  // Unlocking: the text is not a valid device file.
  static const Error invalid_device_file;
  // Package check: format, wrap revision, ids, salt or public key.
  static const Error invalid_device_package;
  // Package check: a wrapped key is not a format-2 envelope of 24 + 48 bytes.
  static const Error invalid_key_envelope;
  // Item sealing or opening: the id is not a UUID or the revision is 0.
  static const Error invalid_item;
  // Changing the unlock at wrap revision 2,147,483,647 or more.
  static const Error revision_exhausted;
  // Signing a challenge without this device's prefix, with nothing after it, or too long.
  static const Error unsafe_challenge;
  // Writing the device file or the registration message as JSON fails.
  static const Error serialize_error;
  // A backup id is not a lower-case hyphenated UUID text.
  static const Error invalid_backup_id;
  // A backup manifest opens to another value than the expected digest.
  static const Error backup_authentication_failed;
  // Opening an account unlock bundle fails for whatever reason.
  static const Error unlock_bundle_invalid;
  // Account login: the service's values are unusable or its proof does not verify.
  static const Error login_failed;
  // A Secret Key text cannot be parsed.
  static const Error invalid_secret_key;
  // A public key (member, outside client, ephemeral) is not 32 bytes.
  static const Error invalid_public_key;
  // An X25519 key agreement yields the all-zero shared secret.
  static const Error invalid_peer_key;
  // Unwrapping a vault key fails.
  static const Error invalid_wrap;
  // Writing a wrapped vault key as JSON fails.
  static const Error wrap_encode_failed;
  // The identity private key unwraps to a value that is not 32 bytes.
  static const Error invalid_identity_key;
  // Opening a sealed box: not a valid sealed box or its format is not 1.
  static const Error invalid_sealed_box;
  // Writing a sealed box as JSON fails.
  static const Error seal_encode_failed;
};

inline const Error Error::invalid_payload{"invalid_payload"};
inline const Error Error::encryption_failed{"encryption_failed"};
inline const Error Error::unsupported_format{"unsupported_format"};
inline const Error Error::invalid_encoding{"invalid_encoding"};
inline const Error Error::invalid_envelope{"invalid_envelope"};
inline const Error Error::invalid_key{"invalid_key"};
inline const Error Error::unlock_failed{"unlock_failed"};
inline const Error Error::master_password_length{"master_password_length"};
inline const Error Error::invalid_device_or_salt{"invalid_device_or_salt"};
inline const Error Error::kdf_error{"kdf_error"};
inline const Error Error::invalid_salt{"invalid_salt"};
inline const Error Error::invalid_device_file{"invalid_device_file"};
inline const Error Error::invalid_device_package{"invalid_device_package"};
inline const Error Error::invalid_key_envelope{"invalid_key_envelope"};
inline const Error Error::invalid_item{"invalid_item"};
inline const Error Error::revision_exhausted{"revision_exhausted"};
inline const Error Error::unsafe_challenge{"unsafe_challenge"};
inline const Error Error::serialize_error{"serialize_error"};
inline const Error Error::invalid_backup_id{"invalid_backup_id"};
inline const Error Error::backup_authentication_failed{"backup_authentication_failed"};
inline const Error Error::unlock_bundle_invalid{"unlock_bundle_invalid"};
inline const Error Error::login_failed{"login_failed"};
inline const Error Error::invalid_secret_key{"invalid_secret_key"};
inline const Error Error::invalid_public_key{"invalid_public_key"};
inline const Error Error::invalid_peer_key{"invalid_peer_key"};
inline const Error Error::invalid_wrap{"invalid_wrap"};
inline const Error Error::wrap_encode_failed{"wrap_encode_failed"};
inline const Error Error::invalid_identity_key{"invalid_identity_key"};
inline const Error Error::invalid_sealed_box{"invalid_sealed_box"};
inline const Error Error::seal_encode_failed{"seal_encode_failed"};

template <class T>
using Result = std::expected<T, Error>;

// `return core::fail(Error::invalid_key);`
inline std::unexpected<Error> fail(const Error& error) {
  return std::unexpected(error);
}

}  // namespace core
