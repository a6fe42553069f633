// Outside clients' device requests answered from the page, with the client's
// side played through the double: a grant by consent, requests stored as the
// client makes them, and the sealed results opened with the client's key.
#include <gmock/gmock.h>

#include <chrono>

#include "oauth_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The closed-session sentence that every command returns once the session has ended.
constexpr std::string_view closed = "账号会话已关闭，请重新登录。";

// Before each test, adds a grant given by consent and one login item "Mail" in the personal vault,
// created directly through the session.
class OAuthRequests : public desktop_test::OAuthCommands {
 protected:
  void SetUp() override {
    OAuthCommands::SetUp();
    grant = grant_by_consent();
    ASSERT_FALSE(grant.empty());
    item = with_state([](desktop::AccountState& state) {
      return state.session->create_item(login_record("Mail")).value();
    });
  }

  std::string grant;
  std::string item;
};

TEST_F(OAuthRequests, AnApprovedGetRequestPostsTheItemSealedToTheClient) {
  const json request = device_request(grant, {{"op", "get_item"},
                                              {"vault_id", personal_vault()},
                                              {"item_id", item},
                                              {"client_name", "Reader"}});
  const std::string id = request["request_id"];
  // The list and the request come as the service sent them.
  const auto listed = ok("account_oauth_requests");
  ASSERT_EQ(listed["requests"].size(), 1U) << listed.dump();
  EXPECT_EQ(listed["requests"][0], request);
  const auto fetched = ok("account_oauth_request", args({{"requestId", id}}));
  EXPECT_EQ(fetched, request);

  clock.advance(5s);
  // Decide takes the whole fetched request object, not just its id. An approval posts the decision
  // and a result sealed to the client, and the activity moves to the current uptime.
  EXPECT_EQ(raw("account_oauth_decide", args({{"request", fetched}, {"decision", "approve"}})),
            "null");
  EXPECT_EQ(activity(), clock.uptime_now());
  EXPECT_EQ(service.decision_of(id), R"({"decision":"approve"})");
  // The result opens with the client's private key and carries the item's full record, password
  // included.
  const auto result = opened_result(request);
  EXPECT_EQ(result["item"]["id"], item) << result.dump();
  EXPECT_EQ(result["item"]["record"]["title"], "Mail");
  EXPECT_EQ(result["item"]["record"]["password"], "hunter2");

  // Done already: the service refuses, and the activity stays.
  clock.advance(5s);
  const auto before = activity();
  // The request is no longer pending, so the service's own code comes back and the activity stays.
  EXPECT_ERROR(call("account_oauth_decide", args({{"request", fetched}, {"decision", "approve"}})),
               "request_not_pending");
  EXPECT_EQ(activity(), before);
}

TEST_F(OAuthRequests, DenyPostsTheDecisionWithoutAReason) {
  const json request =
      device_request(grant, {{"op", "list_items"}, {"vault_id", personal_vault()}});
  EXPECT_EQ(raw("account_oauth_decide", args({{"request", request}, {"decision", "deny"}})),
            "null");
  EXPECT_EQ(service.decision_of(request["request_id"].get<std::string>()),
            R"({"decision":"deny"})");
  // A denial posts only the decision and no sealed result.
  EXPECT_FALSE(service.result_of(request["request_id"].get<std::string>()));
}

TEST_F(OAuthRequests, DecideChecksTheSessionThenTheRequestIdThenTheDecision) {
  const json request =
      device_request(grant, {{"op", "list_items"}, {"vault_id", personal_vault()}});
  struct Row {
    json request;
    std::string decision;
    std::string_view refusal;
  };
  // The first five rows hold a missing, non-string, null or empty request_id, or a request that is
  // not an object. Even the "bogus" decision gets the incomplete-request sentence, so the id is
  // checked first. The last three rows show the decision must match exactly: case, empty text and
  // a trailing space are all refused.
  const Row rows[] = {
      {json::object(), "bogus", "请求不完整。"},
      {json::array({request}), "deny", "请求不完整。"},
      {{{"request_id", 5}}, "deny", "请求不完整。"},
      {{{"request_id", nullptr}}, "deny", "请求不完整。"},
      {{{"request_id", ""}}, "approve", "请求不完整。"},
      {request, "Approve", "决定不正确。"},
      {request, "", "决定不正确。"},
      {request, "deny ", "决定不正确。"},
  };
  // The log size is taken before the checks; an equal size at the end shows no row reached the
  // service.
  const auto requests = service.log().size();
  for (const Row& row : rows) {
    EXPECT_ERROR(
        call("account_oauth_decide", args({{"request", row.request}, {"decision", row.decision}})),
        std::string(row.refusal))
        << row.request.dump() << " " << row.decision;
  }
  // After locking, every row, including those with a bad id, gets the closed sentence, so the
  // session is checked before anything else.
  ok("account_lock");
  for (const Row& row : rows) {
    EXPECT_ERROR(
        call("account_oauth_decide", args({{"request", row.request}, {"decision", row.decision}})),
        std::string(closed));
  }
  EXPECT_EQ(service.log().size(), requests) << "no check sends anything";
}

