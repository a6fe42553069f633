// quillet-autofill plays the system's side for one request: the request
// arrives as JSON on standard input, and the completion or the cancellation
// leaves as JSON on standard output.
//
// A request names the entry point the system would call:
//   {"entry": "password_list", "service_identifiers": [{"identifier": "example.com",
//    "type": "domain"}]}
//   {"entry": "passkey_list", "service_identifiers": [...], "relying_party": "example.com",
//    "client_data_hash": "<base64url>", "allowed_credentials": ["<base64url>", ...]}
//   {"entry": "one_time_code_list", "service_identifiers": [...]}
//   {"entry": "provide_credential" | "passkey_registration" | "without_user_interaction",
//    "request": {"kind": "password" | "one_time_code" | "passkey", ...}}
// A "request" carries "service_identifier" (password and one-time-code
// identities) or "relying_party", "user_name", "credential_id", "user_handle"
// (passkey identities), and for passkeys "client_data_hash" and
// "supported_algorithms". Types are "domain" or "url".
#pragma once

#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "autofill/credential_provider.hpp"
#include "autofill/system_context.hpp"
#include "vault_core/secret.hpp"

namespace autofill {

struct PasswordListCall {
  std::vector<ServiceIdentifier> ids;
};
struct PasskeyListCall {
  std::vector<ServiceIdentifier> ids;
  PasskeyRequestParameters parameters;
};
struct OneTimeCodeListCall {
  std::vector<ServiceIdentifier> ids;
};
struct ProvideCredentialCall {
  CredentialRequest request;
};
struct PasskeyRegistrationCall {
  CredentialRequest request;
};
struct WithoutUserInteractionCall {
  CredentialRequest request;
};
using SystemCall =
    std::variant<PasswordListCall, PasskeyListCall, OneTimeCodeListCall, ProvideCredentialCall,
                 PasskeyRegistrationCall, WithoutUserInteractionCall>;

// The request as the system would make it; an error names what is wrong.
std::expected<SystemCall, std::string> read_system_call(std::span<const unsigned char> json);

// Calls the controller's entry point for it.
void dispatch(CredentialProviderViewController& controller, const SystemCall& call);

// The answers on standard output, one JSON object each, in zeroing memory.
core::SecretText password_completion(const std::string& user, const core::SecretText& password);
core::SecretText code_completion(const core::SecretText& code);
core::SecretText assertion_completion(const PasskeyAssertionCredential& credential);
core::SecretText registration_completion(const PasskeyRegistrationCredential& credential);
core::SecretText cancellation(ExtensionError code);

}  // namespace autofill
