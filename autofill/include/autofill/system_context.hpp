// The system's side of a credential request, as the extension sees it: the
// requests it is asked to serve and the context through which it completes
// or cancels them. No Linux desktop asks a credential provider for
// credentials; quillet-autofill and the tests play this part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "autofill/link_client.hpp"
#include "vault_core/secret.hpp"

namespace autofill {

// Error codes of a cancelled request (the extension error domain's).
enum class ExtensionError : std::uint8_t {
  failed = 0,
  userCanceled = 1,
  userInteractionRequired = 100
};

struct ServiceIdentifier {
  enum class Type : std::uint8_t { domain = 0, URL = 1 };
  std::string identifier;
  Type type = Type::domain;
};

// The passkey parameters of a list request.
struct PasskeyRequestParameters {
  std::string relyingPartyIdentifier;
  Bytes clientDataHash;
  std::vector<Bytes> allowedCredentials;
};

struct PasswordCredentialIdentity {
  ServiceIdentifier serviceIdentifier;
  std::string user;
};

struct PasskeyCredentialIdentity {
  std::string relyingPartyIdentifier;
  std::string userName;
  Bytes credentialID;
  Bytes userHandle;
};

struct OneTimeCodeCredentialIdentity {
  ServiceIdentifier serviceIdentifier;
  std::string label;
};

using CredentialIdentity = std::variant<PasswordCredentialIdentity, PasskeyCredentialIdentity,
                                        OneTimeCodeCredentialIdentity>;

struct PasswordCredentialRequest {
  PasswordCredentialIdentity credentialIdentity;
};
struct OneTimeCodeCredentialRequest {
  OneTimeCodeCredentialIdentity credentialIdentity;
};
// A passkey request; its identity may be of another kind.
struct PasskeyCredentialRequest {
  CredentialIdentity credentialIdentity;
  Bytes clientDataHash;
  std::vector<std::int64_t> supportedAlgorithms;
};

using CredentialRequest =
    std::variant<PasswordCredentialRequest, OneTimeCodeCredentialRequest, PasskeyCredentialRequest>;

// What the extension may do with the request it serves.
class SystemContext {
 public:
  virtual ~SystemContext() = default;
  virtual void completeRequest(const std::string& user, const core::SecretText& password) = 0;
  virtual void completeOneTimeCodeRequest(const core::SecretText& code) = 0;
  virtual void completeAssertionRequest(const PasskeyAssertionCredential& credential) = 0;
  virtual void completeRegistrationRequest(const PasskeyRegistrationCredential& credential) = 0;
  virtual void cancelRequest(ExtensionError code) = 0;
  virtual void openURL(std::string_view url) = 0;
  // One-time-code identities are asked for (macOS 15 and later there).
  virtual bool supportsOneTimeCodes() const { return true; }
};

}  // namespace autofill