TEST_F(OAuthRequests, APickIsRankedThenCarriedOutWithThePickedItem) {
  const json request = device_request(
      grant, {{"op", "pick_item"}, {"vault_id", ""}, {"hint", {{"url", "https://example.com"}}}});
  // The request names no vault, and the only candidate is the fixture's item; the reply holds
  // nothing but "candidates".
  const auto candidates = ok("account_oauth_pick_candidates", args({{"request", request}}));
  ASSERT_EQ(candidates.size(), 1U) << candidates.dump();
  ASSERT_EQ(candidates["candidates"].size(), 1U) << candidates.dump();
  EXPECT_EQ(candidates["candidates"][0]["id"], item);

  EXPECT_ERROR(
      call("account_oauth_execute_pick", args({{"request", request}, {"pickedItemId", ""}})),
      "请先选择一条条目。");
  clock.advance(5s);
  EXPECT_EQ(raw("account_oauth_execute_pick", args({{"request", request}, {"pickedItemId", item}})),
            "null");
  EXPECT_EQ(activity(), clock.uptime_now());
  EXPECT_EQ(opened_result(request)["item"]["id"], item);

  // The empty pick is refused before the session is looked at.
  ok("account_lock");
  EXPECT_ERROR(
      call("account_oauth_execute_pick", args({{"request", request}, {"pickedItemId", ""}})),
      "请先选择一条条目。");
  EXPECT_ERROR(
      call("account_oauth_execute_pick", args({{"request", request}, {"pickedItemId", item}})),
      std::string(closed));
}

TEST_F(OAuthRequests, CreatedItemsAreNotJournalledButSavedUpdatesAre) {
  const json create = device_request(grant, {{"op", "create_item"}});
  // The journal is removed so that its absence after the creation shows create_save wrote none.
  std::filesystem::remove(journal());
  const json form = {{"title", "New"},
                     {"username", "ada"},
                     {"password", "pw"},
                     {"url", ""},
                     {"notes", ""},
                     {"kind", "login"},
                     {"vault_id", personal_vault()},
                     {"extra", json::object()}};
  // The form carries an extra member and empty URL and notes; the reply has just two members,
  // item_id and in_scope.
  const auto created = ok("account_oauth_create_save", args({{"request", create}, {"form", form}}));
  ASSERT_TRUE(created["item_id"].is_string()) << created.dump();
  EXPECT_EQ(created["in_scope"], true);
  EXPECT_EQ(created.size(), 2U);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_EQ(opened_result(create)["item"]["record"]["title"], "New");

  const std::string request_id = core::new_identifier();
  // The request id is chosen first because the patch is sealed against the grant and this id
  // together.
  const json update = device_request(
      grant, {{"request_id", request_id},
              {"op", "update_item"},
              {"vault_id", personal_vault()},
              {"item_id", item},
              {"fields", {"title"}},
              {"patch_enc", service.seal_patch(desktop_test::kEmail, grant, request_id,
                                               R"({"patch":{"title":"Renamed"}})")}});
  // The review opens the sealed patch and returns it without changing anything, so no journal
  // appears.
  const auto review = ok("account_oauth_update_review", args({{"request", update}}));
  EXPECT_EQ(review["patch"], json({{"title", "Renamed"}})) << review.dump();
  EXPECT_FALSE(std::filesystem::exists(journal())) << "a review changes nothing";
  const auto saved = ok("account_oauth_update_save", args({{"request", update}}));
  EXPECT_EQ(saved["updated_item"]["id"], item) << saved.dump();
  EXPECT_TRUE(std::filesystem::exists(journal()));
}

TEST_F(OAuthRequests, ListingAfterIdlenessEndsTheSessionWhileCardsStillAnswer) {
  const json request = device_request(grant, {{"op", "pick_item"}, {"vault_id", ""}});
  idle_for(300s);
  // With the session idle for 300 s, ranking pick candidates still answers and leaves the activity
  // alone; only the request list then ends the session.
  const auto before = activity();
  EXPECT_EQ(ok("account_oauth_pick_candidates", args({{"request", request}}))["candidates"].size(),
            1U);
  EXPECT_EQ(activity(), before);
  EXPECT_ERROR(call("account_oauth_requests"), std::string(closed));
  EXPECT_FALSE(signed_in());
  // After the list ended the session, fetching a single request is refused with the closed
  // sentence too.
  EXPECT_ERROR(call("account_oauth_request", args({{"requestId", "r"}})), std::string(closed));
}

}  // namespace
