// Outside clients' list, get and pick requests, items created for them, the
// grant's scope and the consent flow's pass-throughs, seen from the client:
// what reaches the service, and what the client opens with its own key.
#include <gtest/gtest.h>

#include <algorithm>

#include "oauth_test_support.hpp"
#include "vault_client/create_form.hpp"
#include "vault_client/generic_json.hpp"

namespace {

using nlohmann::json;

// The fixture adds a lookup of where a request first appears in the service's log, used to check
// the order of posts.
class OAuthRequestsTest : public OAuthTest {
 protected:
  // Where in the request log the service received this path first.
  std::ptrdiff_t logged_at(const std::string& method, const std::string& path) {
    // The log is copied once, so the search and the index arithmetic use the same snapshot.
    const auto log = service_.log();
    const auto at = std::find_if(log.begin(), log.end(), [&](const auto& r) {
      return r.method == method && r.path == path;
    });
    // Returns -1 when the path was never requested, and otherwise the index of its first entry.
    return at == log.end() ? -1 : at - log.begin();
  }
};

// Notes and a fixed updated_at are added so that the opened results can be compared as exact JSON
// strings.
account_session::AccountRecord record_at(std::string_view title) {
  auto r = login_record(title);
  r.notes = core::SecretText("the recovery codes are in the safe");
  r.updated_at = core::SecretText("2026-05-01T10:00:00.000Z");
  return r;
}

// This is the JSON that record_at's record is expected to have inside results, with the keys in
// alphabetical order.
std::string record_json(std::string_view title) {
  return R"({"notes":"the recovery codes are in the safe","password":"hunter2","title":")" +
         std::string(title) +
         R"(","updated_at":"2026-05-01T10:00:00.000Z","url":"https://example.com","username":"ada"})";
}

// Both states get the item as the result. Only a pending request also posts an approve decision,
// and that decision must be logged before the result.
TEST_F(OAuthRequestsTest, APendingGetIsApprovedBeforeItsResultOtherStatesOnlyGetTheResult) {
  const std::string id = add_item(record_at("Mail"));
  for (const char* state : {"pending", "approved"}) {
    SCOPED_TRACE(state);
    const auto req = request(
        {{"op", "get_item"}, {"state", state}, {"vault_id", s().vault_id()}, {"item_id", id}});
    // nullopt: a get names its item in the request, so no picked item is passed.
    ASSERT_TRUE(s().oauth_execute_with(req, std::nullopt));
    EXPECT_EQ(opened(req), R"({"item":{"id":")" + id + R"(","record":)" + record_json("Mail") +
                               R"(,"revision":1}})");
    const std::string base = "oauth/device/requests/" + id_of(req);
    if (std::string_view(state) == "pending") {
      // decision_of returns the body that was posted as the decision.
      EXPECT_EQ(service_.decision_of(id_of(req)), R"({"decision":"approve"})");
      EXPECT_LT(logged_at("POST", base + "/decision"), logged_at("POST", base + "/result"));
    } else {
      EXPECT_FALSE(service_.decision_of(id_of(req)));
    }
  }
}

