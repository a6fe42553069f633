// Base64url (RFC 4648 URL-safe alphabet) without padding: the text form of
// every binary value of the core. The decoder is strict: it refuses '=',
// '+', '/', white space, a length that leaves a remainder of 1 when divided
// by 4, and a last character whose unused low bits are not zero.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vault_core/error.hpp"
#include "vault_core/secret.hpp"

namespace core {

std::string base64url_encode(std::span<const unsigned char> bytes);
// For secret bytes (a device secret): the text stays in zeroing memory.
SecretText base64url_encode_secret(std::span<const unsigned char> bytes);

// "invalid_encoding" for any text the rules above refuse. The bytes live in
// zeroing memory since they are often key material.
Result<SecretBytes> base64url_decode(std::string_view text);

}  // namespace core
