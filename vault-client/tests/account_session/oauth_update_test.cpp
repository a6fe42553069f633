// Outside clients' update requests: the sealed patch and which fields it may
// change, the review, and saving it only onto the item as reviewed; a save
// that cannot be made leaves the vault and the user's own edits as they were.
#include <gtest/gtest.h>

#include "oauth_test_support.hpp"

namespace {

using nlohmann::json;

// The fixture adds a reader for a personal item's title and the decision text the service holds
// for a refused save.
class OAuthUpdateTest : public OAuthTest {
 protected:
  std::string title_of(std::string_view id) {
    auto item = s().item(id);
    return item && item->record ? std::string(item->record->title.view()) : "<none>";
  }
  static constexpr const char* deny_conflict = R"({"decision":"deny","reason":"conflict"})";
};

// Builds a patch of count string members named from f100 upward. For example, members(2) gives
// {"patch":{"f100":"x","f101":"x"}}. 64 members is the largest that is accepted, and 65 is
// refused.
std::string members(int count) {
  json patch = json::object();
  for (int i = 0; i < count; ++i) patch["f" + std::to_string(100 + i)] = "x";
  return json{{"patch", patch}}.dump();
}

TEST(ReadPatch, TakesOneToSixtyFourStringMembers) {
  const auto read = [](const std::string& text) {
    return account_session::read_patch(bytes_of(text));
  };
  // Members outside "patch" are ignored, and an empty string is a valid value.
  auto patch = read(R"({"patch":{"title":"","cvv":"999"},"note":"ignored"})");
  ASSERT_TRUE(patch);
  ASSERT_EQ(patch->size(), 2u);
  // "cvv" comes out first although it was written second, so the patch is kept ordered by field
  // name.
  EXPECT_EQ(patch->begin()->first, "cvv");
  EXPECT_EQ(patch->at("title").view(), "");
  EXPECT_TRUE(read(members(64)));

  // In order, these are refused: too many members, none, a non-string value, a duplicated name, a
  // patch that is not an object, no patch, a top-level array, non-JSON text, and trailing text.
  for (const std::string& bad :
       {members(65), std::string(R"({"patch":{}})"), std::string(R"({"patch":{"title":1}})"),
        std::string(R"({"patch":{"title":"a","title":"b"}})"), std::string(R"({"patch":"title"})"),
        std::string(R"({"title":"a"})"), std::string(R"([{"patch":{"title":"a"}}])"),
        std::string("not json"), std::string(R"({"patch":{"title":"a"}} trailing)")}) {
    EXPECT_ERROR(read(bad), "patch_invalid") << bad;
  }
}

TEST_F(OAuthUpdateTest, FieldsMustBelongToTheItemsKindAndBeListed) {
  const std::string visa = add_item(card("Visa"));
  const std::string mail = add_item(login_record("Mail"));
  struct Case {
    const std::string* item;
    std::vector<std::string> fields;
    std::string patch;
    const char* error;  // none: allowed
  };
  // These cases test that cvv is allowed on a card but not on a login, that listing "kind" is
  // refused even when the patch leaves it alone, that a patch member that is not listed is
  // refused, that a patch may change fewer fields than listed, and that 65 members is invalid.
  const Case cases[] = {
      {&visa, {"cvv"}, R"({"patch":{"cvv":"999"}})", nullptr},
      {&mail, {"cvv"}, R"({"patch":{"cvv":"999"}})", "patch_field_not_allowed"},
      {&visa, {"cvv", "kind"}, R"({"patch":{"cvv":"999"}})", "patch_field_not_allowed"},
      {&mail, {"title"}, R"({"patch":{"title":"a","username":"b"}})", "patch_field_not_allowed"},
      {&mail, {"title", "username"}, R"({"patch":{"username":"b"}})", nullptr},
      {&mail, {"title"}, members(65), "patch_invalid"},
  };
  // This holds the review expected to be remembered: the last case that succeeds, on its item at
  // revision 1.
  std::optional<account_session::OAuthReview> last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    const auto req = update_request(s().vault_id(), *c.item, c.fields, c.patch);
    auto review = s().oauth_update_review(req);
    if (c.error == nullptr) {
      EXPECT_TRUE(review) << review.error();
      last = account_session::OAuthReview{id_of(req), *c.item, 1};
    } else {
      EXPECT_ERROR(review, c.error);
    }
  }

