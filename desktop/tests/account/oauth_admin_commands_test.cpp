// Clients and grants administered from the page: the service's JSON and the
// page's registration form pass through unread, the list limits, and the
// last activity moved only by a change that succeeded.
#include <gmock/gmock.h>

#include <chrono>

#include "oauth_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::OAuthCommands;
using nlohmann::json;

// A valid JSON reply padded with spaces to exactly `size` bytes.
testing_doubles::Fault reply_of_size(std::string body, std::size_t size) {
  testing_doubles::Fault fault;
  fault.body = std::move(body);
  fault.size = size;
  return fault;
}

TEST_F(OAuthCommands, ListsPassTheRepliesThroughWithinTheirLimits) {
  // Members the program does not know, in the service's order.
  const std::string clients = R"({"zeta":[1,2.5,null],"clients":[{"client_id":"c1","x":{}}]})";
  service.script("GET", "oauth/clients", reply_of_size(clients, 65'536));
  EXPECT_EQ(raw("account_oauth_clients"), clients);
  service.script("GET", "oauth/clients", reply_of_size(clients, 65'537));
  EXPECT_ERROR(call("account_oauth_clients"), "account_network_error");

  const std::string grants = R"({"grants":[],"more":true})";
  service.script("GET", "oauth/grants", reply_of_size(grants, 262'144));
  EXPECT_EQ(raw("account_oauth_grants"), grants);
  service.script("GET", "oauth/grants", reply_of_size(grants, 262'145));
  EXPECT_ERROR(call("account_oauth_grants"), "account_network_error");
}

TEST_F(OAuthCommands, RegistrationPostsThePageBodyUnchanged) {
  const json body = {{"name", "Reader"},
                     {"client_type", "confidential"},
                     {"redirect_uris", {"https://client.example/cb"}},
                     {"brand", {{"color", "#A0B1C2"}, {"unknown", json::array({1})}}},
                     {"extra_key", "kept"}};
  const auto before = activity();
  clock.advance(5s);
  // The double knows no "extra_key": its refusal comes back unchanged.
  EXPECT_ERROR(call("account_oauth_register_client", args({{"body", body}})), "invalid_body");
  const auto log = service.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().path, "oauth/clients");
  EXPECT_EQ(json::parse(log.back().body), body);
  EXPECT_EQ(activity(), before) << "a refused registration is no activity";

  // A body that is not an object goes as it is too; the double wants one.
  EXPECT_ERROR(call("account_oauth_register_client", args({{"body", json::array({1})}})),
               "invalid_json");
  EXPECT_EQ(service.log().back().body, "[1]");

  json accepted = body;
  accepted.erase("extra_key");
  const auto reply = ok("account_oauth_register_client", args({{"body", accepted}}));
  EXPECT_TRUE(reply.contains("client_id") && reply.contains("client_secret")) << reply.dump();
  EXPECT_EQ(activity(), clock.uptime_now());
}

TEST_F(OAuthCommands, ChangesMoveTheActivityOnlyWhenTheServiceAcknowledges) {
  const std::string grant = grant_by_consent();
  ASSERT_FALSE(grant.empty());
  struct Row {
    std::string_view command;
    json arguments;
    std::string path;
    std::string_view refusal;  // the double's answer to the first call
  };
  const Row rows[] = {
      {"account_oauth_set_policy",
       {{"grantId", grant}, {"policy", "sometimes"}},
       "oauth/grants/" + grant + "/policy",
       "invalid_policy"},
      {"account_oauth_revoke_grant", {{"grantId", "nope"}}, "oauth/grants/nope", "grant_not_found"},
      {"account_oauth_delete_client",
       {{"clientId", "a/b"}},
       "oauth/clients/a%2Fb",
       "client_not_found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    clock.advance(5s);
    const auto before = activity();
    EXPECT_ERROR(call(row.command, args(row.arguments)), std::string(row.refusal));
    EXPECT_EQ(service.log().back().path, row.path) << "the texts go as the page gave them";
    EXPECT_EQ(activity(), before);
  }

  // {"ok": false} is a refusal too.
  testing_doubles::Fault not_ok;
  not_ok.body = R"({"ok":false})";
  service.script("POST", "oauth/grants/" + grant + "/policy", not_ok);
  const auto before = activity();
  EXPECT_ERROR(call("account_oauth_set_policy", args({{"grantId", grant}, {"policy", "trust"}})),
               "request_failed");
  EXPECT_EQ(activity(), before);
  service.clear_faults();

  clock.advance(5s);
  EXPECT_EQ(raw("account_oauth_set_policy", args({{"grantId", grant}, {"policy", "trust"}})),
            "null");
  EXPECT_EQ(activity(), clock.uptime_now());
  clock.advance(5s);
  EXPECT_EQ(raw("account_oauth_revoke_grant", args({{"grantId", grant}})), "null");
  EXPECT_EQ(activity(), clock.uptime_now());
  EXPECT_FALSE(ok("account_oauth_grants")["grants"][0]["revoked_at"].is_null());
}

TEST_F(OAuthCommands, ListsRunTheIdleRuleAndNeverMoveTheActivity) {
  const auto before = activity();
  clock.advance(60s);
  ok("account_oauth_clients");
  ok("account_oauth_grants");
  EXPECT_EQ(activity(), before);

  // At 300 s the lists end the session; a revoke at the same moment is not
  // stopped by the rule.
  const std::string grant = grant_by_consent();
  idle_for(300s);
  EXPECT_EQ(raw("account_oauth_revoke_grant", args({{"grantId", grant}})), "null");
  idle_for(300s);
  EXPECT_ERROR(call("account_oauth_grants"), "账号会话已关闭，请重新登录。");
  EXPECT_FALSE(signed_in());
  EXPECT_TRUE(std::filesystem::exists(journal()));

  const std::string closed = "账号会话已关闭，请重新登录。";
  const auto requests = service.log().size();
  for (const auto& [command, arguments] : std::initializer_list<std::pair<std::string_view, json>>{
           {"account_oauth_clients", json::object()},
           {"account_oauth_register_client", {{"body", json::object()}}},
           {"account_oauth_delete_client", {{"clientId", "c"}}},
           {"account_oauth_revoke_grant", {{"grantId", "g"}}},
           {"account_oauth_set_policy", {{"grantId", "g"}, {"policy", "ask"}}}}) {
    EXPECT_ERROR(call(command, args(arguments)), closed) << command;
  }
  EXPECT_EQ(service.log().size(), requests) << "nothing is sent without a session";
}

}  // namespace
