/*
 * Turns a JSON call into a typed SystemCall, hands it to the view controller, and writes the JSON
 * replies for each way a request can end. read_system_call parses the text against the three
 * record schemas below, checks the service identifiers and base64url fields, and picks a call type
 * from the "entry" string. dispatch then routes that call to the matching controller method. The
 * completion and cancellation writers each build one flat JSON object into a SecretText, so a
 * password, code or signature in the reply stays in that type.
 */
#include "autofill/system_standin.hpp"

#include <optional>

#include "vault_core/record.hpp"

namespace autofill {
namespace {

// Wire form of one service identifier. Both keys are required, and type is checked later by
// service_id.
struct IdRecord {
  std::string identifier;
  std::string type;
};

// Wire form of a credential request. Only kind is required; which optional fields matter depends
// on kind, as credential_request shows.
struct RequestRecord {
  std::string kind;
  std::optional<IdRecord> service_identifier;
  std::optional<std::string> relying_party;
  std::optional<std::string> user_name;
  std::optional<std::string> credential_id;
  std::optional<std::string> user_handle;
  std::optional<std::string> client_data_hash;
  std::optional<std::vector<std::int64_t>> supported_algorithms;
};

// Wire form of a whole call. Only entry is required; the list entries read the top-level fields,
// and the other entries read request.
struct CallRecord {
  std::string entry;
  std::optional<std::vector<IdRecord>> service_identifiers;
  std::optional<std::string> relying_party;
  std::optional<std::string> client_data_hash;
  std::optional<std::vector<std::string>> allowed_credentials;
  std::optional<RequestRecord> request;
};

}  // namespace
}  // namespace autofill

// Each schema reads an object (array_form is false) and is set to refuse keys it does not list.
// Members marked or_absent may be missing, which leaves their std::optional empty.
template <>
struct record::Schema<autofill::IdRecord> {
  using R = autofill::IdRecord;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field<&R::identifier>("identifier"), field<&R::type>("type")};
};

template <>
struct record::Schema<autofill::RequestRecord> {
  using R = autofill::RequestRecord;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  // Every field but kind may be missing; credential_request supplies the value used for each one
  // that is missing.
  static constexpr auto fields = std::tuple{
      field<&R::kind>("kind"),
      field<&R::service_identifier>("service_identifier").or_absent(),
      field<&R::relying_party>("relying_party").or_absent(),
      field<&R::user_name>("user_name").or_absent(),
      field<&R::credential_id>("credential_id").or_absent(),
      field<&R::user_handle>("user_handle").or_absent(),
      field<&R::client_data_hash>("client_data_hash").or_absent(),
      field<&R::supported_algorithms>("supported_algorithms").or_absent(),
  };
};

template <>
struct record::Schema<autofill::CallRecord> {
  using R = autofill::CallRecord;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::entry>("entry"),
      field<&R::service_identifiers>("service_identifiers").or_absent(),
      field<&R::relying_party>("relying_party").or_absent(),
      field<&R::client_data_hash>("client_data_hash").or_absent(),
      field<&R::allowed_credentials>("allowed_credentials").or_absent(),
      field<&R::request>("request").or_absent(),
  };
};