// The list has four items: a login, a card, a login with an unknown kind and an item sealed with a
// stranger's key. The sealed one is left out, the unknown kind is summarised as "login", and the
// summaries carry metadata but no passwords.
TEST_F(OAuthRequestsTest, AListLeavesOutWhatDoesNotOpenAndCarriesNoSecrets) {
  const std::string login = add_item(record_at("Mail"));
  const std::string cards = add_item(card("Visa"));
  auto odd = record_at("Odd");
  // An unknown kind does not drop the item from the list; the expected summary gives it the kind
  // "login".
  odd.kind = core::SecretText("spaceship");
  const std::string spaceship = add_item(odd);
  const std::string hidden = core::new_identifier();
  const auto stranger = account::DerivedVaultKey::generate_random();
  service_.seed_items(
      s().vault_id(),
      {{hidden, 1,
        stranger.encrypt_item(s().vault_id(), hidden, 1, bytes_of(record::write(odd).view()))
            .value()}});
  // The sync pulls in the seeded item, so the session knows it exists but cannot open it.
  ASSERT_TRUE(s().sync());

  const auto req = request({{"op", "list_items"}, {"vault_id", s().vault_id()}});
  ASSERT_TRUE(s().oauth_execute_with(req, std::nullopt));
  // A card summary still carries url and username, as empty strings.
  std::map<std::string, std::string> summaries = {
      {login,
       R"({"id":")" + login +
           R"(","meta":{"kind":"login","title":"Mail","updated_at":"2026-05-01T10:00:00.000Z",)"
           R"("url":"https://example.com","username":"ada"}})"},
      {cards, R"({"id":")" + cards +
                  R"(","meta":{"kind":"credit_card","title":"Visa",)"
                  R"("updated_at":"2026-05-01T10:00:00.000Z","url":"","username":""}})"},
      {spaceship,
       R"({"id":")" + spaceship +
           R"(","meta":{"kind":"login","title":"Odd","updated_at":"2026-05-01T10:00:00.000Z",)"
           R"("url":"https://example.com","username":"ada"}})"}};
  std::string expected;
  // The std::map is iterated in ascending id order, so the result must list the items sorted by
  // id.
  for (const auto& [id, summary] : summaries) expected += (expected.empty() ? "" : ",") + summary;
  expected = R"({"items":[)" + expected + R"(],"v":2})";
  EXPECT_EQ(opened(req), expected);
  // The stored result is searched for the password, so no secret field leaks into the list.
  EXPECT_EQ(service_.result_of(id_of(req))->find("hunter2"), std::string::npos);
}

// Only entries whose mode is the integer 1 count. The mode 2 entry, the non-object, the string "1"
// and the float 1.0 are all dropped, and the remaining two keep their order.
TEST_F(OAuthRequestsTest, APickSearchesTheGrantsDeviceVaultsInOrder) {
  const std::string id = add_item(record_at("Mail"));
  // Only device-mode entries count; a vault this account cannot open is
  // passed over.
  const std::string grant = service_.add_grant(
      owner,
      R"([{"mode":1,"vault_id":"no-such-vault"},{"mode":2,"vault_id":"b"},"junk",)"
      R"({"mode":"1","vault_id":"c"},{"mode":1.0,"vault_id":"d"},{"mode":1,"vault_id":")" +
          s().vault_id() + R"("}])",
      client_key_.public_key_text());
  EXPECT_EQ(s().grant_vault_ids(grant).value(),
            (std::vector<std::string>{"no-such-vault", s().vault_id()}));

  // With an empty vault_id, the pick searches the grant's vaults in order and passes over
  // "no-such-vault".
  const auto req = request({{"op", "pick_item"}, {"grant_id", grant}, {"vault_id", ""}});
  // The second argument is the item the user picked for this request.
  ASSERT_TRUE(s().oauth_execute_with(req, id));
  EXPECT_EQ(opened(req), R"({"item":{"id":")" + id + R"(","record":)" + record_json("Mail") +
                             R"(,"revision":1}})");
  // The posted result also carries a plain picked_item summary with id, kind, title and url.
  const auto body = json::parse(service_.result_of(id_of(req)).value());
  EXPECT_EQ(
      body["picked_item"],
      (json{{"id", id}, {"kind", "login"}, {"title", "Mail"}, {"url", "https://example.com"}}));
  // A pick posts no decision, unlike a pending get.
  EXPECT_FALSE(service_.decision_of(id_of(req)));

  // An unknown picked id gives item_not_found, while a missing or empty one gives
  // picked_item_required. In all three cases nothing is posted.
  const auto nowhere = request({{"op", "pick_item"}, {"grant_id", grant}});
  EXPECT_ERROR(s().oauth_execute_with(nowhere, core::new_identifier()), "item_not_found");
  EXPECT_ERROR(s().oauth_execute_with(nowhere, std::nullopt), "picked_item_required");
  EXPECT_ERROR(s().oauth_execute_with(nowhere, ""), "picked_item_required");
  EXPECT_TRUE(untouched(nowhere));
}

