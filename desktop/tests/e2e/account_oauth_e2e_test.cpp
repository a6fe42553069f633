// Outside clients on the account, end to end, against the account double in
// this process. First through the commands: a client registered through the
// window sends an "authorize" link, the consent gives it a code, its
// "get_item" request arrives as a "request" link, and the approval posts a
// result that the test opens with the client's key. Then as a user meets the
// OAuth screens: clients registered through "开发者接入", consent cards for
// authorize links, request cards for request links, each checked against
// what the URL recorder saw opened and what the double holds; links that must
// not call back show their notice and open nothing; lock and sign-out leave
// no client or item secret on the page.
#include <gtest/gtest.h>
#include <sodium.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "account_page_fixture.hpp"
#include "account_service_double.hpp"
#include "account_signup.hpp"
#include "url_recorder.hpp"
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

// The consent body the page builds for a confidential client over `vault`,
// approvals signed with `approval`, results sealed to `seal`.
json consent_body(const std::string& client_id, const std::string& vault,
                  const account::sharing::IdentityKeypair& approval,
                  const account::sharing::IdentityKeypair& seal, const std::string& state) {
  return {{"approval_key_public", approval.public_key_text()},
          {"client_id", client_id},
          {"policy", "ask"},
          {"redirect_uri", callback},
          {"seal_public_key", seal.public_key_text()},
          {"selections", json::array({{{"mode", 1}, {"vault_id", vault}}})},
          {"state", state}};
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
               {{"body", consent_body(client_id, vault, approval_key, client_key, "st-1")}});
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

// ---- the OAuth screens as a user meets them

constexpr const char* app_callback = "com.example.ai://quillet/callback";

// Lower-case hex of the first 8 bytes of the key's SHA-256: the fingerprint a
// user compares with the one the client shows.
std::string fingerprint_of(const account::sharing::IdentityKeypair& key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.public_key().data(), key.public_key().size());
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, digest, 8);
  return hex;
}

