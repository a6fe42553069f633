// The system's side as quillet-autofill reads and answers it.
#include "autofill/system_standin.hpp"

#include <gtest/gtest.h>

namespace autofill {
namespace {

// Tests read_system_call and the completion writers directly. read hands a JSON string over as raw
// bytes, and each test checks the parsed call variant, the exact error text or the exact answer.
// Parsing covers each entry kind, its service identifiers and its base64url byte fields. Refusals
// are matched by their whole message, and answers are compared as whole strings, so key order and
// escaping are checked too.
std::expected<SystemCall, std::string> read(std::string_view json) {
  return read_system_call({reinterpret_cast<const unsigned char*>(json.data()), json.size()});
}

TEST(SystemStandin, ReadsEveryEntry) {
  auto passwords = read(
      R"({"entry":"password_list","service_identifiers":[{"identifier":"a.com","type":"domain"},{"identifier":"https://b.com","type":"url"}]})");
  ASSERT_TRUE(passwords.has_value());
  const auto& ids = std::get<PasswordListCall>(*passwords).ids;
  ASSERT_EQ(ids.size(), 2U);
  EXPECT_EQ(ids[1].identifier, "https://b.com");
  EXPECT_EQ(ids[1].type, ServiceIdentifier::Type::URL);

  auto passkeys = read(
      R"({"entry":"passkey_list","relying_party":"a.com","client_data_hash":"AQI","allowed_credentials":["Bw",""]})");
  ASSERT_TRUE(passkeys.has_value());
  const auto& parameters = std::get<PasskeyListCall>(*passkeys).parameters;
  EXPECT_EQ(parameters.clientDataHash, (Bytes{1, 2}));
  // An empty string among allowed_credentials reads as an empty byte string instead of being
  // refused.
  EXPECT_EQ(parameters.allowedCredentials, (std::vector<Bytes>{{7}, {}}));

  auto registration = read(
      R"({"entry":"passkey_registration","request":{"kind":"passkey","relying_party":"a.com","user_name":"ann","user_handle":"BQ","client_data_hash":"AQ","supported_algorithms":[-7,-257]}})");
  ASSERT_TRUE(registration.has_value());
  // The registration's request is a variant; its passkey alternative carries the identity and the
  // supported algorithms.
  const auto& request =
      std::get<PasskeyCredentialRequest>(std::get<PasskeyRegistrationCall>(*registration).request);
  EXPECT_EQ(std::get<PasskeyCredentialIdentity>(request.credentialIdentity).userHandle, Bytes{5});
  EXPECT_EQ(request.supportedAlgorithms, (std::vector<std::int64_t>{-7, -257}));

  auto code = read(
      R"({"entry":"provide_credential","request":{"kind":"one_time_code","service_identifier":{"identifier":"a.com","type":"domain"}}})");
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(std::holds_alternative<OneTimeCodeCredentialRequest>(
      std::get<ProvideCredentialCall>(*code).request));
}

TEST(SystemStandin, RefusesWhatNoSystemWouldSend) {
  // Each pair is an input and the exact message expected. The refused inputs are empty input, an
  // unknown key, an unsupported identifier type, a base64url field too short to hold a byte, a
  // missing request or service identifier, and an unknown kind or entry.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the request is not a JSON object of the known keys and types"},
      {R"({"entry":"password_list","extra":1})",
       "the request is not a JSON object of the known keys and types"},
      {R"({"entry":"password_list","service_identifiers":[{"identifier":"a","type":"app"}]})",
       "service identifier type must be \"domain\" or \"url\""},
      {R"({"entry":"passkey_list","client_data_hash":"A"})", "client_data_hash is not base64url"},
      {R"({"entry":"provide_credential"})", "the entry \"provide_credential\" needs a \"request\""},
      {R"({"entry":"provide_credential","request":{"kind":"password"}})",
       "the request needs a \"service_identifier\""},
      {R"({"entry":"provide_credential","request":{"kind":"card"}})",
       "request kind must be password, one_time_code or passkey"},
      {R"({"entry":"fill","request":{"kind":"passkey"}})", "unknown entry \"fill\""},
  };
  for (const auto& [json, error] : cases) {
    auto call = read(json);
    ASSERT_FALSE(call.has_value()) << json;
    EXPECT_EQ(call.error(), error) << json;
  }
}

TEST(SystemStandin, AnswersAsOneJsonObject) {
  // Keys come out in alphabetical order, and the quote inside the password stays escaped.
  EXPECT_EQ(password_completion("ann", core::SecretText("p\"w")).view(),
            R"({"completed":"password","password":"p\"w","user":"ann"})");
  EXPECT_EQ(code_completion(core::SecretText("123456")).view(),
            R"({"code":"123456","completed":"one_time_code"})");
  EXPECT_EQ(
      assertion_completion({{}, "a.com", {1}, {2}, {3}, {4}}).view(),
      R"({"authenticator_data":"Aw","client_data_hash":"Ag","completed":"passkey_assertion","credential_id":"BA","relying_party":"a.com","signature":"AQ","user_handle":""})");
  EXPECT_EQ(
      registration_completion({"a.com", {1}, {2}, {3}}).view(),
      R"({"attestation_object":"Aw","client_data_hash":"AQ","completed":"passkey_registration","credential_id":"Ag","relying_party":"a.com"})");
  // The cancellation carries the error's number: 100 for userInteractionRequired.
  EXPECT_EQ(cancellation(ExtensionError::userInteractionRequired).view(), R"({"cancelled":100})");
}

}  // namespace
}  // namespace autofill