TEST_F(OAuthRequestsTest, ARequestOutsideItsGrantTouchesNothing) {
  const std::string id = add_item(record_at("Mail"));
  const std::string device_two =
      service_.add_grant(owner, R"([{"mode":2,"vault_id":")" + s().vault_id() + R"("}])",
                         client_key_.public_key_text());
  const std::string revoked =
      service_.add_grant(owner, vaults_json({s().vault_id()}), client_key_.public_key_text());
  ASSERT_TRUE(s().client().oauth_revoke_grant(token(), revoked));

  struct Scope {
    const char* name;
    std::string grant;
    std::string vault;
  };
  // Each scope fails differently: the fixture's grant does not hold another-vault, the second
  // grant gives the vault only in mode 2, and the third grant is revoked.
  for (const Scope& scope : {Scope{"another vault", grant_, "another-vault"},
                             Scope{"not in device mode", device_two, s().vault_id()},
                             Scope{"revoked grant", revoked, s().vault_id()}}) {
    SCOPED_TRACE(scope.name);
    const json named = {{"grant_id", scope.grant},
                        {"vault_id", scope.vault},
                        {"item_id", id},
                        {"state", "pending"}};
    // Every operation is refused with vault_not_in_grant and posts nothing.
    for (const char* op : {"list_items", "get_item", "pick_item"}) {
      json fields = named;
      fields["op"] = op;
      const auto req = request(fields);
      EXPECT_ERROR(s().oauth_execute_with(req, id), "vault_not_in_grant") << op;
      EXPECT_TRUE(untouched(req)) << op;
    }
    json pick = named;
    pick["op"] = "pick_item";
    EXPECT_ERROR(s().oauth_pick_candidates(request(pick)), "vault_not_in_grant");

    // The patch is the placeholder "sealed" and is never opened, because the scope check refuses
    // the update first.
    const auto update = request({{"op", "update_item"},
                                 {"grant_id", scope.grant},
                                 {"vault_id", scope.vault},
                                 {"item_id", id},
                                 {"fields", {"title"}},
                                 {"patch_enc", "sealed"}});
    EXPECT_ERROR(s().oauth_update_review(update), "vault_not_in_grant");
    EXPECT_ERROR(s().oauth_update_save(update), "vault_not_in_grant");
    EXPECT_TRUE(untouched(update));
    // No review is left open by the refused update.
    EXPECT_FALSE(s().review());
  }
  // The item is still at revision 1, so none of the refused requests changed it.
  EXPECT_EQ(s().item(id)->revision, 1);
}

