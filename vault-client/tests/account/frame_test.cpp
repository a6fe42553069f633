// The account client's frame: origins, limits, status handling, reply forms,
// no proxy, no redirect, time limits, and two threads on one client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "account_test_support.hpp"
#include "waiting.hpp"

namespace {

using account::AccountClient;
using testing_doubles::Fault;

// Rows whose second field contains "://" must succeed and keep that text as the origin, with
// trailing slashes trimmed and case kept; all other rows name the expected error.
TEST(AccountOrigin, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string origin;
    std::string kept_or_error;
  };
  const std::vector<Case> cases = {
      {"https://host.example/", "https://host.example"},
      {"https://host.example///", "https://host.example"},
      {"https://host.example/base/", "https://host.example/base"},
      {"HTTPS://Host.Example", "HTTPS://Host.Example"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.1/", "http://127.1"},
      {"http://[::1]:8443", "http://[::1]:8443"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://192.168.1.5", "https_required"},
      {"http://host.example", "https_required"},
      {"http://localhost.example", "https_required"},
      {"http://127.0.0.2", "https_required"},
      {"ftp://host.example", "invalid_origin"},
      {"host.example", "invalid_origin"},
      {"", "invalid_origin"},
      {std::string("https://h\0st", 12), "invalid_origin"},
  };
  for (const auto& c : cases) {
    auto made = AccountClient::with_origin(c.origin);
    if (c.kept_or_error.find("://") != std::string::npos) {
      ASSERT_TRUE(made.has_value()) << c.origin << ": " << made.error();
      EXPECT_EQ(made->origin(), c.kept_or_error);
    } else {
      EXPECT_ERROR(made, c.kept_or_error);
    }
  }
}

TEST(AccountPaths, SegmentsAndFormValuesAreEncodedByTheirRules) {
  EXPECT_EQ(account::path_segment("0f8b3c2e-1d4a-4c5b-9e6f-7a8b9c0d1e2f"),
            "0f8b3c2e-1d4a-4c5b-9e6f-7a8b9c0d1e2f");
  // Segments escape '/', space, '%', '*' and '+', and encode é byte by byte in UTF-8, but keep
  // '~'.
  EXPECT_EQ(account::path_segment("a/b c%~*+é"), "a%2Fb%20c%25~%2A%2B%C3%A9");
  EXPECT_EQ(account::form_value("a b/c"), "a+b%2Fc");
  // Form values differ: space becomes '+', '*' stays as it is, and '~' and '+' are escaped.
  EXPECT_EQ(account::form_value("x*-._~+"), "x*-._%7E%2B");
}

class AccountFrame : public AccountTest {
 protected:
  // Initialised after the AccountTest base is built, so the double already exists when the account
  // is made.
  core::SecretText token_ = signed_in("owner@example.com");
};

TEST_F(AccountFrame, AnOriginWithAPathIsKeptInFront) {
  testing_doubles::AccountServiceDouble based({.base_path = "/base"});
  // The two slashes appended to the origin are trimmed, and the base path still comes before
  // "/api/".
  auto c = client(testing_support::generous_bound, based.origin() + "//");
  EXPECT_TRUE(c.request_code("new@example.com").has_value());
  ASSERT_EQ(based.log().size(), 1u);
  EXPECT_EQ(based.log()[0].target, "/base/api/register");
}

// Each limit takes a body of exactly its size and refuses one byte more,
// also on a failure status, where the error code is then never read.
TEST_F(AccountFrame, ReplyLimitsHoldExactly) {
  const auto c = client();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::size_t limit;
    std::function<std::optional<std::string>()> call;  // the error, if any
  };
  const auto error_of = [](auto result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"GET", "devices", R"({"devices":[]})", 65'536,
       [&] { return error_of(c.list_devices(token_)); }},
      {"GET", "vaults", R"({"vaults":[]})", 262'144,
       [&] { return error_of(c.list_vaults(token_)); }},
      {"GET", "oauth/clients", R"({"clients":[]})", 65'536,
       [&] {
         return error_of(c.request_value(account::Method::get, "oauth/clients", &token_, nullptr,
                                         account::reply_limit));
       }},
      {"GET", "oauth/grants", R"({"grants":[]})", 262'144,
       [&] {
         return error_of(c.request_value(account::Method::get, "oauth/grants", &token_, nullptr,
                                         account::list_reply_limit));
       }},
      {"GET", "sync/changes", R"({"changes":[],"head":0,"mode":"changes"})", 8'388'608,
       [&] { return error_of(c.sync_pull_vault(token_, 0, std::nullopt)); }},
  };
  for (const auto& k : cases) {
    // A 409 body is held to the same limit. At the limit its error code is read; one byte over
    // gives a network error instead of the code.
    for (const int status : {200, 409}) {
      const std::string body = status == 200 ? k.body : R"({"error":"vault_conflict"})";
      // The size argument sets the reply to exactly the limit here, and to the limit plus one two
      // lines below.
      service_.script(k.method, k.path, replaced_by(status, body, k.limit));
      const std::optional<std::string> expected =
          status == 200 ? std::nullopt : std::optional<std::string>("vault_conflict");
      EXPECT_EQ(k.call(), expected) << k.path << " " << status;
      service_.script(k.method, k.path, replaced_by(status, body, k.limit + 1));
      EXPECT_EQ(k.call(), "account_network_error") << k.path << " " << status;
    }
  }
}