// An ISO-8601 time `ahead` from now, as the service writes expiries.
std::string iso_in(std::chrono::seconds ahead) {
  const std::time_t at =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The account signed up through the page, in its workspace; a URL recorder
// in the home handles https and the clients' own scheme.
class OAuthScreens : public account_page_e2e::AccountPage {
 protected:
  static constexpr const char* owner = account_page_e2e::email;

  void enter() {
    start();
    ASSERT_TRUE(wait_visible("acct-form-login"));
    register_and_enter();
  }

  // Entered, with one login "Mail" whose password is "hunter2-hunter2".
  void enter_with_mail() {
    enter();
    add_item(
        "login", "Mail",
        {{"url", "https://mail.example"}, {"username", "ann"}, {"password", "hunter2-hunter2"}});
  }

  // A quillet link of `kind`, its values escaped as a client escapes them.
  static std::string link(const std::string& kind,
                          const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out = "quillet://" + kind;
    char mark = '?';
    for (const auto& [key, value] : params) {
      out += mark + key + "=" + escaped(value);
      mark = '&';
    }
    return out;
  }
  std::string authorize_link(const std::string& client_id, const std::string& redirect,
                             const std::string& state, const std::string& approval,
                             std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> params = {{"client_id", client_id},
                                                               {"redirect_uri", redirect},
                                                               {"state", state},
                                                               {"approval_key", approval}};
    params.insert(params.end(), more.begin(), more.end());
    return link("authorize", params);
  }

  // A client registered through the commands and granted the personal vault
  // by a consent through the commands, as an earlier visit would have; its id.
  std::string consented_client() {
    const auto client = invoke(
        "account_oauth_register_client",
        {{"body",
          {{"client_type", "confidential"}, {"name", "Reader"}, {"redirect_uris", {callback}}}}});
    EXPECT_TRUE(client.contains("ok")) << client.dump();
    const std::string client_id = client["ok"].value("client_id", "");
    consent_through_commands(client_id);
    return client_id;
  }
  // The personal vault granted to the client, its results sealed to
  // `client_key`; the grant is kept in `grant`.
  void consent_through_commands(const std::string& client_id) {
    const auto consent =
        invoke("account_oauth_authorize",
               {{"body", consent_body(client_id, vault(), approval_key, client_key, "setup")}});
    EXPECT_TRUE(consent.contains("ok")) << consent.dump();
    grant = service.grants().empty() ? "" : service.grants().back();
  }
  std::string vault() { return service.account(owner).value().vault_id; }

  // A device request the client makes under the grant, pending for ten
  // minutes; `fields` add to or replace the usual ones.
  json device_request(const std::string& client_id, json fields) {
    json request = {{"request_id", core::new_identifier()},
                    {"grant_id", grant},
                    {"client_id", client_id},
                    {"client_name", "Reader"},
                    {"client_type", "confidential"},
                    {"state", "pending"},
                    {"policy", "ask"},
                    {"vault_id", vault()},
                    {"vault_name", "个人库"},
                    {"expires_at", iso_in(std::chrono::minutes(10))}};
    request.update(fields);
    service.add_device_request(request.dump());
    return request;
  }
  // The client's request to set the item's password to "hunter3-hunter3",
  // its patch sealed to the account as the client seals it.
  json password_update(const std::string& client_id, const std::string& item) {
    const std::string id = core::new_identifier();
    return device_request(
        client_id,
        {{"request_id", id},
         {"op", "update_item"},
         {"item_id", item},
         {"fields", {"password"}},
         {"patch_enc",
          service.seal_patch(owner, grant, id, R"({"patch":{"password":"hunter3-hunter3"}})")}});
  }
  std::string request_link(const json& request, const std::string& client_id,
                           const std::string& state) {
    return link("request", {{"id", request["request_id"]},
                            {"client_id", client_id},
                            {"redirect_uri", callback},
                            {"state", state}});
  }
  // The callback a finished request opens.
  static std::string request_callback(const json& request, const std::string& state,
                                      const std::string& status) {
    return std::string(callback) +
           "?ql=request&request_id=" + request["request_id"].get<std::string>() +
           "&state=" + state + "&status=" + status;
  }
  // The request as the double now holds it.
  json held(const json& request) {
    const auto text = service.device_request(request["request_id"].get<std::string>());
    return text ? json::parse(*text) : json();
  }
  json opened_result(const json& request) {
    auto bytes = service.open_result(client_key.private_key(), grant,
                                     request["request_id"].get<std::string>());
    if (!bytes) return "<no result>";
    return json::parse(bytes->view(), nullptr, false);
  }

  bool card_open() {
    return session->wait_for("return document.getElementById('oauth-card-dialog').open;",
                             seconds(60));
  }
  bool card_closed() {
    return session->wait_for("return !document.getElementById('oauth-card-dialog').open;",
                             seconds(60));
  }
  std::string card_text() { return text("oauth-card-dialog"); }
  // Tab, pressed more often than the dialog has stops, keeps the focus in
  // the open modal dialog `id`.
  void expect_tab_stays_in(const std::string& id) {
    const std::string inside = "return !!document.activeElement.closest('#" + id + "');";
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(session->keys({"\uE004"}));
      ASSERT_EQ(js(inside), json(true)) << id << " after " << i + 1 << " Tab";
    }
  }
  // The URLs opened after the first `before`, once `count` more came.
  std::vector<std::string> opened_after(std::size_t before, std::size_t count) {
    auto all = recorder.wait_for(before + count, seconds(60));
    return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
  }

  // The one URL opened after the first `before`: `address` with a fresh
  // code and the state as escaped.
  void expect_code_sent(std::size_t before, const std::string& address, const std::string& state) {
    const auto opened = opened_after(before, 1);
    ASSERT_EQ(opened.size(), 1U);
    static const std::regex shape(R"((.*)\?ql=authorize&code=[0-9a-f]{32}&state=(.*))");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(opened[0], parts, shape)) << opened[0];
    EXPECT_EQ(parts[1], address);
    EXPECT_EQ(parts[2], state);
  }

  e2e::UrlRecorder recorder{home.path()};
  account::sharing::IdentityKeypair client_key = account::sharing::IdentityKeypair::generate();
  account::sharing::IdentityKeypair approval_key = account::sharing::IdentityKeypair::generate();
  std::string grant;
};