TEST_F(OAuthRequestsTest, ACreatedItemReachesTheClientOnlyWithinTheGrant) {
  // The form's title " Mail " is stored trimmed as "Mail".
  auto form =
      account_session::CreateCardForm::from_json(record::from_json({{"title", " Mail "},
                                                                    {"username", "ada"},
                                                                    {"password", "hunter2"},
                                                                    {"url", "https://example.com"},
                                                                    {"vault_id", s().vault_id()},
                                                                    {"kind", "login"}}));

  const auto inside = request({{"op", "create_item"}});
  auto made = s().oauth_create_save(inside, form);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->in_scope);
  const auto stored = s().item(made->item_id);
  ASSERT_TRUE(stored && stored->record);
  EXPECT_EQ(stored->revision, 1);
  EXPECT_EQ(stored->record->title.view(), "Mail");
  // updated_at is set when the item is created, so the expected result takes it from the stored
  // record.
  const std::string stamp(stored->record->updated_at.view());
  EXPECT_EQ(opened(inside),
            R"({"item":{"id":")" + made->item_id +
                R"(","record":{"notes":"","password":"hunter2","title":"Mail",)"
                R"("updated_at":")" +
                stamp + R"(","url":"https://example.com","username":"ada"},"revision":1}})");
  // Besides the sealed item, the posted result carries a plain created_item summary with id, kind,
  // title and url.
  EXPECT_EQ(json::parse(service_.result_of(id_of(inside)).value())["created_item"],
            (json{{"id", made->item_id},
                  {"kind", "login"},
                  {"title", "Mail"},
                  {"url", "https://example.com"}}));

  // Created all the same when the vault lies outside the grant; the client
  // learns only where it went.
  const std::string elsewhere =
      service_.add_grant(owner, vaults_json({"another-vault"}), client_key_.public_key_text());
  // The fixture's personal vault is outside this grant, so the item is saved but flagged as out of
  // scope.
  const auto outside = request({{"op", "create_item"}, {"grant_id", elsewhere}});
  made = s().oauth_create_save(outside, form);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->in_scope);
  EXPECT_TRUE(s().item(made->item_id));
  // The result only says that the item was saved out of scope and in which vault; it carries no
  // item data.
  EXPECT_EQ(service_.result_of(id_of(outside)),
            R"({"saved_out_of_scope":true,"vault_id":")" + s().vault_id() + R"("})");

  // A form the kind refuses creates nothing.
  const std::size_t before = s().items().size();
  const auto refused = request({{"op", "create_item"}});
  // A form with only a vault id fails with card_incomplete, and a get_item request given to create
  // fails with request_incomplete. Neither adds an item or posts a result.
  EXPECT_ERROR(
      s().oauth_create_save(refused, account_session::CreateCardForm::from_json(
                                         record::from_json({{"vault_id", s().vault_id()}}))),
      "card_incomplete");
  EXPECT_ERROR(s().oauth_create_save(request({{"op", "get_item"}}), form), "request_incomplete");
  EXPECT_EQ(s().items().size(), before);
  EXPECT_TRUE(untouched(refused));
}

TEST_F(OAuthRequestsTest, ResultsAreSealedToTheRequestsOwnKeyElseTheGrants) {
  const std::string id = add_item(record_at("Mail"));
  const auto other_key = account::sharing::IdentityKeypair::generate();
  // The request carries its own seal key, so the result is sealed to other_key. The grant's key
  // (client_key_) cannot open it.
  const auto own = request({{"op", "get_item"},
                            {"vault_id", s().vault_id()},
                            {"item_id", id},
                            {"seal_public_key", other_key.public_key_text()}});
  ASSERT_TRUE(s().oauth_execute_with(own, std::nullopt));
  EXPECT_EQ(opened(own), "<no result>") << "opened with the grant's key";
  EXPECT_NE(opened(own, &other_key), "<no result>");

  // With neither the grant nor the request holding a seal key, the request fails with
  // client_seal_key_missing and posts nothing.
  const std::string keyless =
      service_.add_grant(owner, vaults_json({s().vault_id()}), std::nullopt);
  const auto none =
      request({{"op", "list_items"}, {"grant_id", keyless}, {"vault_id", s().vault_id()}});
  EXPECT_ERROR(s().oauth_execute_with(none, std::nullopt), "client_seal_key_missing");
  EXPECT_TRUE(untouched(none));
}

