// The rules of browser fills: idle time and plan expiry at their edges, the
// logins a page is offered, and the order of the candidates.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "vault_client/browser_fill.hpp"

namespace {

using namespace std::chrono_literals;
using engine_test::make_record;
using platform::Uptime;
using platform::WallTime;

TEST(BrowserFillRules, IdleTimeLeftCountsDownToTheLimitAndRefusesAClockGoneBack) {
  // The used time is a fixed wall time 1,800,000,000 s after the epoch.
  const WallTime used = WallTime(std::chrono::seconds(1'800'000'000));
  // The time left counts down from 300 s: 300 s at first use, 10 s at +290 s and 1 ns at 300 s − 1
  // ns. At exactly 300 s, or at any time before the last use, there is none.
  EXPECT_EQ(browser_fill::idle_time_left(used, used), Uptime(300s));
  EXPECT_EQ(browser_fill::idle_time_left(used, used + 290s), Uptime(10s));
  EXPECT_EQ(browser_fill::idle_time_left(used, used + 300s - 1ns), Uptime(1ns));
  EXPECT_FALSE(browser_fill::idle_time_left(used, used + 300s));
  EXPECT_FALSE(browser_fill::idle_time_left(used, used - 1ns));

  // The unlock age check is also refused at 300 s and when the clock reads earlier than the last
  // use.
  EXPECT_TRUE(browser_fill::check_unlock_age(used, used + 299s));
  EXPECT_ERROR(browser_fill::check_unlock_age(used, used + 300s), "保险库解锁已过期，请重新解锁。");
  EXPECT_ERROR(browser_fill::check_unlock_age(used, used - 1s), "保险库解锁已过期，请重新解锁。");
}

TEST(BrowserFillRules, APlanExpiresAtSixtySecondsOrAtTheIdleDeadlineWhicheverComesFirst) {
  client::BrowserFillPlan fill;
  fill.created = Uptime(100s);
  fill.deadline = Uptime(400s);
  // Expiry is the earlier of created + 60 s and the deadline: 100 + 60 = 160 s, which is before
  // 400 s.
  EXPECT_EQ(browser_fill::fill_plan_expiry(fill), Uptime(160s));
  // Expiry is exclusive: 1 ns before it is accepted, the instant itself is refused.
  EXPECT_TRUE(browser_fill::check_fill_expiry(fill, Uptime(160s) - 1ns));
  EXPECT_ERROR(browser_fill::check_fill_expiry(fill, Uptime(160s)),
               "填充计划已失效或页面、条目、设备已改变；请重新选择，未释放凭据。");

  client::BrowserQueryPlan query;
  query.created = Uptime(100s);
  // 300 − 290 = 10 s of idle time remain, so the deadline of 100 + 10 = 110 s comes before 160 s
  // and is the one that decides.
  query.deadline = Uptime(110s);  // prepared 290 s after the vault's last use
  EXPECT_TRUE(browser_fill::check_query_expiry(query, Uptime(110s) - 1ns));
  EXPECT_ERROR(browser_fill::check_query_expiry(query, Uptime(110s)),
               "账号查询已失效或页面、保险库、设备已改变；未提供账号信息。");
}

browser_fill::FillCandidate candidate(std::string_view id, std::string_view title,
                                      std::string_view username) {
  // The origin and revision are fixed, so only id, title and username can affect the order.
  return {core::SecretText(id), core::SecretText(title), core::SecretText(username),
          core::SecretText("https://example.com"), 1};
}

std::vector<std::string> ids_in_order(std::vector<browser_fill::FillCandidate> list) {
  // This sorts the copy passed in by value and returns its ids in the new order.
  browser_fill::sort_candidates(list);
  std::vector<std::string> ids;
  for (const auto& c : list) ids.emplace_back(c.id.view());
  return ids;
}

TEST(BrowserFillRules, CandidatesSortByLowerCaseTitleThenUsernameThenId) {
  struct Case {
    const char* name;
    std::vector<std::array<const char*, 3>> rows;  // id, title, username
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"case ignored, the smaller id first",
       {{"3", "beta", "u"}, {"1", "Alpha", "u"}, {"2", "alpha", "u"}},
       {"1", "2", "3"}},
      {"case ignored, the other id first",
       {{"3", "beta", "u"}, {"2", "Alpha", "u"}, {"1", "alpha", "u"}},
       {"1", "2", "3"}},
      {"same title in another case: the username decides",
       {{"1", "MAIL", "zoe"}, {"2", "mail", "adam"}},
       {"2", "1"}},
      {"the username keeps its case", {{"1", "t", "b"}, {"2", "t", "B"}}, {"2", "1"}},
      // Full mapping: U+0130 becomes "i" and a combining dot, which sorts
      // after "iz" (the simple mapping, "i", would sort before it).
      {"full lower-case mapping", {{"1", "\u0130", "u"}, {"2", "iz", "u"}}, {"2", "1"}},
      {"a shorter prefix first", {{"1", "ab", "u"}, {"2", "A", "u"}}, {"2", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<browser_fill::FillCandidate> list;
    for (const auto& [id, title, username] : c.rows) list.push_back(candidate(id, title, username));
    EXPECT_EQ(ids_in_order(std::move(list)), c.order);
    // Each adjacent pair of input rows is checked against its positions in the expected order.
    // candidate_order(a, b) must be true exactly when a comes first.
    for (std::size_t i = 0; i + 1 < c.rows.size(); ++i) {
      // The pairwise rule agrees with the sort.
      const auto a = candidate(c.rows[i][0], c.rows[i][1], c.rows[i][2]);
      const auto b = candidate(c.rows[i + 1][0], c.rows[i + 1][1], c.rows[i + 1][2]);
      const bool a_first = std::find(c.order.begin(), c.order.end(), c.rows[i][0]) <
                           std::find(c.order.begin(), c.order.end(), c.rows[i + 1][0]);
      EXPECT_EQ(browser_fill::candidate_order(a, b), a_first);
    }
  }
}

TEST(BrowserFillRules, OnlyALoginWithASecretForThePagesOwnOriginIsOffered) {
  browser_fill::BrowserTarget target;
  // Only the top origin is set here; a login is offered against it.
  target.top_origin = "https://login.example.com";
  struct Case {
    const char* kind;
    const char* url;
    const char* secret;
    bool offered;
  };
  const Case cases[] = {
      {"login", "https://login.example.com/signin?x=1", "pw", true},
      {"login", "https://login.example.com:443/", "pw", true},
      {"login", "https://login.example.com", "", false},    // no secret
      {"Login", "https://login.example.com", "pw", false},  // kind is exact
      {"note", "https://login.example.com", "pw", false},
      {"login", "https://other.example.com", "pw", false},       // same site, other host
      {"login", "https://login.example.com:8443", "pw", false},  // other port
      {"login", "http://login.example.com", "pw", false},        // not https
      {"login", "login.example.com", "pw", false},               // not an origin
      {"login", "", "pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.url + " " + c.secret);
    const auto record = make_record("Title", c.kind, c.url, "user", c.secret);
    // The id and revision are passed through unchanged into the offered candidate.
    auto got =
        browser_fill::login_matches_site("0b6c1f0e-8d2a-4c8e-9f5e-3a1b2c3d4e5f", 7, record, target);
    ASSERT_EQ(got.has_value(), c.offered);
    if (!got) continue;
    EXPECT_EQ(got->id.view(), "0b6c1f0e-8d2a-4c8e-9f5e-3a1b2c3d4e5f");
    EXPECT_EQ(got->revision, 7u);
    EXPECT_EQ(got->title.view(), "Title");
    EXPECT_EQ(got->username.view(), "user");
    // The candidate carries the bare origin, whatever path, query or explicit default port the
    // saved URL had.
    EXPECT_EQ(got->origin.view(), "https://login.example.com");
  }
}

}  // namespace