TEST_F(AccountFrame, FailureStatusesGiveTheServiceCodeOrRequestFailed) {
  const auto c = client();
  // A code is taken only from a JSON object whose error member is text; every other failure body
  // gives request_failed. The 302 fails even with a valid devices body, while the 307's error
  // object still gives its code.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {401, R"({"error":"invalid_credentials"})", "invalid_credentials"},
      {500, "<html>oops</html>", "request_failed"},
      {500, R"({"error":5})", "request_failed"},
      {500, R"({"message":"down"})", "request_failed"},
      {500, R"(["error"])", "request_failed"},
      {404, "", "request_failed"},
      {302, R"({"devices":[]})", "request_failed"},
      {307, R"({"error":"moved"})", "moved"},
  };
  for (const auto& [status, body, code] : cases) {
    service_.script("GET", "devices", replaced_by(status, body));
    EXPECT_EQ(error_text(c.list_devices(token_)), code) << status << " " << body;
  }
}

TEST_F(AccountFrame, SuccessBodiesMustDecodeIntoTheirReplyForm) {
  const auto c = client();
  const std::function<std::string()> record_call = [&] {
    return error_text(c.list_devices(token_));
  };
  const std::function<std::string()> ok_call = [&] {
    return error_text(c.revoke_device(token_, "d1"));
  };
  const std::function<std::string()> value_call = [&] {
    return error_text(c.oauth_authorize_info(token_, "x"));
  };
  struct Case {
    std::string method, path, body;
    std::function<std::string()> call;
    std::string code;
  };
  // An empty body is a network error in all three reply forms. An extra member, a missing ok or a
  // repeated ok is also a network error, while ok false is request_failed. The plain value form
  // accepts any well-formed JSON, even text or a number, but not "{".
  const std::vector<Case> cases = {
      {"GET", "devices", "", record_call, "account_network_error"},
      {"DELETE", "devices/d1", "", ok_call, "account_network_error"},
      {"GET", "oauth/authorize/info", "", value_call, "account_network_error"},
      {"GET", "devices", R"({"devices":[],"more":1})", record_call, "account_network_error"},
      {"DELETE", "devices/d1", R"({"ok":false})", ok_call, "request_failed"},
      {"DELETE", "devices/d1", R"({"ok":true,"extra":1})", ok_call, "account_network_error"},
      {"DELETE", "devices/d1", R"({})", ok_call, "account_network_error"},
      {"DELETE", "devices/d1", R"({"ok":true,"ok":true})", ok_call, "account_network_error"},
      {"DELETE", "devices/d1", R"({"ok":true})", ok_call, ""},
      {"GET", "oauth/authorize/info", R"("just text")", value_call, ""},
      {"GET", "oauth/authorize/info", "42", value_call, ""},
      {"GET", "oauth/authorize/info", "{", value_call, "account_network_error"},
  };
  for (const auto& k : cases) {
    // instead sets before_change, so the double changes nothing and only the reply is replaced.
    service_.script(k.method, k.path, instead(200, k.body));
    EXPECT_EQ(k.call(), k.code) << k.path << " " << k.body;
  }
  service_.script("GET", "oauth/authorize/info", instead(200, R"("just text")"));
  auto value = c.oauth_authorize_info(token_, "x");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->text_view(), "just text");
}