TEST_F(OAuthRequestsTest, IncompleteOrUnknownRequestsPostNothing) {
  const std::string personal = s().vault_id();
  struct Case {
    json fields;
    const char* error;
  };
  // The first three cases are request_incomplete: an empty request_id, a grant_id that is not a
  // string, and a request with no vault. Then come a get with no item_id, an op that is not
  // supported and an item id that is not found.
  const Case cases[] = {
      {{{"request_id", ""}, {"op", "list_items"}, {"vault_id", personal}}, "request_incomplete"},
      {{{"grant_id", 7}, {"op", "list_items"}, {"vault_id", personal}}, "request_incomplete"},
      {{{"op", "list_items"}, {"state", "pending"}}, "request_incomplete"},
      {{{"op", "get_item"}, {"vault_id", personal}}, "item_id_required"},
      {{{"op", "delete_item"}, {"vault_id", personal}}, "invalid_op"},
      {{{"op", "get_item"}, {"vault_id", personal}, {"item_id", "missing"}}, "item_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    const auto req = request(c.fields);
    EXPECT_ERROR(s().oauth_execute_with(req, std::nullopt), c.error);
    EXPECT_TRUE(untouched(req));
  }
}

// Candidates come from the vaults of the grant, and the one that cannot be opened is skipped.
// Forum, whose URL shares example.org with the hint, ranks ahead of Mail.
TEST_F(OAuthRequestsTest, PickCandidatesComeFromTheGrantsVaultsRanked) {
  const std::string mail = add_item(record_at("Mail"));
  auto other = record_at("Forum");
  other.url = core::SecretText("https://forum.example.org");
  const std::string forum = add_item(other);
  const std::string grant = service_.add_grant(
      owner, vaults_json({"no-such-vault", s().vault_id()}), client_key_.public_key_text());

  const auto req = request({{"op", "pick_item"},
                            {"grant_id", grant},
                            {"hint", {{"url", "https://login.example.org/"}}}});
  auto ranked = s().oauth_pick_candidates(req);
  ASSERT_TRUE(ranked) << ranked.error();
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ(client::text_member((*ranked)[0], "id"), forum);
  EXPECT_EQ(client::text_member((*ranked)[1], "id"), mail);
  EXPECT_EQ(client::text_member((*ranked)[0], "vault_id"), s().vault_id());
  // Candidates are summaries and never contain the password.
  EXPECT_FALSE(client::write_generic((*ranked)[0]).view().contains("hunter2"));
  // Ranking candidates posts nothing to the service.
  EXPECT_TRUE(untouched(req));

  // An empty grant id fails with request_incomplete, while an unknown one fails with
  // grant_not_found.
  EXPECT_ERROR(s().oauth_pick_candidates(request({{"op", "pick_item"}, {"grant_id", ""}})),
               "request_incomplete");
  EXPECT_ERROR(s().oauth_pick_candidates(request({{"op", "pick_item"}, {"grant_id", "unknown"}})),
               "grant_not_found");
}

TEST_F(OAuthRequestsTest, AConflictedItemIsInvisibleToClients) {
  const std::string id = add_item(record_at("v1"));
  // A second session on the same account pushes "theirs", so the first session's own edit
  // conflicts at its next sync.
  auto other = sign_in(owner, made_->secret_key);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->sync());
  ASSERT_TRUE(other->update_item_pending(id, record_at("theirs")));
  ASSERT_TRUE(other->sync());
  ASSERT_TRUE(s().update_item_pending(id, record_at("mine")));
  ASSERT_TRUE(s().sync());
  ASSERT_TRUE(s().engine().conflict(id));

  const auto list = request({{"op", "list_items"}, {"vault_id", s().vault_id()}});
  ASSERT_TRUE(s().oauth_execute_with(list, std::nullopt));
  // The list result is empty because the conflicted item is the only item.
  EXPECT_EQ(opened(list), R"({"items":[],"v":2})");
  const auto get = request({{"op", "get_item"}, {"vault_id", s().vault_id()}, {"item_id", id}});
  EXPECT_ERROR(s().oauth_execute_with(get, std::nullopt), "item_not_found");
  const auto pick = request({{"op", "pick_item"}, {"vault_id", s().vault_id()}});
  EXPECT_ERROR(s().oauth_execute_with(pick, id), "item_not_found");
  EXPECT_ERROR(s().oauth_update_review(
                   update_request(s().vault_id(), id, {"title"}, R"({"patch":{"title":"x"}})")),
               "item_not_found");
  // Pick candidates leave out the conflicted item too.
  EXPECT_TRUE(s().oauth_pick_candidates(pick).value().empty());
}