TEST_F(OAuthScreens, DeveloperRegistersClientsThenEachConsentsThroughItsLink) {
  enter();
  auto& s = *session;

  // A public client: no secret, the PKCE note.
  ASSERT_TRUE(s.click("#acct-dev-btn"));
  ASSERT_TRUE(wait_visible("acct-dev-dialog"));
  EXPECT_EQ(text("dev-clients"), "还没有登记应用。");
  expect_names("developer dialog");
  EXPECT_EQ(js("return document.activeElement.id;"), "dev-new");
  expect_tab_stays_in("acct-dev-dialog");
  ASSERT_TRUE(click_text("#acct-dev-dialog button", "新建应用"));
  ASSERT_TRUE(wait_visible("dev-form"));
  expect_names("developer form");
  ASSERT_TRUE(s.type("#dev-name", "Pocket AI"));
  ASSERT_TRUE(s.click("input[name=dev-platform][value=ios]"));
  ASSERT_TRUE(s.type("#dev-redirects", app_callback));
  ASSERT_TRUE(click_text("#acct-dev-dialog button", "登记"));
  ASSERT_TRUE(wait_visible("dev-result"));
  EXPECT_EQ(text("dev-result-title"), "已登记「Pocket AI」");
  const std::string public_id = text("dev-client-id");
  EXPECT_EQ(public_id.size(), 36U) << public_id;
  EXPECT_FALSE(visible("dev-secret-row"));
  EXPECT_EQ(text("dev-result-note"),
            "公开客户端没有 secret：换 token 走 PKCE，密封钥与审批钥由 SDK 在每台设备上生成。");
  ASSERT_TRUE(click_text("#acct-dev-dialog button", "完成"));
  ASSERT_TRUE(idle());

  // A confidential client: its secret shown once, with the warning.
  ASSERT_TRUE(click_text("#acct-dev-dialog button", "新建应用"));
  ASSERT_TRUE(s.type("#dev-name", "Reader"));
  ASSERT_TRUE(choose("#dev-type", "机密客户端 · 服务端持 secret"));
  EXPECT_TRUE(visible("dev-seal-label"));
  ASSERT_TRUE(s.click("input[name=dev-platform][value=server]"));
  ASSERT_TRUE(s.type("#dev-redirects", callback));
  ASSERT_TRUE(s.type("#dev-color", "#1d4ed8"));
  ASSERT_TRUE(s.type("#dev-homepage", "https://reader.example"));
  ASSERT_TRUE(click_text("#acct-dev-dialog button", "登记"));
  ASSERT_TRUE(wait_visible("dev-result"));
  EXPECT_EQ(text("dev-result-title"), "已登记「Reader」");
  const std::string confidential_id = text("dev-client-id");
  const std::string client_secret = text("dev-client-secret");
  EXPECT_TRUE(visible("dev-secret-row"));
  EXPECT_EQ(client_secret.size(), 64U) << client_secret;
  EXPECT_EQ(text("dev-result-note"),
            "client_secret 只显示这一次，关闭后无法再查看；请立即保存到服务端配置。");
  expect_names("registration result");
  ASSERT_TRUE(click_text("#acct-dev-dialog button", "复制"));  // the first: client_id
  ASSERT_TRUE(banner("已复制，30 秒后自动清理。"));
  ASSERT_TRUE(idle());

  // Closed, the secret is gone; the list the double answers holds both.
  ASSERT_TRUE(s.click("#acct-dev-dialog .dialog-close"));
  ASSERT_TRUE(idle());
  expect_no_secrets("developer dialog closed", {client_secret});
  ASSERT_TRUE(s.click("#acct-dev-btn"));
  ASSERT_TRUE(wait_visible("dev-home"));
  ASSERT_TRUE(idle());
  const std::string listed = text("dev-clients");
  for (const std::string& part :
       {std::string("Pocket AI公开客户端"), public_id + " · 正常 · iOS · 授权 0",
        std::string(app_callback), std::string("Reader机密客户端"),
        confidential_id + " · 正常 · 服务端 · 授权 0 · 无密封钥", std::string(callback)}) {
    EXPECT_NE(listed.find(part), std::string::npos) << part << " in " << listed;
  }
  expect_no_secrets("developer dialog reopened", {client_secret});
  ASSERT_TRUE(s.keys({"\uE00C"}));
  ASSERT_TRUE(session->wait_for("return !document.getElementById('acct-dev-dialog').open;"));
  EXPECT_EQ(js("return document.activeElement.id;"), "acct-dev-btn") << "the opener has the focus";
  ASSERT_TRUE(idle());

  // The confidential client's link: the card names the client, the vault,
  // the approval key's fingerprint and where the code goes.
  hand_over(authorize_link(confidential_id, callback, "st-1", approval_key.public_key_text(),
                           {{"seal_key", client_key.public_key_text()}}));
  ASSERT_TRUE(card_open());
  ASSERT_TRUE(session->wait_for(
      "return document.querySelector('#oauth-card-dialog .fingerprint').textContent !== '…';",
      seconds(30)));
  const std::string card = card_text();
  for (const std::string& part :
       {std::string("Reader"), std::string("reader.example"),
        std::string("Reader 想接入你的 Quillet"),
        std::string("读取你选定的条目请你选条目请你在 Quillet 里新建请你批准修改"),
        std::string("个人库"), "审批钥 " + fingerprint_of(approval_key),
        std::string("授权码将发往：") + callback}) {
    EXPECT_NE(card.find(part), std::string::npos) << part << " in " << card;
  }
  EXPECT_EQ(js("return [...document.querySelectorAll('#oauth-card-dialog input[type=checkbox]')]"
               ".map((b) => b.checked);"),
            json::array({true}))
      << "the personal vault is ticked";
  expect_names("consent card");
  expect_tab_stays_in("oauth-card-dialog");
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "允许"));
  ASSERT_TRUE(banner("已授权「Reader」。"));
  expect_code_sent(0, callback, "st-1");
  EXPECT_EQ(service.grants().size(), 1U);
  ASSERT_TRUE(idle());

  // The public client's link carries its seal key and PKCE challenge; the
  // state comes back escaped.
  hand_over(authorize_link(public_id, app_callback, "st 2/b", approval_key.public_key_text(),
                           {{"seal_key", client_key.public_key_text()},
                            {"code_challenge", approval_key.public_key_text()},
                            {"code_challenge_method", "S256"}}));
  ASSERT_TRUE(card_open());
  EXPECT_NE(card_text().find(std::string("公开客户端")), std::string::npos) << card_text();
  EXPECT_NE(card_text().find(std::string("授权码将发往：") + app_callback), std::string::npos);
  ASSERT_TRUE(click_text("#oauth-card-dialog label span", "信任此应用"));
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "允许"));
  ASSERT_TRUE(banner("已授权「Pocket AI」。"));
  expect_code_sent(1, app_callback, "st%202%2Fb");
  EXPECT_EQ(service.grants().size(), 2U);
  ASSERT_TRUE(idle());

  // "第三方授权" lists both grants, the public one trusted.
  ASSERT_TRUE(s.click("#acct-oauth-btn"));
  ASSERT_TRUE(wait_visible("acct-oauth-dialog"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(text("oauth-requests"), "没有待处理请求。");
  const std::string grants = text("oauth-grants");
  for (const std::string& part :
       {std::string("Reader机密客户端"), std::string("Pocket AI公开客户端"),
        "审批钥 " + fingerprint_of(approval_key),
        std::string("个人库 · 设备模式 · 密封钥已就位")}) {
    EXPECT_NE(grants.find(part), std::string::npos) << part << " in " << grants;
  }
  EXPECT_EQ(js("return [...document.querySelectorAll('#oauth-grants select')].map((p) => "
               "p.value).sort();"),
            json::array({"ask", "trust"}));
  expect_names("third-party dialog");
  e2e::expect_banners_are_sentences(*session, "consent");
}

// Links whose callback the service did not vouch for: each shows its notice
// and opens nothing; the one good consent after them is the only URL opened.
TEST_F(OAuthScreens, AuthorizeLinksThatMustNotCallBack) {
  enter();
  const auto registered = [&](const std::string& type, const std::string& address) {
    const auto client =
        invoke("account_oauth_register_client",
               {{"body", {{"client_type", type}, {"name", "App"}, {"redirect_uris", {address}}}}});
    EXPECT_TRUE(client.contains("ok")) << client.dump();
    return client["ok"].value("client_id", "");
  };
  const std::string confidential = registered("confidential", callback);
  const std::string pub = registered("public", app_callback);
  const std::string key = approval_key.public_key_text();
  const std::vector<std::pair<std::string, std::string>> seal = {
      {"seal_key", client_key.public_key_text()}};

  // "拒绝" on the card.
  hand_over(authorize_link(confidential, callback, "deny", key, seal));
  ASSERT_TRUE(card_open());
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "拒绝"));
  ASSERT_TRUE(banner("已拒绝授权。"));
  EXPECT_TRUE(card_closed());
  ASSERT_TRUE(idle());

  // An approval key one character short, with a good address.
  hand_over(authorize_link(confidential, callback, "short", key.substr(1), seal));
  ASSERT_TRUE(banner("授权链接的审批钥不合法。"));
  ASSERT_TRUE(idle());

  // An address of the right shape the client never registered: the service
  // refuses the consent.
  hand_over(
      authorize_link(confidential, "https://elsewhere.example/cb", "unregistered", key, seal));
  ASSERT_TRUE(card_open());
  EXPECT_NE(card_text().find("授权码将发往：https://elsewhere.example/cb"), std::string::npos);
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "允许"));
  ASSERT_TRUE(banner("回调地址未登记。"));
  ASSERT_TRUE(idle());

  // Addresses of the wrong type for the client: refused before any card.
  hand_over(authorize_link(pub, callback, "wrong-type", key,
                           {{"seal_key", client_key.public_key_text()}, {"code_challenge", key}}));
  ASSERT_TRUE(banner("授权链接的回调地址不合法，没有打开。"));
  ASSERT_TRUE(idle());
  hand_over(authorize_link(confidential, app_callback, "wrong-type-2", key, seal));
  ASSERT_TRUE(banner("授权链接的回调地址不合法，没有打开。"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.grants(), std::vector<std::string>{});
  EXPECT_FALSE(js("return document.getElementById('oauth-card-dialog').open;").get<bool>());

  // Then a good one: its callback is the only URL opened.
  hand_over(authorize_link(confidential, callback, "good", key, seal));
  ASSERT_TRUE(card_open());
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "允许"));
  ASSERT_TRUE(banner("已授权「App」。"));
  expect_code_sent(0, callback, "good");
  EXPECT_EQ(service.grants().size(), 1U);
  e2e::expect_banners_are_sentences(*session, "links that must not call back");
}