// Neither the proxy variables nor a redirect make the client connect anywhere
// but the origin.
TEST_F(AccountFrame, NoProxyAndNoRedirectIsFollowed) {
  // Every proxy variable points at a listener that only counts connections; zero hits at the end
  // show that no proxy was used.
  testing_doubles::ConnectionCounter proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, address.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const auto c = client();
  EXPECT_TRUE(c.list_devices(token_).has_value());
  // With redirect set the double answers 302, and redirect_hits counts any request that follows
  // it.
  Fault redirect = replaced_by(302, "");
  redirect.redirect = true;
  service_.script("GET", "devices", redirect);
  EXPECT_ERROR(c.list_devices(token_), "request_failed");
  // Cleared before the checks, so the variables do not leak into later tests in this process.
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(proxy.hits(), 0u);
  EXPECT_EQ(service_.redirect_hits(), 0u);
}

TEST_F(AccountFrame, AnHttpsOnlyClientNeverSendsPlainHttp) {
  // The true argument restricts the client to HTTPS. The double's origin is plain loopback HTTP,
  // so the call fails and nothing reaches the double's log.
  auto c = AccountClient::new_for_origin(service_.origin(), true);
  ASSERT_TRUE(c.has_value());
  EXPECT_ERROR(c->list_devices(token_), "account_network_error");
  EXPECT_TRUE(service_.log().empty());
}

// The double stalls on purpose; the client's own short limit ends the wait.
TEST_F(AccountFrame, SlowOrDroppedRepliesAreNetworkErrors) {
  // A 300 ms request time, so each held-back reply ends the wait quickly.
  const auto c = client(std::chrono::milliseconds(300));
  Fault slow, silent, dropped;
  slow.stall = true;
  silent.announce = 100;
  dropped.drop = true;
  // Each fault is scripted in turn before one call, and each call must end in a network error.
  for (const auto& fault : {slow, silent, dropped}) {
    service_.script("GET", "devices", fault);
    EXPECT_ERROR(c.list_devices(token_), "account_network_error");
  }
  service_.clear_faults();
  // After the faults are cleared, the same client works again.
  EXPECT_TRUE(c.list_devices(token_).has_value()) << "the client serves the next call";
}

TEST_F(AccountFrame, TwoThreadsCallOneClientAtOnce) {
  const auto c = client();
  Fault stall;
  stall.stall = true;
  service_.script("GET", "vaults", stall);
  // Atomic because the helper thread writes it while this thread reads it.
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    (void)c.list_vaults(token_);
    slow_done = true;
  });
  // The slow request is held by the double until reset() releases it.
  ASSERT_TRUE(testing_support::wait_until([&] { return service_.count("GET", "vaults") == 1; }));
  EXPECT_TRUE(c.list_devices(token_).has_value());
  // The slow call is still stalled, so the second call was not held behind it on the shared
  // client.
  EXPECT_FALSE(slow_done) << "the second call did not wait for the first";
  service_.reset();  // ends the stall
  slow.join();
}

}  // namespace
