// The OAuth calls: authorisation info, clients, grants and device requests.
// Their JSON-value replies are handed on unread.
#include "vault_client/account_client.hpp"
#include "vault_client/generic_json.hpp"

namespace account {

namespace {

using client::member;

// Only request_id is escaped; `what` is appended as it stands. For id "r 1" and "decision" the
// path is "oauth/device/requests/r%201/decision".
std::string request_path(std::string_view request_id, std::string_view what) {
  return "oauth/device/requests/" + path_segment(request_id) + "/" + std::string(what);
}

}  // namespace

Result<record::Value> AccountClient::oauth_authorize_info(const core::SecretText& token,
                                                          std::string_view client_id) const {
  // The client id goes into the query form-encoded, so "my app" becomes "client_id=my+app".
  return request_value(Method::get, "oauth/authorize/info?client_id=" + form_value(client_id),
                       &token, nullptr, reply_limit);
}

Result<void> AccountClient::oauth_delete_client(const core::SecretText& token,
                                                std::string_view client_id) const {
  // The id is escaped as one path segment, so a '/' in it cannot turn into a deeper path.
  return acknowledged(Method::del, "oauth/clients/" + path_segment(client_id), &token, nullptr);
}

Result<void> AccountClient::oauth_revoke_grant(const core::SecretText& token,
                                               std::string_view grant_id) const {
  // Success needs a 2xx reply with ok true; the grant id is escaped like the client id above.
  return acknowledged(Method::del, "oauth/grants/" + path_segment(grant_id), &token, nullptr);
}

Result<void> AccountClient::oauth_set_grant_policy(const core::SecretText& token,
                                                   std::string_view grant_id,
                                                   std::string_view policy) const {
  // The policy text is sent unchecked; whether it is accepted is for the service to decide.
  const auto body = record::Value::object({member("policy", record::Value::text(policy))});
  return acknowledged(Method::post, "oauth/grants/" + path_segment(grant_id) + "/policy", &token,
                      &body);
}

Result<record::Value> AccountClient::oauth_device_decide_reason(
    const core::SecretText& token, std::string_view request_id, std::string_view decision,
    std::optional<std::string_view> reason) const {
  std::vector<record::Value::Member> members;
  members.push_back(member("decision", record::Value::text(decision)));
  // The reason member is sent only when a reason is given; the reply is returned as a parsed
  // value.
  if (reason) members.push_back(member("reason", record::Value::text(*reason)));
  const auto body = record::Value::object(std::move(members));
  return request_value(Method::post, request_path(request_id, "decision"), &token, &body,
                       reply_limit);
}

Result<void> AccountClient::oauth_device_result_body(const core::SecretText& token,
                                                     std::string_view request_id,
                                                     const record::Value& result) const {
  // Sends all three result shapes below; success needs a 2xx reply with ok true.
  return acknowledged(Method::post, request_path(request_id, "result"), &token, &result);
}

Result<void> AccountClient::oauth_device_result(const core::SecretText& token,
                                                std::string_view request_id,
                                                std::string_view sealed_result) const {
  // A sealed result only.
  return oauth_device_result_body(
      token, request_id,
      record::Value::object({member("result_enc", record::Value::text(sealed_result))}));
}

Result<void> AccountClient::oauth_device_result_pick(const core::SecretText& token,
                                                     std::string_view request_id,
                                                     std::string_view sealed_result,
                                                     const record::Value& picked_item) const {
  // The picked item is forwarded next to the sealed result as the caller built it.
  return oauth_device_result_body(
      token, request_id,
      record::Value::object({member("picked_item", picked_item),
                             member("result_enc", record::Value::text(sealed_result))}));
}

Result<void> AccountClient::oauth_device_result_updated(const core::SecretText& token,
                                                        std::string_view request_id,
                                                        const record::Value& updated_item) const {
  // Only the updated item; no sealed result is sent.
  return oauth_device_result_body(token, request_id,
                                  record::Value::object({member("updated_item", updated_item)}));
}

}  // namespace account