namespace autofill {
namespace {

using Error = std::unexpected<std::string>;

// The type must match exactly. "domain" and "url" are accepted, while any other spelling or case,
// such as "URL", is an error.
std::expected<ServiceIdentifier, std::string> service_id(const IdRecord& id) {
  if (id.type == "domain") return ServiceIdentifier{id.identifier, ServiceIdentifier::Type::domain};
  if (id.type == "url") return ServiceIdentifier{id.identifier, ServiceIdentifier::Type::URL};
  return Error("service identifier type must be \"domain\" or \"url\"");
}

// An absent service_identifiers list reads as empty. The first bad identifier fails the whole
// call, so no partial list is returned.
std::expected<std::vector<ServiceIdentifier>, std::string> service_ids(const CallRecord& call) {
  std::vector<ServiceIdentifier> out;
  for (const IdRecord& id : call.service_identifiers.value_or(std::vector<IdRecord>{})) {
    auto read = service_id(id);
    if (!read) return Error(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// Absent text is empty bytes.
std::expected<Bytes, std::string> bytes(const std::optional<std::string>& text,
                                        std::string_view name) {
  if (!text) return Bytes{};
  // A field that is present but does not decode fails with its own name, for example
  // "credential_id is not base64url".
  auto decoded = decode_base64url(*text);
  if (!decoded) return Error(std::string(name) + " is not base64url");
  return std::move(*decoded);
}

// Password and one-time-code requests need a service identifier. Passkey requests need nothing
// beyond kind, so a bare {"kind":"passkey"} yields an identity with empty relying party, user
// name, credential id and user handle, an empty hash and no algorithms.
std::expected<CredentialRequest, std::string> credential_request(const RequestRecord& r) {
  if (r.kind == "password" || r.kind == "one_time_code") {
    if (!r.service_identifier) return Error("the request needs a \"service_identifier\"");
    auto id = service_id(*r.service_identifier);
    if (!id) return Error(id.error());
    if (r.kind == "password") return PasswordCredentialRequest{{std::move(*id), ""}};
    return OneTimeCodeCredentialRequest{{std::move(*id), ""}};
  }
  if (r.kind != "passkey") return Error("request kind must be password, one_time_code or passkey");
  // All three fields are decoded before any is checked. The loop then reports the first failure in
  // the order credential_id, user_handle, client_data_hash.
  auto credential_id = bytes(r.credential_id, "credential_id");
  auto user_handle = bytes(r.user_handle, "user_handle");
  auto hash = bytes(r.client_data_hash, "client_data_hash");
  for (const auto* b : {&credential_id, &user_handle, &hash})
    if (!*b) return Error(b->error());
  return PasskeyCredentialRequest{
      PasskeyCredentialIdentity{r.relying_party.value_or(""), r.user_name.value_or(""),
                                std::move(*credential_id), std::move(*user_handle)},
      std::move(*hash), r.supported_algorithms.value_or(std::vector<std::int64_t>{})};
}

// Writes one key and its text value into the object currently open on the writer.
void text_member(record::Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.text(value);
}

}  // namespace

// Service identifiers are decoded for every entry, so a bad one fails even a provide_credential
// call. The three list entries return before request is looked at. The remaining entries need a
// request, so an unknown entry name without one is reported as missing a request rather than as
// unknown.
std::expected<SystemCall, std::string> read_system_call(std::span<const unsigned char> json) {
  auto call = record::read<CallRecord>(json);
  if (!call) return Error("the request is not a JSON object of the known keys and types");
  auto ids = service_ids(*call);
  if (!ids) return Error(ids.error());

  if (call->entry == "password_list") return PasswordListCall{std::move(*ids)};
  if (call->entry == "one_time_code_list") return OneTimeCodeListCall{std::move(*ids)};
  if (call->entry == "passkey_list") {
    PasskeyRequestParameters parameters;
    // A missing relying party becomes empty text here; the controller answers an empty one with
    // its no-relying-party message.
    parameters.relyingPartyIdentifier = call->relying_party.value_or("");
    auto hash = bytes(call->client_data_hash, "client_data_hash");
    if (!hash) return Error(hash.error());
    parameters.clientDataHash = std::move(*hash);
    // Each allowed credential must decode on its own, and one bad entry fails the call.
    for (const std::string& id : call->allowed_credentials.value_or(std::vector<std::string>{})) {
      auto decoded = bytes(id, "allowed_credentials");
      if (!decoded) return Error(decoded.error());
      parameters.allowedCredentials.push_back(std::move(*decoded));
    }
    return PasskeyListCall{std::move(*ids), std::move(parameters)};
  }
  if (!call->request) return Error("the entry \"" + call->entry + "\" needs a \"request\"");
  auto request = credential_request(*call->request);
  if (!request) return Error(request.error());
  if (call->entry == "provide_credential") return ProvideCredentialCall{std::move(*request)};
  if (call->entry == "passkey_registration") return PasskeyRegistrationCall{std::move(*request)};
  if (call->entry == "without_user_interaction")
    return WithoutUserInteractionCall{std::move(*request)};
  return Error("unknown entry \"" + call->entry + "\"");
}

// Routes each call type to its controller method. Every type not matched by the earlier branches
// goes to provideCredentialWithoutUserInteraction, so a new call type would land there unless it
// is given its own branch.
void dispatch(CredentialProviderViewController& controller, const SystemCall& call) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PasswordListCall>) {
          controller.prepareCredentialList(c.ids);
        } else if constexpr (std::is_same_v<T, PasskeyListCall>) {
          controller.prepareCredentialList(c.ids, c.parameters);
        } else if constexpr (std::is_same_v<T, OneTimeCodeListCall>) {
          controller.prepareOneTimeCodeCredentialList(c.ids);
        } else if constexpr (std::is_same_v<T, ProvideCredentialCall>) {
          controller.prepareInterfaceToProvideCredential(c.request);
        } else if constexpr (std::is_same_v<T, PasskeyRegistrationCall>) {
          controller.prepareInterfaceForPasskeyRegistration(c.request);
        } else {
          controller.provideCredentialWithoutUserInteraction(c.request);
        }
      },
      call);
}

// Builds {"completed":"password","password":...,"user":...}. Here and in the other completions,
// keys are written in sorted order of their names.
core::SecretText password_completion(const std::string& user, const core::SecretText& password) {
  record::Writer w;
  w.begin_object();
  text_member(w, "completed", "password");
  text_member(w, "password", password.view());
  text_member(w, "user", user);
  w.end_object();
  return w.take();
}

core::SecretText code_completion(const core::SecretText& code) {
  record::Writer w;
  w.begin_object();
  text_member(w, "code", code.view());
  text_member(w, "completed", "one_time_code");
  w.end_object();
  return w.take();
}

// Binary fields go out as base64url text, the same encoding the call reader accepts; relying_party
// is written as plain text.
core::SecretText assertion_completion(const PasskeyAssertionCredential& c) {
  record::Writer w;
  w.begin_object();
  text_member(w, "authenticator_data", base64url(c.authenticatorData));
  text_member(w, "client_data_hash", base64url(c.clientDataHash));
  text_member(w, "completed", "passkey_assertion");
  text_member(w, "credential_id", base64url(c.credentialID));
  text_member(w, "relying_party", c.relyingParty);
  text_member(w, "signature", base64url(c.signature));
  text_member(w, "user_handle", base64url(c.userHandle));
  w.end_object();
  return w.take();
}

core::SecretText registration_completion(const PasskeyRegistrationCredential& c) {
  record::Writer w;
  w.begin_object();
  text_member(w, "attestation_object", base64url(c.attestationObject));
  text_member(w, "client_data_hash", base64url(c.clientDataHash));
  text_member(w, "completed", "passkey_registration");
  text_member(w, "credential_id", base64url(c.credentialID));
  text_member(w, "relying_party", c.relyingParty);
  w.end_object();
  return w.take();
}

// The reply carries the ExtensionError as its numeric value under "cancelled", not as a name.
core::SecretText cancellation(ExtensionError code) {
  record::Writer w;
  w.begin_object();
  w.key("cancelled");
  w.unsigned_integer(static_cast<std::uint64_t>(code));
  w.end_object();
  return w.take();
}

}  // namespace autofill
