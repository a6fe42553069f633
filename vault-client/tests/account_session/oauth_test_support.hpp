// The outside client's side of a device request, played through the account
// double: its own X25519 key, a grant on the owner's account, requests stored
// exactly as written (the double does not check them against the grant, so
// the session's own checks are what is tested), and results opened with the
// client's key.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "session_test_support.hpp"
#include "vault_client/account_session.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_core/sharing.hpp"
#include "vault_core/uuid.hpp"

class OAuthTest : public AccountSessionTest {
 protected:
  static constexpr std::string_view owner = "owner@example.com";

  void SetUp() override {
    made_.emplace(registered(owner));
    ASSERT_TRUE(s().identity()) << "the owner needs an identity key for sealed patches";
    grant_ =
        service_.add_grant(owner, vaults_json({s().vault_id()}), client_key_.public_key_text());
  }

  account_session::AccountSession& s() { return made_->session; }

  // A grant's "vaults" array in device mode.
  static std::string vaults_json(const std::vector<std::string>& ids) {
    nlohmann::json vaults = nlohmann::json::array();
    for (const auto& id : ids) vaults.push_back({{"mode", 1}, {"vault_id", id}});
    return vaults.dump();
  }

  // A device request stored on the double as given, under this test's grant
  // unless it names another; a fresh request id unless it names one.
  record::Value request(nlohmann::json fields) {
    if (!fields.contains("request_id")) fields["request_id"] = core::new_identifier();
    if (!fields.contains("grant_id")) fields["grant_id"] = grant_;
    if (!fields.contains("state")) fields["state"] = "approved";
    service_.add_device_request(fields.dump());
    return record::from_json(fields);
  }

  // An update request whose patch the client sealed to the owner's identity.
  record::Value update_request(const std::string& vault_id, const std::string& item_id,
                               const std::vector<std::string>& fields,
                               const std::string& patch_json) {
    const std::string request_id = core::new_identifier();
    return request({{"request_id", request_id},
                    {"state", "pending"},
                    {"op", "update_item"},
                    {"vault_id", vault_id},
                    {"item_id", item_id},
                    {"fields", fields},
                    {"patch_enc", service_.seal_patch(owner, grant_, request_id, patch_json)}});
  }

  static std::string id_of(const record::Value& request) {
    return std::string(client::text_member(request, "request_id"));
  }

  // The posted result opened with the client's key, as text.
  std::string opened(const record::Value& request,
                     const account::sharing::IdentityKeypair* key = nullptr) {
    const auto& client = key != nullptr ? *key : client_key_;
    auto bytes = service_.open_result(client.private_key(),
                                      client::text_member(request, "grant_id"), id_of(request));
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                 : "<no result>";
  }

  // The service holds neither a decision nor a result for the request.
  bool untouched(const record::Value& request) {
    return !service_.decision_of(id_of(request)) && !service_.result_of(id_of(request));
  }

  const core::SecretText& token() { return s().auth_grant().value()->token; }

  std::string add_item(const account_session::AccountRecord& record) {
    auto id = s().create_item(record);
    if (!id) throw std::runtime_error("create_item: " + id.error());
    return *id;
  }

  static account_session::AccountRecord card(std::string_view title) {
    account_session::AccountRecord r;
    r.title = core::SecretText(title);
    r.notes = core::SecretText("pin 1234");
    r.kind = core::SecretText("credit_card");
    r.extra.emplace("card_number", core::SecretText("4111 1111 1111 1111"));
    r.extra.emplace("cvv", core::SecretText("123"));
    r.extra.emplace("holder", core::SecretText("Ada"));
    r.updated_at = core::SecretText("2026-05-01T10:00:00.000Z");
    return r;
  }

  std::optional<account_session::Registered> made_;
  account::sharing::IdentityKeypair client_key_ = account::sharing::IdentityKeypair::generate();
  std::string grant_;
};