TEST_F(OAuthRequestsTest, OneRequestIsTheInnerObjectOfTheReplyWhenThereIsOne) {
  const auto req = request({{"op", "list_items"}, {"vault_id", s().vault_id()}});
  const std::string path = "oauth/device/requests/" + id_of(req);
  auto fetched = s().oauth_request(id_of(req));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(client::text_member(*fetched, "op"), "list_items");

  // Each body is returned unchanged: a "request" member that is not an object, a reply that is not
  // an object, and an object without a "request" member.
  for (const char* body : {R"({"request":"text"})", R"([1,2])", R"({"other":{}})"}) {
    service_.script("GET", path, replaced_by(200, body));
    auto reply = s().oauth_request(id_of(req));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(client::write_generic(*reply).view(), body);
    service_.clear_faults();
  }
  EXPECT_ERROR(s().oauth_request("no-such-request"), "request_not_found");
  // The id fills one path segment, whatever it holds.
  EXPECT_ERROR(s().oauth_request("a/../b"), "request_not_found");
  // The id is percent-encoded as a single path segment, so "/" becomes %2F and cannot reach
  // another path.
  EXPECT_EQ(last_request().path, "oauth/device/requests/a%2F..%2Fb");
}

TEST_F(OAuthRequestsTest, TheConsentFlowPassesThroughAndDecisionsPostAsGiven) {
  const auto registered = s().oauth_register_client(record::from_json(
      {{"client_type", "public"}, {"name", "Notes app"}, {"redirect_uris", {"app://done"}}}));
  ASSERT_TRUE(registered) << registered.error();
  const std::string client_id(client::text_member(*registered, "client_id"));
  const auto approval = account::sharing::IdentityKeypair::generate();
  const auto authorized = s().oauth_authorize(
      record::from_json({{"approval_key_public", approval.public_key_text()},
                         {"client_id", client_id},
                         {"code_challenge", "challenge"},
                         {"policy", "ask"},
                         {"redirect_uri", "app://done"},
                         {"seal_public_key", client_key_.public_key_text()},
                         {"selections", {{{"mode", 1}, {"vault_id", s().vault_id()}}}},
                         {"state", "xyz"}}));
  ASSERT_TRUE(authorized) << authorized.error();
  EXPECT_EQ(client::text_member(*authorized, "state"), "xyz");
  // There are two grants: the one the fixture made and the one this authorization created.
  EXPECT_EQ(service_.grants().size(), 2u);

  const auto req = request({{"op", "list_items"}, {"state", "pending"}});
  // The decision is posted exactly as given. A second decision fails because the request is no
  // longer pending.
  ASSERT_TRUE(s().oauth_decide(id_of(req), "deny"));
  EXPECT_EQ(service_.decision_of(id_of(req)), R"({"decision":"deny"})");
  EXPECT_ERROR(s().oauth_decide(id_of(req), "approve"), "request_not_pending");
}

TEST_F(OAuthRequestsTest, AClosedSessionReachesNothing) {
  const auto req = request({{"op", "list_items"}, {"vault_id", s().vault_id()}});
  ASSERT_TRUE(s().logout());
  // After logout every entry point fails with session_closed.
  EXPECT_ERROR(s().oauth_execute_with(req, std::nullopt), "session_closed");
  EXPECT_ERROR(s().oauth_request(id_of(req)), "session_closed");
  EXPECT_ERROR(s().oauth_pick_candidates(req), "session_closed");
  EXPECT_ERROR(s().client_seal_key(request({{"op", "list_items"}})), "session_closed");
}

}  // namespace
