// End to end: a browser's client in another process sends frames over
// link.sock; the endpoint, the pending requests and a real local vault answer
// them. Candidates come sorted and without passwords; a fill's password is
// read when it is confirmed; a vault changed in between sends nothing.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "../engine/engine_test_support.hpp"
#include "expect_error.hpp"
#include "forked_link_client.hpp"
#include "link_request.hpp"
#include "temp_dir.hpp"
#include "vault_client/local_fill.hpp"

namespace {

using namespace std::chrono_literals;
using native_transport::fill::PendingBrowser;
using native_transport::unix_transport::Deadline;
using native_transport::unix_transport::LocalEndpoint;
using testing_support::ForkedLinkClient;

// The target fields are written one by one into the JSON object a browser client sends. The forked
// client's frames therefore describe the same page as page_target.
nlohmann::json target_json() {
  const auto t = testing_support::page_target();
  return {{"format", t.format},
          {"tab_id", t.tab_id},
          {"frame_id", t.frame_id},
          {"document_id", t.document_id},
          {"request_id", t.request_id},
          {"top_origin", t.top_origin},
          {"frame_origin", t.frame_origin},
          {"action_origin", t.action_origin}};
}

// Each test gets a copy of the test vault on the system clock, three stored logins and an endpoint
// bound in a private temp home.
class LinkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = engine_test::open_copy(platform::system_clock());
    // Two titles equal except for case, "bank" and "Bank", let the candidates test see how rows
    // with the same name are ordered.
    for (const auto& [title, user, secret] :
         {std::tuple{"Shop", "zoe", "pw-zoe"}, std::tuple{"bank", "max", "pw-max"},
          std::tuple{"Bank", "ann", "pw-ann"}}) {
      auto id = engine().save(
          std::nullopt, 0,
          engine_test::make_record(title, "login", "https://example.com/in", user, secret));
      // A fatal assertion in SetUp ends it early, and gtest then skips the test body.
      ASSERT_TRUE(id) << id.error();
    }
    // Binding creates the browser folder under the temp home. The forked clients connect to its
    // socket_path().
    auto bound = LocalEndpoint::bind(home.path() / "browser");
    ASSERT_TRUE(bound) << bound.error();
    endpoint.emplace(std::move(*bound));
  }

  client::Engine& engine() { return *vault->engine; }

  // Accepts the next connection and prepares its request.
  std::expected<PendingBrowser, std::string> accept_and_prepare() {
    // The listener is polled for up to 30,000 ms first, so a client that never connects fails the
    // test instead of blocking accept. accept_ready then reads the frame under its own 30 s
    // deadline.
    pollfd p{endpoint->listener(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return std::unexpected("no client connected");
    auto request = endpoint->accept_ready(Deadline::after(platform::system_clock(), 30s));
    if (!request) return std::unexpected(request.error());
    // Preparing here runs in the test process against the same engine that confirm later reads.
    return PendingBrowser::prepare(std::move(*request), engine());
  }

  testing_support::TempDir home;
  std::unique_ptr<engine_test::OpenVault> vault;
  std::optional<LocalEndpoint> endpoint;
};

// The first client lists candidates and the second fills the middle row. This checks that a row's
// id and revision are enough to ask for that login.
TEST_F(LinkEndToEnd, CandidatesThenAFillOfTheChosenLogin) {
  auto lister = ForkedLinkClient::start(
      endpoint->socket_path(),
      nlohmann::json{{"operation", "candidates"}, {"format", 1}, {"target", target_json()}}.dump());
  auto listed = accept_and_prepare();
  ASSERT_TRUE(listed) << listed.error();
  const auto listed_target = listed->target();
  ASSERT_TRUE(std::move(*listed).confirm(engine(), listed_target));
  auto list_body = lister.result();
  ASSERT_TRUE(list_body) << list_body.error();
  // Every stored password starts with "pw-". Searching the raw body, not the parsed JSON, shows no
  // password leaked in any field.
  EXPECT_EQ(list_body->find("pw-"), std::string::npos);
  const auto list = nlohmann::json::parse(*list_body);
  ASSERT_EQ(list["status"], "candidates");
  const auto& rows = list["candidates"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["username"], "ann");  // "Bank" and "bank": the username decides
  EXPECT_EQ(rows[1]["username"], "max");
  EXPECT_EQ(rows[2]["username"], "zoe");

  // The fill takes id and revision straight from the listed row, as a browser would after the user
  // picks it.
  auto filler = ForkedLinkClient::start(endpoint->socket_path(),
                                        nlohmann::json{{"operation", "fill"},
                                                       {"format", 2},
                                                       {"target", target_json()},
                                                       {"id", rows[1]["id"]},
                                                       {"revision", rows[1]["revision"]}}
                                            .dump());
  auto fill = accept_and_prepare();
  ASSERT_TRUE(fill) << fill.error();
  const auto fill_target = fill->target();
  // Confirm reads the password only now. The credentials must match the row that was chosen, not
  // merely some login.
  ASSERT_TRUE(std::move(*fill).confirm(engine(), fill_target));
  auto fill_body = filler.result();
  ASSERT_TRUE(fill_body) << fill_body.error();
  const auto credentials = nlohmann::json::parse(*fill_body)["credentials"];
  EXPECT_EQ(credentials["username"], "max");
  EXPECT_EQ(credentials["password"], "pw-max");
  EXPECT_EQ(credentials["id"], rows[1]["id"]);
}

TEST_F(LinkEndToEnd, AnItemSavedBetweenPrepareAndConfirmLeavesTheClientWithoutAReply) {
  // Only one stored login is titled Shop, so (*list)[0] is its id.
  auto list = engine().list("Shop", "");
  ASSERT_TRUE(list && list->size() == 1);
  // Revision 1 is accepted at prepare, as the following ASSERT_TRUE requires.
  auto filler =
      ForkedLinkClient::start(endpoint->socket_path(), nlohmann::json{{"operation", "fill"},
                                                                      {"format", 2},
                                                                      {"target", target_json()},
                                                                      {"id", (*list)[0].id},
                                                                      {"revision", 1}}
                                                           .dump());
  auto fill = accept_and_prepare();
  ASSERT_TRUE(fill) << fill.error();
  // The saved record is another login entirely; Shop itself is not touched. A save anywhere in the
  // vault between prepare and confirm is enough to void the plan.
  ASSERT_TRUE(engine().save(std::nullopt, 0, engine_test::make_record("Other")));
  const auto fill_target = fill->target();
  EXPECT_ERROR(std::move(*fill).confirm(engine(), fill_target),
               "填充计划已失效或页面、条目、设备已改变；请重新选择，未释放凭据。");
  auto body = filler.result();
  // result() must fail, because the server closed the connection without writing a frame.
  ASSERT_FALSE(body) << *body;
  // The connection ended before a frame header.
  EXPECT_TRUE(body.error().starts_with(native_transport::header_stage)) << body.error();
}

}  // namespace
