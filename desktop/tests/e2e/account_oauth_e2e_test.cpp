// An outside client on the account, end to end: the real program signed up
// against the account double in this process, a client registered through
// its window, and the client's side played by the test: its "authorize" link
// brings the consent whose code the client receives, its "get_item" request
// arrives as a "request" link, and the approval posts a result that the test
// opens with the client's key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "account_service_double.hpp"
#include "account_signup.hpp"
#include "vault_core/sharing.hpp"
#include "vault_core/uuid.hpp"
#include "window_test.hpp"

namespace {

using e2e::json;
using std::chrono::seconds;

constexpr const char* program = QUILLET_DESKTOP_PROGRAM;
constexpr const char* email = "ada@example.com";
constexpr const char* master = "correct horse battery staple";
constexpr const char* callback = "https://client.example/callback";

// A query value, escaped as a client builds its link.
std::string escaped(const std::string& value) {
  char* out = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
  std::string text(out);
  curl_free(out);
  return text;
}

class OutsideClient : public e2e::WindowTest {
 protected:
  OutsideClient() : WindowTest(program) {}

  void SetUp() override {
    ::setenv("PM_ACCOUNT_ORIGIN", service.origin().c_str(), 1);
    WindowTest::SetUp();
  }
  void TearDown() override {
    WindowTest::TearDown();
    ::unsetenv("PM_ACCOUNT_ORIGIN");
  }

  // The link handed to the running program by a second launch, as the
  // system does; the link as the page heard it.
  json follow_link(e2e::Session& s, const std::string& link) {
    const auto heard = s.run("return window.quilletEvents.length;").get<int>();
    pid_t launch = e2e::spawn({program, link}, nss.environment());
    EXPECT_GT(launch, 0);
    EXPECT_EQ(e2e::wait_exit(launch, seconds(60)), 0) << "the second launch hands over";
    const std::string more = "return window.quilletEvents.length > " + std::to_string(heard);
    if (!s.wait_for(more, seconds(30))) return nullptr;
    return s.run("const e = window.quilletEvents[arguments[0]]; return [e.event, e.payload];",
                 json::array({heard}));
  }

  testing_doubles::AccountServiceDouble service;
  account::sharing::IdentityKeypair client_key = account::sharing::IdentityKeypair::generate();
  account::sharing::IdentityKeypair approval_key = account::sharing::IdentityKeypair::generate();
};

TEST_F(OutsideClient, ConsentThenAGetRequestApprovedAndOpenedWithTheClientsKey) {
  auto& a = start();
  const auto registered = e2e::sign_up(a, service, email, master, "A");
  ASSERT_TRUE(registered.contains("vault_id")) << registered.dump();
  const std::string vault = registered["vault_id"];
  const auto saved = a.invoke("account_save", {{"id", nullptr},
                                               {"record",
                                                {{"title", "Mail"},
                                                 {"username", "ada"},
                                                 {"password", "hunter2-hunter2"},
                                                 {"url", "https://mail.example"},
                                                 {"notes", ""},
                                                 {"updated_at", "2026-12-17T10:00:00.000Z"}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string item = saved["ok"];

  // The developer registers the client in A's window.
  const auto client = a.invoke(
      "account_oauth_register_client",
      {{"body",
        {{"client_type", "confidential"}, {"name", "Reader"}, {"redirect_uris", {callback}}}}});
  ASSERT_TRUE(client.contains("ok")) << client.dump();
  const std::string client_id = client["ok"]["client_id"];

  // The client's authorisation link reaches the page.
  const std::string link = "quillet://authorize?client_id=" + escaped(client_id) +
                           "&redirect_uri=" + escaped(callback) + "&state=st-1" +
                           "&approval_key=" + approval_key.public_key_text() +
                           "&seal_key=" + client_key.public_key_text();
  EXPECT_EQ(follow_link(a, link), json::array({"quillet-deeplink", link}));

  // The consent card: the client's information, the fingerprint, the consent.
  const auto info = a.invoke("account_oauth_authorize_info", {{"clientId", client_id}});
  EXPECT_EQ(info["ok"]["client"]["name"], "Reader") << info.dump();
  const auto fingerprint =
      a.invoke("account_oauth_fingerprint", {{"key", approval_key.public_key_text()}});
  EXPECT_EQ(fingerprint["ok"].get<std::string>().size(), 16U) << fingerprint.dump();
  const auto consent =
      a.invoke("account_oauth_authorize",
               {{"body",
                 {{"approval_key_public", approval_key.public_key_text()},
                  {"client_id", client_id},
                  {"policy", "ask"},
                  {"redirect_uri", callback},
                  {"seal_public_key", client_key.public_key_text()},
                  {"selections", json::array({{{"mode", 1}, {"vault_id", vault}}})},
                  {"state", "st-1"}}}});
  ASSERT_TRUE(consent.contains("ok")) << consent.dump();
  EXPECT_EQ(consent["ok"]["state"], "st-1");
  EXPECT_TRUE(consent["ok"]["code"].is_string());
  ASSERT_EQ(service.grants().size(), 1U);
  const std::string grant = service.grants()[0];

  // The client asks for the item; its request arrives as a "request" link.
  const std::string request_id = core::new_identifier();
  service.add_device_request(json({{"request_id", request_id},
                                   {"grant_id", grant},
                                   {"op", "get_item"},
                                   {"state", "pending"},
                                   {"vault_id", vault},
                                   {"item_id", item}})
                                 .dump());
  const std::string request_link = "quillet://request?id=" + request_id;
  EXPECT_EQ(follow_link(a, request_link), json::array({"quillet-deeplink", request_link}));
  const auto request = a.invoke("account_oauth_request", {{"requestId", request_id}});
  ASSERT_TRUE(request.contains("ok")) << request.dump();
  EXPECT_EQ(a.invoke("account_oauth_decide", {{"request", request["ok"]}, {"decision", "approve"}}),
            json({{"ok", nullptr}}));

  // What the service holds is sealed; the client's key opens the item.
  const auto result = service.open_result(client_key.private_key(), grant, request_id);
  ASSERT_TRUE(result.has_value()) << "no result posted";
  const json opened = json::parse(result->view());
  EXPECT_EQ(opened["item"]["id"], item);
  EXPECT_EQ(opened["item"]["record"]["title"], "Mail");
  EXPECT_EQ(opened["item"]["record"]["password"], "hunter2-hunter2");
  EXPECT_EQ(service.result_of(request_id)->find("hunter2"), std::string::npos);
}

}  // namespace
