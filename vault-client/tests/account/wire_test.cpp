// The bytes every endpoint puts on the wire, as the double logged them: the
// method, the raw target, the body (keys in ascending byte order) or none,
// the content type and the bearer token.
#include <gtest/gtest.h>

#include <functional>

#include "account_test_support.hpp"
#include "vault_client/generic_json.hpp"

namespace {

using client::member;
using record::Value;

// Aggregate order is format, nonce, ciphertext; the push bodies below show these fields written in
// sorted key order instead.
core::Envelope envelope() {
  return {2, "bm9uY2U", "Y2lwaGVy"};
}

TEST_F(AccountTest, EveryEndpointSendsItsExactBytes) {
  const auto c = client();
  // Every call that sends a token must produce exactly "Authorization: Bearer tok".
  const core::SecretText token("tok");
  // Minimal canned replies that each call can parse, so error_text is expected to be empty on
  // every case.
  const std::string ok = R"({"ok":true})";
  const std::string value = "{}";
  const std::string pull = R"({"changes":[],"head":0,"mode":"changes"})";
  const std::string push = R"({"results":[]})";
  // i1 has base revision 4 and an envelope, so it goes out with revision 5. i2 has no envelope, so
  // it goes out as deleted:true with neither revision nor envelope.
  const std::vector<account::PushChange> personal_push = {{"i1", 4, envelope()},
                                                          {"i2", 2, std::nullopt}};
  // A shared push from base 0 goes out with revision 1, and the vault id appears unencoded in the
  // body, not in the target.
  const std::vector<account::PushChange> shared_push = {{"i3", 0, envelope()}};
  // An item value handed in unsorted goes out sorted.
  const Value picked =
      Value::object({member("title", Value::text("T")), member("id", Value::text("x"))});
  // Members are given revision first, but the expected body lists id first.
  const Value updated = Value::object(
      {member("revision", Value::unsigned_integer(3)), member("id", Value::text("x"))});

  // One endpoint call together with everything the double should log for it.
  struct Case {
    // Runs the call and returns its error text, which is empty on success.
    std::function<std::string()> call;
    std::string method;
    std::string path;    // as logged: raw, no query
    std::string target;  // below "/api/"
    // nullopt means no body and no Content-Type header at all; leave_vault instead expects a
    // literal "{}" body.
    std::optional<std::string> body;
    // Whether an Authorization header is expected; only the register, verify and recover calls
    // send none.
    bool token;
    std::string reply;
  };
  // Path segments are percent-encoded ("/" as %2F, space as %20, "%" as %25), while the oauth
  // query writes a space as "+". The since value 9007199254740993 is 2^53+1 and must arrive
  // exactly, with no rounding through a double.
  const std::vector<Case> cases = {
      {[&] { return error_text(c.request_code(" A@B.example ")); }, "POST", "register", "register",
       R"({"email":" A@B.example "})", false, ok},
      {[&] { return error_text(c.verify_code("a@b.example", "123456")); }, "POST", "verify",
       "verify", R"({"code":"123456","email":"a@b.example"})", false,
       R"({"ok":true,"ticket":"t"})"},
      {[&] { return error_text(c.request_recovery_code("a@b.example")); }, "POST", "recover",
       "recover", R"({"email":"a@b.example"})", false, ok},
      {[&] { return error_text(c.verify_recovery_code("a@b.example", "1")); }, "POST",
       "recover/verify", "recover/verify", R"({"code":"1","email":"a@b.example"})", false,
       R"({"ok":true,"ticket":"t"})"},
      {[&] { return error_text(c.logout(token)); }, "POST", "logout", "logout", std::nullopt, true,
       ok},
      {[&] { return error_text(c.get_identity(token)); }, "GET", "account/identity",
       "account/identity", std::nullopt, true, R"({"identity":null})"},
      {[&] { return error_text(c.post_identity(token, "pk", "wp")); }, "POST", "account/identity",
       "account/identity", R"({"public_key":"pk","wrapped_private":"wp"})", true, ok},
      {[&] { return error_text(c.list_vaults(token)); }, "GET", "vaults", "vaults", std::nullopt,
       true, R"({"vaults":[]})"},
      {[&] { return error_text(c.create_vault(token, "Team")); }, "POST", "vaults", "vaults",
       R"({"name":"Team"})", true, R"({"vault_id":"v"})"},
      {[&] { return error_text(c.vault_detail(token, "a/b")); }, "GET", "vaults/a%2Fb",
       "vaults/a%2Fb", std::nullopt, true,
       R"({"access":"write","kind":"shared","members":[],"role":"owner","vault_id":"a/b"})"},
      {[&] { return error_text(c.delete_vault(token, "a/b c%")); }, "DELETE", "vaults/a%2Fb%20c%25",
       "vaults/a%2Fb%20c%25", std::nullopt, true, ok},
      {[&] { return error_text(c.leave_vault(token, "v 1")); }, "POST", "vaults/v%201/leave",
       "vaults/v%201/leave", "{}", true, ok},
      {[&] { return error_text(c.invite_member(token, "v", "B@x.example", "write")); }, "POST",
       "vaults/v/invite", "vaults/v/invite", R"({"access":"write","email":"B@x.example"})", true,
       R"({"access":"write","account_id":"a","email":"b","public_key":"p"})"},
      {[&] { return error_text(c.set_member_access(token, "v", "m/1", "read")); }, "PATCH",
       "vaults/v/members/m%2F1", "vaults/v/members/m%2F1", R"({"access":"read"})", true, ok},
      {[&] { return error_text(c.remove_member(token, "v", "m/1")); }, "DELETE",
       "vaults/v/members/m%2F1", "vaults/v/members/m%2F1", std::nullopt, true, ok},
      {[&] { return error_text(c.put_wrap(token, "v", "m", "{\"w\":1}", "ab")); }, "PUT",
       "vaults/v/wraps/m", "vaults/v/wraps/m", R"({"key_fp":"ab","wrapped_key":"{\"w\":1}"})", true,
       ok},
      {[&] { return error_text(c.reset_vault(token, "a@b.example")); }, "POST", "vault/reset",
       "vault/reset", R"({"confirm_email":"a@b.example"})", true,
       R"({"items_deleted":0,"ok":true})"},
      {[&] { return error_text(c.list_devices(token)); }, "GET", "devices", "devices", std::nullopt,
       true, R"({"devices":[]})"},
      {[&] { return error_text(c.revoke_device(token, "d%1")); }, "DELETE", "devices/d%251",
       "devices/d%251", std::nullopt, true, ok},
      {[&] { return error_text(c.sync_pull_vault(token, 0, std::nullopt)); }, "GET", "sync/changes",
       "sync/changes?since=0", std::nullopt, true, pull},
      {[&] { return error_text(c.sync_pull_vault(token, 9'007'199'254'740'993, "v/1")); }, "GET",
       "sync/changes", "sync/changes?since=9007199254740993&vault=v%2F1", std::nullopt, true, pull},
      {[&] { return error_text(c.sync_push_vault(token, personal_push, std::nullopt)); }, "POST",
       "sync/push", "sync/push",
       R"({"changes":[{"base_revision":4,"envelope":{"ciphertext":"Y2lwaGVy","format":2,)"
       R"("nonce":"bm9uY2U"},"id":"i1","revision":5},{"base_revision":2,"deleted":true,)"
       R"("id":"i2"}]})",
       true, push},
      {[&] { return error_text(c.sync_push_vault(token, shared_push, "v 2")); }, "POST",
       "sync/push", "sync/push",
       R"({"changes":[{"base_revision":0,"envelope":{"ciphertext":"Y2lwaGVy","format":2,)"
       R"("nonce":"bm9uY2U"},"id":"i3","revision":1}],"vault_id":"v 2"})",
       true, push},
      {[&] { return error_text(c.oauth_authorize_info(token, "a b/c")); }, "GET",
       "oauth/authorize/info", "oauth/authorize/info?client_id=a+b%2Fc", std::nullopt, true, value},
      {[&] { return error_text(c.oauth_delete_client(token, "c/1")); }, "DELETE",
       "oauth/clients/c%2F1", "oauth/clients/c%2F1", std::nullopt, true, ok},
      {[&] { return error_text(c.oauth_revoke_grant(token, "g 1")); }, "DELETE",
       "oauth/grants/g%201", "oauth/grants/g%201", std::nullopt, true, ok},
      {[&] { return error_text(c.oauth_set_grant_policy(token, "g", "sometimes")); }, "POST",
       "oauth/grants/g/policy", "oauth/grants/g/policy", R"({"policy":"sometimes"})", true, ok},
      {[&] { return error_text(c.oauth_device_decide_reason(token, "r", "deny", std::nullopt)); },
       "POST", "oauth/device/requests/r/decision", "oauth/device/requests/r/decision",
       R"({"decision":"deny"})", true, value},
      {[&] { return error_text(c.oauth_device_decide_reason(token, "r", "deny", "conflict")); },
       "POST", "oauth/device/requests/r/decision", "oauth/device/requests/r/decision",
       R"({"decision":"deny","reason":"conflict"})", true, value},
      {[&] { return error_text(c.oauth_device_result(token, "r", "sealed")); }, "POST",
       "oauth/device/requests/r/result", "oauth/device/requests/r/result",
       R"({"result_enc":"sealed"})", true, ok},
      {[&] { return error_text(c.oauth_device_result_pick(token, "r", "sealed", picked)); }, "POST",
       "oauth/device/requests/r/result", "oauth/device/requests/r/result",
       R"({"picked_item":{"id":"x","title":"T"},"result_enc":"sealed"})", true, ok},
      {[&] { return error_text(c.oauth_device_result_updated(token, "r", updated)); }, "POST",
       "oauth/device/requests/r/result", "oauth/device/requests/r/result",
       R"({"updated_item":{"id":"x","revision":3}})", true, ok},
  };
  // Each case scripts its own reply, runs its call, checks the logged request, then clears the
  // script before the next case.
  for (const auto& k : cases) {
    // The double matches on method and raw path without the query, which is why Case keeps path
    // and target apart.
    service_.script(k.method, k.path, instead(200, k.reply));
    // Streaming the target names the failing case in gtest output.
    EXPECT_EQ(k.call(), "") << k.target;
    // Each call sends a single request, so the last logged one belongs to this case.
    const auto& logged = last_request();
    EXPECT_EQ(logged.method, k.method) << k.target;
    EXPECT_EQ(logged.target, "/api/" + k.target);
    EXPECT_EQ(logged.header("Authorization"),
              k.token ? std::optional<std::string>("Bearer tok") : std::nullopt)
        << k.target;
    // A body always comes with the JSON content type, and a missing body comes with none.
    if (k.body) {
      EXPECT_EQ(logged.body, *k.body) << k.target;
      EXPECT_EQ(logged.header("Content-Type"), "application/json") << k.target;
    } else {
      EXPECT_EQ(logged.body, "") << k.target;
      EXPECT_EQ(logged.header("Content-Type"), std::nullopt) << k.target;
    }
    // Without this, a scripted reply could answer a later case on the same path.
    service_.clear_faults();
  }
}

// A value the caller still holds is sent as a copy: the call leaves it as it was.
TEST_F(AccountTest, FreeBodiesGoOutSortedAndUnchanged) {
  const auto c = client();
  const core::SecretText token("tok");
  // Keys are unsorted at both levels, and the array keeps its order.
  const Value body =
      Value::object({member("redirect_uris", Value::array({Value::text("app://cb")})),
                     member("name", Value::text("App")),
                     member("brand", Value::object({member("logo_url", Value::text("l")),
                                                    member("color", Value::text("c"))}))});
  service_.script("POST", "oauth/clients", instead(200, R"({"client_id":"c"})"));
  // The generic entry point takes any Value body and a reply size limit.
  auto reply =
      c.request_value(account::Method::post, "oauth/clients", &token, &body, account::reply_limit);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Objects are sorted at every depth on the wire, while array elements keep their order.
  EXPECT_EQ(last_request().body,
            R"({"brand":{"color":"c","logo_url":"l"},"name":"App","redirect_uris":["app://cb"]})");
  // Writing the caller's value directly still gives insertion order, so the sorting happened on a
  // copy and body was left as it was.
  EXPECT_EQ(std::string(record::write(body).view()),
            R"({"redirect_uris":["app://cb"],"name":"App","brand":{"logo_url":"l","color":"c"}})");
}

}  // namespace