// Request links of every card, against a grant the client has: each finished
// request reports back and the double holds what the client asked for.
TEST_F(OAuthScreens, RequestLinksCompleteAndReportBack) {
  enter_with_mail();
  const std::string client_id = consented_client();
  ASSERT_FALSE(grant.empty());
  const auto items = service.items(vault());
  ASSERT_EQ(items.size(), 1U);
  const std::string item = items[0].id;
  auto& s = *session;
  std::size_t calls = 0;
  const auto reported = [&](const json& request, const std::string& state,
                            const std::string& status) {
    const auto opened = opened_after(calls, 1);
    ++calls;
    ASSERT_EQ(opened.size(), 1U) << "one callback";
    EXPECT_EQ(opened[0], request_callback(request, state, status));
  };

  // Pick: search, choose, send.
  const json pick = device_request(client_id, {{"op", "pick_item"},
                                               {"vault_id", ""},
                                               {"vault_name", ""},
                                               {"reason", "登录邮箱"},
                                               {"hint", {{"title", "Mail"}}}});
  hand_over(request_link(pick, client_id, "rq-pick"));
  ASSERT_TRUE(card_open());
  EXPECT_NE(card_text().find("Reader 请你选一个条目登录邮箱"), std::string::npos) << card_text();
  EXPECT_NE(card_text().find(std::string("完成后回到：") + callback), std::string::npos);
  expect_names("pick card");
  EXPECT_EQ(js("return document.activeElement.getAttribute('aria-label');"), "搜索候选条目");
  expect_tab_stays_in("oauth-card-dialog");
  ASSERT_TRUE(s.type("#oauth-card-dialog input[type=search]", "zzz"));
  ASSERT_TRUE(
      session->wait_for("return document.querySelector('#oauth-card-dialog .candidates')"
                        ".textContent === '没有匹配的条目';",
                        seconds(30)));
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "用这条"));
  ASSERT_TRUE(banner("请先选择一条条目。"));
  js("const f = document.querySelector('#oauth-card-dialog input[type=search]'); f.value = ''; "
     "return true;");
  ASSERT_TRUE(s.type("#oauth-card-dialog input[type=search]", "mail.ex"));
  ASSERT_TRUE(click_text("#oauth-card-dialog .row-title", "Mail"));
  EXPECT_EQ(card_text().find("hunter2"), std::string::npos) << "a candidate shows no password";
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "用这条"));
  ASSERT_TRUE(banner("已把所选条目密封发送给应用。"));
  reported(pick, "rq-pick", "completed");
  EXPECT_EQ(opened_result(pick)["item"]["id"], item);
  EXPECT_EQ(held(pick)["state"], "completed");
  ASSERT_TRUE(idle());

  // Read, asked: "允许一次".
  const json read = device_request(client_id, {{"op", "get_item"}, {"item_id", item}});
  hand_over(request_link(read, client_id, "rq-read"));
  ASSERT_TRUE(card_open());
  EXPECT_NE(card_text().find("Reader 想读取『Mail』"), std::string::npos) << card_text();
  EXPECT_NE(card_text().find("来自 个人库。结果只密封给这台设备上的这一次授权。"),
            std::string::npos);
  expect_names("read card");
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "允许一次"));
  ASSERT_TRUE(banner("已发送。"));
  reported(read, "rq-read", "completed");
  EXPECT_EQ(opened_result(read)["item"]["record"]["password"], "hunter2-hunter2");
  EXPECT_EQ(service.result_of(read["request_id"].get<std::string>())->find("hunter2"),
            std::string::npos)
      << "the service holds it sealed";
  ASSERT_TRUE(idle());

  // Read, trusted: no card at all.
  const json trusted =
      device_request(client_id, {{"op", "get_item"}, {"item_id", item}, {"policy", "trust"}});
  hand_over(request_link(trusted, client_id, "rq-trust"));
  ASSERT_TRUE(
      banner("已按你的信任设置向「Reader」提供『Mail』。可在「第三方授权」里改回每次询问。"));
  reported(trusted, "rq-trust", "completed");
  EXPECT_EQ(opened_result(trusted)["item"]["id"], item);
  ASSERT_TRUE(idle());

  // Create: the prefill, the required password, then saved and sent.
  const json create = device_request(
      client_id,
      {{"op", "create_item"},
       {"kind", "login"},
       {"prefill",
        {{"title", "Forum"}, {"url", "https://forum.example"}, {"username_hint", "ann"}}}});
  hand_over(request_link(create, client_id, "rq-create"));
  ASSERT_TRUE(card_open());
  EXPECT_NE(card_text().find("Reader 请你新建条目"), std::string::npos) << card_text();
  EXPECT_EQ(
      js("return [...document.querySelectorAll('#oauth-card-dialog input')].map((i) => i.value)"
         ".filter((v) => v);"),
      json::array({"Forum", "https://forum.example", "ann"}));
  expect_names("create card");
  EXPECT_EQ(js("return document.activeElement.value;"), "Forum") << "the title has the focus";
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "保存并用于本次任务"));
  ASSERT_TRUE(banner("密码 / 密钥不能为空。"));
  ASSERT_TRUE(s.type("#oauth-card-dialog input[placeholder='输入或生成密码']", "forum-pass-1"));
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "保存并用于本次任务"));
  ASSERT_TRUE(banner("已保存并密封发送给应用，本次任务可用。"));
  reported(create, "rq-create", "completed");
  const json created = opened_result(create);
  EXPECT_EQ(created["item"]["record"]["title"], "Forum") << created.dump();
  EXPECT_EQ(created["item"]["record"]["password"], "forum-pass-1");
  EXPECT_EQ(service.items(vault()).size(), 2U);
  ASSERT_TRUE(idle());

  // Update: the review's table masks the password; saved, the service has
  // the new revision.
  const json update = password_update(client_id, item);
  hand_over(request_link(update, client_id, "rq-update"));
  ASSERT_TRUE(card_open());
  EXPECT_NE(card_text().find("Reader 想修改『Mail』"), std::string::npos) << card_text();
  EXPECT_NE(card_text().find("字段现在改为密码"), std::string::npos) << card_text();
  EXPECT_EQ(card_text().find("hunter"), std::string::npos) << "secret values are masked";
  expect_names("update card");
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "保存修改"));
  ASSERT_TRUE(banner("修改已保存并同步。"));
  reported(update, "rq-update", "completed");
  EXPECT_NE(service.result_of(update["request_id"].get<std::string>())->find("updated_item"),
            std::string::npos);
  for (const auto& stored : service.items(vault())) {
    if (stored.id == item) {
      EXPECT_EQ(stored.revision, 2);
    }
  }
  ASSERT_TRUE(idle());

  // Escape: the card closes, the request stays pending and says so in
  // "第三方授权"; nothing is opened.
  const json escaped_read = device_request(client_id, {{"op", "get_item"}, {"item_id", item}});
  hand_over(request_link(escaped_read, client_id, "rq-escape"));
  ASSERT_TRUE(card_open());
  ASSERT_TRUE(s.keys({"\uE00C"}));
  ASSERT_TRUE(card_closed());
  EXPECT_EQ(held(escaped_read)["state"], "pending");
  EXPECT_FALSE(service.decision_of(escaped_read["request_id"].get<std::string>()));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#acct-oauth-btn"));
  ASSERT_TRUE(wait_visible("acct-oauth-dialog"));
  ASSERT_TRUE(idle());
  const std::string pending = text("oauth-requests");
  EXPECT_NE(pending.find("Reader读取一条条目 · 个人库 · 等待处理 · 10 分钟后过期"),
            std::string::npos)
      << pending;
  ASSERT_TRUE(s.click("#acct-oauth-dialog .dialog-close"));
  ASSERT_TRUE(idle());

  // Another client's request under this client's link: nothing opens.
  const json foreign = device_request(client_id, {{"client_id", "other.app"},
                                                  {"client_name", "Other"},
                                                  {"op", "get_item"},
                                                  {"item_id", item}});
  hand_over(request_link(foreign, client_id, "rq-foreign"));
  ASSERT_TRUE(banner("请求与应用不匹配。"));
  EXPECT_EQ(held(foreign)["state"], "pending");
  ASSERT_TRUE(idle());

  // A request whose time runs out on its card reports "expired".
  const json expiring = device_request(
      client_id, {{"op", "get_item"}, {"item_id", item}, {"expires_at", iso_in(seconds(3))}});
  hand_over(request_link(expiring, client_id, "rq-expire"));
  ASSERT_TRUE(banner("「Reader」的请求已过期。"));
  reported(expiring, "rq-expire", "expired");
  EXPECT_TRUE(card_closed());
  ASSERT_TRUE(idle());

  // A denial reports back; with the expiry these are the only URLs after
  // the five completions, so neither Escape nor the other client's request
  // opened anything.
  const json denied = device_request(client_id, {{"op", "list_items"}});
  hand_over(request_link(denied, client_id, "rq-deny"));
  ASSERT_TRUE(card_open());
  EXPECT_NE(card_text().find("Reader 想读取个人库的条目列表"), std::string::npos) << card_text();
  ASSERT_TRUE(click_text("#oauth-card-dialog button", "拒绝"));
  ASSERT_TRUE(banner("已拒绝。"));
  reported(denied, "rq-deny", "denied");
  EXPECT_EQ(service.decision_of(denied["request_id"].get<std::string>()), R"({"decision":"deny"})");
  EXPECT_EQ(held(escaped_read)["state"], "pending");
  EXPECT_EQ(recorder.opened().size(), 7U);
  e2e::expect_banners_are_sentences(*session, "request links");
}