  // A patch sealed for another request does not open for this one.
  const auto sealed_elsewhere =
      service_.seal_patch(owner, grant_, "another-request", R"({"patch":{"title":"x"}})");
  const auto req = request({{"op", "update_item"},
                            {"vault_id", s().vault_id()},
                            {"item_id", mail},
                            {"fields", {"title"}},
                            {"patch_enc", sealed_elsewhere}});
  EXPECT_ERROR(s().oauth_update_review(req), "patch_invalid");
  // Fields that are not strings, a missing patch_enc, and an op other than update_item are each
  // reported as request_incomplete.
  for (const json& incomplete : {json{{"op", "update_item"},
                                      {"vault_id", s().vault_id()},
                                      {"item_id", mail},
                                      {"fields", {1, 2}},
                                      {"patch_enc", sealed_elsewhere}},
                                 json{{"op", "update_item"},
                                      {"vault_id", s().vault_id()},
                                      {"item_id", mail},
                                      {"fields", {"title"}}},
                                 json{{"op", "get_item"},
                                      {"vault_id", s().vault_id()},
                                      {"item_id", mail},
                                      {"fields", {"title"}},
                                      {"patch_enc", sealed_elsewhere}}}) {
    EXPECT_ERROR(s().oauth_update_review(request(incomplete)), "request_incomplete");
  }
  EXPECT_EQ(s().review(), last) << "only a review that succeeds is remembered";
}

TEST_F(OAuthUpdateTest, AReviewShowsTheItemAndTheChangeThenTheSaveAppliesIt) {
  const std::string id = add_item(card("Visa"));
  // The patch empties title and cvv and replaces holder, all of which are listed fields.
  const auto req = update_request(s().vault_id(), id, {"title", "cvv", "holder"},
                                  R"({"patch":{"title":"","cvv":"","holder":"Grace"}})");
  auto review = s().oauth_update_review(req);
  ASSERT_TRUE(review) << review.error();
  // The review shows the fields in the request's order, the item as stored at revision 1, and the
  // patch with its members sorted by name.
  EXPECT_EQ(json::parse(client::write_generic(*review).view()),
            json::parse(R"({"fields":["title","cvv","holder"],
              "item":{"id":")" +
                        id + R"(","revision":1,"vault_id":")" + s().vault_id() + R"(",
                "record":{"title":"Visa","username":"","password":"","url":"","notes":"pin 1234",
                  "kind":"credit_card","extra":{"card_number":"4111 1111 1111 1111","cvv":"123",
                  "holder":"Ada"},"updated_at":"2026-05-01T10:00:00.000Z"}},
              "patch":{"cvv":"","holder":"Grace","title":""}})"));
  EXPECT_EQ(s().review(), (account_session::OAuthReview{id_of(req), id, 1}));

  auto saved = s().oauth_update_save(req);
  ASSERT_TRUE(saved) << saved.error();
  // The session returns the same text it posted as the request's result.
  const std::string updated = R"({"updated_item":{"id":")" + id + R"(","revision":2}})";
  EXPECT_EQ(client::write_generic(*saved).view(), updated);
  EXPECT_EQ(service_.result_of(id_of(req)), updated);
  // After a successful save, no review is remembered.
  EXPECT_FALSE(s().review());

  // What another device now reads: an empty title kept, an emptied extra
  // field gone, the rest as it was.
  auto other = sign_in(owner, made_->secret_key);
  ASSERT_TRUE(other && other->sync());
  const auto item = other->item(id);
  ASSERT_TRUE(item && item->record);
  EXPECT_EQ(item->revision, 2);
  EXPECT_EQ(item->record->title.view(), "");
  EXPECT_EQ(item->record->notes.view(), "pin 1234");
  // The card had three extra fields; the emptied cvv is removed, leaving two, while the emptied
  // title stays as "".
  EXPECT_EQ(item->record->extra.size(), 2u);
  EXPECT_EQ(item->record->extra.at("holder").view(), "Grace");
  EXPECT_EQ(item->record->extra.at("card_number").view(), "4111 1111 1111 1111");
  EXPECT_NE(item->record->updated_at.view(), "2026-05-01T10:00:00.000Z");
}

TEST_F(OAuthUpdateTest, AnItemChangedSinceItsReviewIsAConflictAndTheRequestRefused) {
  // The change is seen before the save, or only by the save's own sync.
  for (const bool seen_before : {true, false}) {
    SCOPED_TRACE(seen_before ? "seen before the save" : "seen by the save");
    const std::string id = add_item(login_record("v1"));
    const auto req =
        update_request(s().vault_id(), id, {"title"}, R"({"patch":{"title":"client"}})");
    ASSERT_TRUE(s().oauth_update_review(req));
    auto other = sign_in(owner, made_->secret_key);
    ASSERT_TRUE(other && other->sync());
    // The other device pushes "theirs", moving the item past revision 1, the revision that was
    // reviewed.
    ASSERT_TRUE(other->update_item_pending(id, login_record("theirs")));
    ASSERT_TRUE(other->sync());
    if (seen_before) {
      ASSERT_TRUE(s().sync());
    }

    EXPECT_ERROR(s().oauth_update_save(req), "conflict");
    EXPECT_EQ(service_.decision_of(id_of(req)), deny_conflict);
    EXPECT_FALSE(service_.result_of(id_of(req)));
    EXPECT_FALSE(s().review());
    EXPECT_EQ(title_of(id), "theirs");
    // A refused save clears the review, posts no result, and leaves no local edit staged.
    EXPECT_FALSE(s().engine().pending(id));
  }
}

