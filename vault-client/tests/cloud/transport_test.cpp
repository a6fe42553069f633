// The request step against the HTTPS double: status rules, reply limits
// with and without a length, the one-JSON-value rule, https only, no proxy,
// no redirects, and deadlines.
#include <cstdlib>
#include <optional>

#include "cloud_test_support.hpp"
#include "expect_error.hpp"

namespace cloud_test {
namespace {

// Tests the client's single request step against the HTTPS double, scripting one Fault per
// request. health sends an unauthenticated GET health with the small reply limit and a deadline
// the given milliseconds past the fake clock's now, generous unless a test shortens it. The tests
// check that bad sizes, bodies, statuses, schemes, certificates, redirects and deadlines each end
// in the expected message, and, where it matters, that nothing reached the double.
class TransportTest : public CloudTest {
 protected:
  cloud::Result<cloud::Health> health(const cloud::CloudClient& c,
                                      std::chrono::milliseconds left = generous_bound) const {
    return c.request<cloud::Health>(Method::get, "health", clock.uptime_now() + left, nullptr,
                                    nullptr, cloud::small_reply_limit);
  }
};

TEST_F(TransportTest, ReadsARecordFromThePlainReply) {
  auto reply = health(client());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->version, "0.2.2");
}

TEST_F(TransportTest, BodyLimitHoldsWithAndWithoutALength) {
  const auto& c = client();
  struct Case {
    std::size_t size;
    bool content_length;
    bool accepted;
  };
  // The test treats 4096 bytes as the limit. One byte more fails whether or not a Content-Length
  // is sent, and so does a 100,000-byte body with no length.
  for (const Case& test : {Case{4096, true, true}, Case{4097, true, false}, Case{4096, false, true},
                           Case{4097, false, false}, Case{100'000, false, false}}) {
    Fault fault;
    fault.size = test.size;
    fault.content_length = test.content_length;
    service().script("GET", "health", fault);
    auto reply = health(c);
    SCOPED_TRACE(testing::Message()
                 << test.size << (test.content_length ? " with" : " without") << " length");
    EXPECT_EQ(reply.has_value(), test.accepted);
    if (!test.accepted) {
      EXPECT_ERROR(reply, messages::failure);
    }
  }
}

TEST_F(TransportTest, AnnouncedLengthOverTheLimitIsRefusedUnread) {
  // The double announces one byte too many and then sends nothing: a client
  // that waited for the body would sit out its whole (generous) deadline.
  const auto& c = client();
  Fault fault;
  fault.announce = 4097;
  service().script("GET", "health", fault);
  // Timed on the real steady clock. Returning in under half the generous bound shows the client
  // refused on the announced length alone.
  const auto started = std::chrono::steady_clock::now();
  auto reply = health(c);
  EXPECT_LT(std::chrono::steady_clock::now() - started, generous_bound / 2);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), messages::failure);

  fault.announce = 4096;  // at the limit the client does wait, until the deadline
  service().script("GET", "health", fault);
  // A 100 ms deadline keeps the wait for a body that never comes short.
  EXPECT_ERROR(health(c, 100ms), messages::failure);
}

TEST_F(TransportTest, StatusRules) {
  const auto& c = client();
  struct Case {
    int status;
    std::string_view message;
  };
  // 201 and 204 count as a plain failure, like 404 and 500; only 401 and 403 report
  // device_refused.
  for (const Case& test : {Case{201, messages::failure}, Case{204, messages::failure},
                           Case{401, messages::device_refused}, Case{403, messages::device_refused},
                           Case{404, messages::failure}, Case{500, messages::failure}}) {
    service().script("GET", "health", status_fault(test.status));
    auto reply = health(c);
    ASSERT_FALSE(reply) << test.status;
    EXPECT_EQ(reply.error(), test.message) << test.status;
  }
}

TEST_F(TransportTest, RedirectsAreFailuresAndNeverFollowed) {
  const auto& c = client();
  for (const int status : {301, 302, 307, 308}) {
    Fault fault = status_fault(status);
    fault.redirect = true;
    service().script("GET", "health", fault);
    auto reply = health(c);
    ASSERT_FALSE(reply) << status;
    EXPECT_EQ(reply.error(), messages::failure) << status;
  }
  // Across all four statuses no redirect target may have been requested.
  EXPECT_EQ(service().redirect_hits(), 0u);
}

TEST_F(TransportTest, ExactlyOneJsonValueWithTrailingWhiteSpaceOnly) {
  const auto& c = client();
  const std::string value = R"({"status":"ok","version":"0.2.2","format":2})";
  struct Case {
    std::string body;
    bool accepted;
  };
  // Trailing spaces, tabs, CR and LF are accepted. Other trailing text, a second value, a trailing
  // number and an empty body fail.
  for (const Case& test :
       {Case{value + "\n", true}, Case{value + " \t\r\n", true}, Case{value + "x", false},
        Case{value + "{}", false}, Case{value + "\n0", false}, Case{"", false}}) {
    service().script("GET", "health", body_fault(test.body));
    auto reply = health(c);
    EXPECT_EQ(reply.has_value(), test.accepted) << test.body;
    if (!test.accepted) {
      EXPECT_ERROR(reply, messages::failure) << test.body;
    }
  }
}

TEST_F(TransportTest, HttpOriginIsRefusedBeforeAnythingIsSent) {
  testing_doubles::ConnectionCounter plain;
  auto s = settings();
  // A plain http origin aimed at a listening counter; zero hits shows that no connection was even
  // opened.
  s.origin = "http://127.0.0.1:" + std::to_string(plain.port());
  auto reply = health(client(s));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), messages::failure);
  EXPECT_EQ(plain.hits(), 0u);
}

