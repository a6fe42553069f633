// The outside-client commands against the account double: a registered,
// signed-in account, and the outside client's own side played through the
// double (its result key, a grant given by consent through the commands,
// device requests stored as the client would make them, results opened with
// the client's key).
#pragma once

#include <optional>
#include <string>

#include "account_fixture.hpp"
#include "vault_core/sharing.hpp"
#include "vault_core/uuid.hpp"

namespace desktop_test {

class OAuthCommands : public AccountCommands {
 protected:
  static constexpr std::string_view callback = "https://client.example/callback";

  void SetUp() override { register_account(); }

  // The last account activity on the uptime clock.
  std::optional<platform::Uptime> activity() {
    return with_state([](desktop::AccountState& state) { return state.last_activity_at; });
  }
  // Ages the session by `idle` on the uptime clock alone.
  void idle_for(std::chrono::nanoseconds idle) {
    with_state(
        [&](desktop::AccountState& state) { state.last_activity_at = clock.uptime_now() - idle; });
  }
  std::string personal_vault() {
    return with_state([](desktop::AccountState& state) { return state.session->vault_id(); });
  }

  // The consent body the page builds for a confidential client over the
  // personal vault.
  nlohmann::json consent_body(const std::string& client_id) {
    return {{"approval_key_public", approval_key.public_key_text()},
            {"client_id", client_id},
            {"policy", "ask"},
            {"redirect_uri", callback},
            {"seal_public_key", client_key.public_key_text()},
            {"selections", nlohmann::json::array({{{"mode", 1}, {"vault_id", personal_vault()}}})},
            {"state", "st-1"}};
  }
  // A client registered and granted the personal vault through the commands;
  // the grant's id.
  std::string grant_by_consent() {
    const auto client =
        ok("account_oauth_register_client", args({{"body",
                                                   {{"client_type", "confidential"},
                                                    {"name", "Reader"},
                                                    {"redirect_uris", {callback}}}}}));
    const auto consent =
        ok("account_oauth_authorize", args({{"body", consent_body(client["client_id"])}}));
    EXPECT_TRUE(consent.contains("code")) << consent.dump();
    const auto grants = service.grants();
    return grants.empty() ? std::string() : grants.back();
  }
  // A device request made by the client under `grant`, pending, with a
  // fresh id unless the fields hold one.
  nlohmann::json device_request(const std::string& grant, nlohmann::json fields) {
    if (!fields.contains("request_id")) fields["request_id"] = core::new_identifier();
    fields["grant_id"] = grant;
    if (!fields.contains("state")) fields["state"] = "pending";
    service.add_device_request(fields.dump());
    return fields;
  }
  // The posted result opened with the client's key, as JSON.
  nlohmann::json opened_result(const nlohmann::json& request) {
    auto bytes =
        service.open_result(client_key.private_key(), request["grant_id"].get<std::string>(),
                            request["request_id"].get<std::string>());
    if (!bytes) return "<no result>";
    return nlohmann::json::parse(bytes->view(), nullptr, false);
  }

  account::sharing::IdentityKeypair client_key = account::sharing::IdentityKeypair::generate();
  account::sharing::IdentityKeypair approval_key = account::sharing::IdentityKeypair::generate();
};

}  // namespace desktop_test