// Lock and sign-out with secrets on screen: the client secret in the
// developer dialog, the item's old and new passwords shown in an update card,
// and the item's password in the form.
TEST_F(OAuthScreens, LockAndSignOutLeaveNoClientOrItemSecret) {
  enter_with_mail();
  auto& s = *session;

  // The developer dialog shows a client secret; a real Ctrl+L locks.
  ASSERT_TRUE(s.click("#acct-dev-btn"));
  ASSERT_TRUE(wait_visible("acct-dev-dialog"));
  ASSERT_TRUE(click_text("#acct-dev-dialog button", "新建应用"));
  ASSERT_TRUE(s.type("#dev-name", "Reader"));
  ASSERT_TRUE(choose("#dev-type", "机密客户端 · 服务端持 secret"));
  ASSERT_TRUE(s.type("#dev-redirects", callback));
  ASSERT_TRUE(click_text("#acct-dev-dialog button", "登记"));
  ASSERT_TRUE(wait_visible("dev-result"));
  const std::string client_id = text("dev-client-id");
  const std::string client_secret = text("dev-client-secret");
  ASSERT_FALSE(client_secret.empty());
  ASSERT_TRUE(press_ctrl_l());
  ASSERT_TRUE(banner("账号已锁定。"));
  ASSERT_TRUE(wait_visible("acct-unlock-box"));
  expect_no_secrets("locked with the client secret shown", {client_secret, "hunter2-hunter2"});
  expect_names("unlock after the developer dialog");
  unlock_with_password();

  // An update card with both passwords shown; Ctrl+L again.
  consent_through_commands(client_id);
  ASSERT_FALSE(grant.empty());
  const std::string item = service.items(vault()).at(0).id;
  const json update = password_update(client_id, item);
  hand_over(request_link(update, client_id, "rq-lock"));
  ASSERT_TRUE(card_open());
  for (int shown = 0; shown < 2; ++shown) {
    ASSERT_TRUE(click_text("#oauth-card-dialog button", "显示"));
  }
  EXPECT_NE(card_text().find("hunter2-hunter2"), std::string::npos) << card_text();
  EXPECT_NE(card_text().find("hunter3-hunter3"), std::string::npos) << card_text();
  ASSERT_TRUE(press_ctrl_l());
  ASSERT_TRUE(banner("账号已锁定。"));
  ASSERT_TRUE(wait_visible("acct-unlock-box"));
  EXPECT_FALSE(js("return document.getElementById('oauth-card-dialog').open;").get<bool>());
  expect_no_secrets("locked with an update card open", {"hunter2-hunter2", "hunter3-hunter3"});
  EXPECT_EQ(held(update)["state"], "pending") << "a lock decides nothing";
  EXPECT_TRUE(recorder.opened().empty());

  // Its link again while locked: kept until the unlock, then its card.
  hand_over(request_link(update, client_id, "rq-locked"));
  ASSERT_TRUE(banner("解锁后继续处理第三方应用的请求。"));
  EXPECT_FALSE(js("return document.getElementById('oauth-card-dialog').open;").get<bool>());
  unlock_with_password();
  ASSERT_TRUE(card_open());
  EXPECT_NE(card_text().find("Reader 想修改『Mail』"), std::string::npos) << card_text();
  ASSERT_TRUE(s.keys({"\uE00C"}));
  ASSERT_TRUE(card_closed());

  // The item open in the form, then sign-out.
  ASSERT_TRUE(click_text("#acct-rows .row-title", "Mail"));
  ASSERT_TRUE(session->wait_for(
      "return [...document.querySelectorAll('#acct-form input')].some((f) => f.value === "
      "'hunter2-hunter2');",
      seconds(30)));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(s.click("#acct-logout-btn"));
  ASSERT_TRUE(wait_visible("confirm-dialog"));
  ASSERT_TRUE(s.click("#confirm-yes"));
  ASSERT_TRUE(banner("已退出账号，本机 Secret Key 已清除。"));
  ASSERT_TRUE(wait_visible("acct-form-login"));
  expect_no_secrets("signed out", {client_secret, "hunter2-hunter2", "hunter3-hunter3"});
  e2e::expect_banners_are_sentences(*session, "lock and sign-out");
}

}  // namespace