TEST_F(TransportTest, ProxyFromTheEnvironmentIsIgnored) {
  testing_doubles::ConnectionCounter proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Set just before the client is made and removed right after its request, so later tests see a
  // clean environment.
  for (const char* name : names) setenv(name, address.c_str(), 1);
  auto reply = health(client(settings()));  // a fresh handle reads the environment anew
  for (const char* name : names) unsetenv(name);
  EXPECT_TRUE(reply) << reply.error();
  EXPECT_EQ(proxy.hits(), 0u);
}

TEST_F(TransportTest, NoTimeLeftSendsNothing) {
  const auto& c = client();
  // Zero and negative time left are refused before sending, and the log stays empty across all
  // three.
  for (const std::chrono::milliseconds left : {0ms, -1ms, -20000ms}) {
    auto reply = health(c, left);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), messages::failure);
  }
  EXPECT_TRUE(service().log().empty());
}

TEST_F(TransportTest, TimeLeftBoundsTheWholeRequest) {
  Fault fault;
  fault.stall = true;
  service().script("GET", "health", fault);
  auto reply = health(client(), 40ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), messages::failure);
}

TEST_F(TransportTest, DroppedConnectionFails) {
  Fault fault;
  fault.drop = true;
  service().script("GET", "health", fault);
  auto reply = health(client());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), messages::failure);
}

TEST_F(TransportTest, UntrustedCertificateFails) {
  auto s = settings();
  // Without the extra CA the double's certificate is not trusted.
  s.extra_ca_pem.clear();
  auto reply = health(client(s));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), messages::failure);
}

// A certificate of the trusted authority, for another host name: refused in
// the handshake, before any request is sent.
TEST_F(TransportTest, ACertificateForAnotherHostFails) {
  testing_doubles::CloudServiceDouble elsewhere(testing_doubles::ServerName::other_host);
  // A second double with its own origin and CA, reset on its own. Its CA is trusted, so the host
  // name is the only thing wrong.
  elsewhere.reset();
  auto s = settings();
  s.origin = elsewhere.origin();
  s.extra_ca_pem = elsewhere.ca_pem();
  EXPECT_ERROR(health(client(s)), messages::failure);
  EXPECT_EQ(elsewhere.count("GET", "health"), 0u);
}

TEST_F(TransportTest, BodiesGoOutWithKeysInByteOrderAndTokensAsBearer) {
  const auto& c = client();
  auto body = cloud::sorted_object({});
  {
    std::vector<record::Value::Member> inner;
    inner.push_back({record::Text("d"), record::Value::unsigned_integer(1)});
    inner.push_back({record::Text("c"), record::Value::text(std::string_view("é"))});
    // Keys are given out of order, zeta before alpha and d before c, to show that both levels go
    // out sorted.
    std::vector<record::Value::Member> outer;
    outer.push_back({record::Text("zeta"), record::Value::boolean(true)});
    outer.push_back({record::Text("alpha"), record::Value::object(std::move(inner))});
    body = cloud::sorted_object(std::move(outer));
  }
  // The double answers 400 (no device id): only what went out matters here.
  (void)c.request_bytes(Method::post, "challenge", c.operation_deadline(), nullptr, &body,
                        cloud::small_reply_limit);
  // A well-formed 64-digit hex token that the double never issued; it goes out as a bearer header
  // on a bodiless GET.
  const core::SecretText token("ab" + std::string(62, '0'));
  auto refused = c.request_bytes(Method::get, "items", c.operation_deadline(), &token, nullptr,
                                 cloud::items_reply_limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), messages::device_refused);  // unknown token: 401

  const auto log = service().log();
  ASSERT_EQ(log.size(), 2u);
  // The nested object is sorted too, and é is sent as raw UTF-8, not escaped.
  EXPECT_EQ(log[0].body, R"({"alpha":{"c":"é","d":1},"zeta":true})");
  EXPECT_FALSE(log[0].authorization);
  EXPECT_TRUE(log[1].authorization);
  EXPECT_EQ(log[1].body, "");
}

TEST(CloudOrigin, IsTheBuildSetting) {
  // The built-in origin must be https with no trailing slash, and a client made without arguments
  // must use it.
  const std::string origin = cloud::built_in_origin();
  EXPECT_TRUE(origin.starts_with("https://"));
  EXPECT_FALSE(origin.ends_with("/"));
  auto c = cloud::CloudClient::create();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->origin(), origin);
}

}  // namespace
}  // namespace cloud_test