TEST_F(OAuthUpdateTest, ASaveThatCannotSyncStagesNothing) {
  struct Offline {
    const char* method;
    const char* path;
  };
  // Each pass fails one step of the save's sync, either pulling changes or pushing, with a 503
  // response.
  for (const Offline& fault : {Offline{"GET", "sync/changes"}, Offline{"POST", "sync/push"}}) {
    SCOPED_TRACE(fault.path);
    const std::string id = add_item(login_record("v1"));
    const auto req =
        update_request(s().vault_id(), id, {"title"}, R"({"patch":{"title":"client"}})");
    ASSERT_TRUE(s().oauth_update_review(req));
    service_.script(fault.method, fault.path, instead(503, R"({"error":"unavailable"})"));
    EXPECT_ERROR(s().oauth_update_save(req), "unavailable");
    // Faults are cleared so that the checks below and the next pass sync normally.
    service_.clear_faults();

    EXPECT_FALSE(s().engine().pending(id));
    EXPECT_TRUE(untouched(req));
    EXPECT_TRUE(s().review()) << "a failure other than a conflict keeps the review";
    ASSERT_TRUE(s().sync());
    EXPECT_EQ(title_of(id), "v1") << "a later sync pushes nothing of it";
    // The local item count matches the double's, so the failed save left no extra or missing item.
    EXPECT_EQ(service_.items(s().vault_id()).size(), s().items().size());
  }
}

TEST_F(OAuthUpdateTest, AUsersPendingEditSurvivesARefusedUpdate) {
  const std::string id = add_item(login_record("v1"));
  // The other device's pushed edit and the user's unpushed "mine" now diverge from revision 1.
  auto other = sign_in(owner, made_->secret_key);
  ASSERT_TRUE(other && other->sync());
  ASSERT_TRUE(other->update_item_pending(id, login_record("theirs")));
  ASSERT_TRUE(other->sync());
  // The user's own edit, not pushed yet.
  ASSERT_TRUE(s().update_item_pending(id, login_record("mine")));

  // The save is tried without a review and is refused. The user's edit is kept as one conflict,
  // local "mine" against server "theirs".
  const auto req = update_request(s().vault_id(), id, {"title"}, R"({"patch":{"title":"client"}})");
  EXPECT_ERROR(s().oauth_update_save(req), "conflict");
  EXPECT_EQ(service_.decision_of(id_of(req)), deny_conflict);
  const auto views = account_session::conflict_views(s().personal());
  ASSERT_EQ(views.size(), 1u);
  ASSERT_TRUE(views[0].local.record);
  EXPECT_EQ(views[0].local.record->title.view(), "mine");
  ASSERT_TRUE(views[0].server.record);
  EXPECT_EQ(views[0].server.record->title.view(), "theirs");
}

TEST_F(OAuthUpdateTest, AnUpdateOnTopOfTheUsersPendingEditKeepsIt) {
  const std::string id = add_item(login_record("v1"));
  auto edited = login_record("mine");
  edited.username = core::SecretText("grace");
  // The user's edit changes both title and username and is still pending when the request arrives.
  ASSERT_TRUE(s().update_item_pending(id, edited));
  const auto req = update_request(s().vault_id(), id, {"title"}, R"({"patch":{"title":"client"}})");
  ASSERT_TRUE(s().oauth_update_review(req));
  auto saved = s().oauth_update_save(req);
  ASSERT_TRUE(saved) << saved.error();
  // Revision 3 is reached from revision 1 through the user's edit and then the client's patch. The
  // title is the client's, the username stays the user's, and nothing is left pending.
  EXPECT_EQ(json::parse(service_.result_of(id_of(req)).value())["updated_item"]["revision"], 3);
  const auto item = s().item(id);
  ASSERT_TRUE(item && item->record);
  EXPECT_EQ(item->record->title.view(), "client");
  EXPECT_EQ(item->record->username.view(), "grace");
  EXPECT_FALSE(item->pending);
}

}  // namespace
