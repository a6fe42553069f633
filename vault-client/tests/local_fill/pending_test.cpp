// Pending link requests of the local vault: which queries are prepared, what
// the sheet says, and how cancel and confirm end the request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "../engine/engine_test_support.hpp"
#include "expect_error.hpp"
#include "link_request.hpp"
#include "vault_client/local_fill.hpp"

namespace {

using namespace std::chrono_literals;
using native_transport::fill::PendingBrowser;
using native_transport::fill::PendingCandidates;
using native_transport::fill::PendingFill;
using testing_support::candidates_query;
using testing_support::fill_query;
using testing_support::page_target;
using testing_support::paired_request;

// These texts are compared verbatim with what the code under test returns.
constexpr const char* format_text = "本机浏览器消息格式或权限不符合要求。";
constexpr const char* timeout_text = "本机浏览器连接失败或超时，没有自动重试。";
constexpr const char* ended_text = "浏览器请求连接已结束或出现额外数据；未提供账号信息。";

// One login, "Mail", is stored on a fake clock. item keeps its id for fill queries, and target is
// the page every query reports.
class PendingRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = engine_test::open_copy(clock);
    auto id = engine().save(
        std::nullopt, 0,
        engine_test::make_record("Mail", "login", "https://example.com", "bob", "pw-bob"));
    ASSERT_TRUE(id) << id.error();
    item = *id;
  }
  client::Engine& engine() { return *vault->engine; }

  testing_support::FakeClock clock;
  std::unique_ptr<engine_test::OpenVault> vault;
  browser_fill::BrowserTarget target = page_target();
  std::string item;
};

// A fill query and a candidates query each prepare into their own alternative. Everything else is
// refused in prepare and closed with no reply.
TEST_F(PendingRequests, OnlyValidFillAndCandidatesQueriesArePrepared) {
  auto fill = paired_request(clock, fill_query(target, item, 1));
  auto pending = PendingBrowser::prepare(fill.take(), engine());
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_TRUE(std::holds_alternative<PendingFill>(pending->pending()));
  // target() gives back exactly the target the query carried.
  EXPECT_EQ(pending->target(), target);

  auto candidates = paired_request(clock, candidates_query(target));
  auto listed = PendingBrowser::prepare(candidates.take(), engine());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(std::holds_alternative<PendingCandidates>(listed->pending()));

  // Another operation, or a query that does not validate, is refused and
  // its connection closed without a reply.
  std::vector<native_transport::Query> refused;
  refused.push_back(candidates_query(target));
  // otp_candidates is a real operation with its own format, yet PendingBrowser does not hold it.
  refused.back().operation = native_transport::Operation::otp_candidates;
  refused.back().format = 13;
  // Revision 0 fails validation, the same way it fails candidates at confirm.
  refused.push_back(fill_query(target, item, 0));
  for (auto& query : refused) {
    auto r = paired_request(clock, std::move(query));
    EXPECT_ERROR(PendingBrowser::prepare(r.take(), engine()), format_text);
    EXPECT_TRUE(r.closed_without_reply());
  }
  // Each preparation insists on its own operation.
  auto wrong = paired_request(clock, candidates_query(target));
  // PendingFill::prepare is given a well-formed candidates query and refuses it. A type only takes
  // its own operation.
  EXPECT_ERROR(PendingFill::prepare(wrong.take(), engine()), format_text);

  // A client that already left is not planned for.
  auto gone = paired_request(clock, fill_query(target, item, 1));
  // Resetting the client before prepare makes prepare fail with ended_text, so no plan is made for
  // a closed connection.
  gone.client.reset();
  EXPECT_ERROR(PendingBrowser::prepare(gone.take(), engine()), ended_text);
}

TEST_F(PendingRequests, TheSheetNamesTheReportedSiteAndTheItem) {
  auto fill = paired_request(clock, fill_query(target, item, 1));
  auto pending = PendingBrowser::prepare(fill.take(), engine());
  ASSERT_TRUE(pending) << pending.error();
  // The fill sheet names the reported site and the item's title. The candidates sheet instead says
  // that no password is provided.
  EXPECT_EQ(
      pending->description().view(),
      "本次请求报告的网站：https://example.com\n\n将「Mail」的账号与密码提供给此页面的一次填充。"
      "网站页面及扩展会取得这两项明文，不能撤回。当前本机通道不能独立认证浏览器代码或页面，"
      "请只测试虚构账号。");

  auto candidates = paired_request(clock, candidates_query(target));
  auto listed = PendingBrowser::prepare(candidates.take(), engine());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(
      listed->description().view(),
      "本次请求报告的网站：https://example.com\n\n允许后提供匹配账号的名称与账号，不提供密码。"
      "当前尚未核对实际浏览器页面，请只测试虚构账号。");
}

TEST_F(PendingRequests, CancelAnswersDeniedWhileTheClientWaitsAndNothingOnceItLeft) {
  auto fill = paired_request(clock, fill_query(target, item, 1));
  auto pending = PendingBrowser::prepare(fill.take(), engine());
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(std::move(*pending).cancel());
  auto reply = fill.reply();
  ASSERT_TRUE(reply) << reply.error();
  // The denied reply uses the fill query's format 2 and echoes its request_id, so a client can
  // match it to its request.
  EXPECT_EQ(*reply, nlohmann::json::parse(R"({"status":"denied","format":2,
      "request_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","reason":"cancelled"})"));

  auto candidates = paired_request(clock, candidates_query(target));
  auto listed = PendingBrowser::prepare(candidates.take(), engine());
  ASSERT_TRUE(listed) << listed.error();
  ::shutdown(candidates.client.get(), SHUT_WR);  // the client closes its side
  EXPECT_ERROR(std::move(*listed).cancel(), ended_text);
  EXPECT_TRUE(candidates.closed_without_reply());
}

TEST_F(PendingRequests, TheRequestEndsWithThePlanSoALateConfirmTimesOut) {
  auto fill = paired_request(clock, fill_query(target, item, 1));
  auto pending = PendingBrowser::prepare(fill.take(), engine());
  ASSERT_TRUE(pending) << pending.error();
  // Even though 60 s is under the connection's 65 s, confirm times out. The pending request's own
  // limit ends first, and the client gets no reply.
  clock.advance(60s);  // the request's own 65 s have not passed
  EXPECT_ERROR(std::move(*pending).confirm(engine(), target), timeout_text);
  EXPECT_TRUE(fill.closed_without_reply());
}

TEST_F(PendingRequests, AConfirmAfterWatchingTheConnectionWritesTheReply) {
  auto fill = paired_request(clock, fill_query(target, item, 1));
  auto pending = PendingBrowser::prepare(fill.take(), engine());
  ASSERT_TRUE(pending) << pending.error();
  // receiver_close is taken before confirm consumes the pending request, because the watch must
  // outlive it.
  auto watch = pending->receiver_close();
  ASSERT_TRUE(watch) << watch.error();
  // 20 s later the request is still inside its limit, so confirm writes the credentials.
  clock.advance(20s);
  const auto confirmed_target = pending->target();
  ASSERT_TRUE(std::move(*pending).confirm(engine(), confirmed_target));
  auto reply = fill.reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["credentials"]["password"], "pw-bob");
  // Only when the client drops its end does wait() on the watch succeed.
  fill.client.reset();
  EXPECT_TRUE(std::move(*watch).wait());
}

}  // namespace
