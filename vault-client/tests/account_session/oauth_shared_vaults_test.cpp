// Outside clients' requests that reach shared vaults: a pick over the grant's
// vaults in order, an item created in a shared vault, and an update reviewed
// and saved in one while a member changes it too.
#include <gtest/gtest.h>

#include "oauth_test_support.hpp"
#include "vault_client/create_form.hpp"

namespace {

using nlohmann::json;

// The fixture adds a shared vault named "Family" on top of the owner's personal vault, so each
// test has two vaults of its own to put in a grant.
class OAuthSharedTest : public OAuthTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first, because it registers the owner whose session creates the
    // shared vault.
    OAuthTest::SetUp();
    auto family = s().create_shared_vault("Family");
    ASSERT_TRUE(family) << family.error();
    family_.emplace(std::move(*family));
  }

  // The same item id in a vault, sealed with that vault's key.
  void seed(std::string_view vault_id, const account::DerivedVaultKey& key, const std::string& id,
            std::string_view title) {
    // The item is put on the double at revision 1, sealed for this vault id, item id and revision,
    // so the session sees it only after a sync.
    const auto plain = record::write(login_record(title));
    service_.seed_items(
        vault_id, {{id, 1, key.encrypt_item(vault_id, id, 1, bytes_of(plain.view())).value()}});
  }

  std::string opened_title(const record::Value& request) {
    const auto payload = json::parse(opened(request), nullptr, false);
    return payload.is_discarded() ? "<none>"
                                  : payload["item"]["record"]["title"].get<std::string>();
  }

  std::optional<account_session::SharedVault> family_;
};

// The stranger's vault comes first in both grants, but this session cannot open it, so the pick
// passes over it to the next granted vault that holds the item.
TEST_F(OAuthSharedTest, APickTakesTheFirstGrantedVaultHoldingTheItem) {
  // A vault of another account: listed in the grant, but this one cannot open it.
  auto stranger = registered("stranger@example.com");
  auto theirs = stranger.session.create_shared_vault("Theirs");
  ASSERT_TRUE(theirs) << theirs.error();
  const std::string id = core::new_identifier();
  // The same item id is seeded in all three vaults with a different title in each, so the title
  // that is opened shows which vault the pick chose.
  seed(theirs->vault_id, theirs->key, id, "stranger's");
  seed(family_->vault_id, family_->key, id, "family");
  const auto personal_key =
      account::DerivedVaultKey::from_bytes(s().secrets()->vault_key()).value();
  seed(s().vault_id(), personal_key, id, "personal");
  ASSERT_TRUE(s().sync());

  struct Order {
    std::vector<std::string> vaults;
    const char* title;
  };
  // The first order lists Family before the personal vault and expects "family"; the second swaps
  // them and expects "personal". Only the order of vaults in the grant decides the pick.
  for (const Order& order :
       {Order{{theirs->vault_id, family_->vault_id, s().vault_id()}, "family"},
        Order{{theirs->vault_id, s().vault_id(), family_->vault_id}, "personal"}}) {
    SCOPED_TRACE(order.title);
    // A fresh grant is made for each order, so the earlier grant's vault list cannot affect the
    // second pick.
    const std::string grant =
        service_.add_grant(owner, vaults_json(order.vaults), client_key_.public_key_text());
    const auto req = request({{"op", "pick_item"}, {"grant_id", grant}});
    ASSERT_TRUE(s().oauth_execute_with(req, id));
    EXPECT_EQ(opened_title(req), order.title);

    auto candidates = s().oauth_pick_candidates(req);
    ASSERT_TRUE(candidates) << candidates.error();
    // There are two candidates, the Family and personal copies; the stranger's vault is left out
    // because it cannot be opened.
    ASSERT_EQ(candidates->size(), 2u);
    for (const auto& c : *candidates) {
      const bool shared = client::text_member(c, "vault_id") == family_->vault_id;
      EXPECT_EQ(client::text_member(c, "vault_name"), shared ? "Family" : "");
    }
  }
}

TEST_F(OAuthSharedTest, AnItemCreatedInAGrantedSharedVaultReachesTheClient) {
  const std::string grant =
      service_.add_grant(owner, vaults_json({family_->vault_id}), client_key_.public_key_text());
  const auto req = request({{"op", "create_item"}, {"grant_id", grant}});
  // The form's vault_id sends the new item to the shared vault, which the grant lists, so the
  // result reports it as in scope.
  auto made = s().oauth_create_save(
      req, account_session::CreateCardForm::from_json(record::from_json(
               {{"title", "Router"}, {"password", "admin"}, {"vault_id", family_->vault_id}})));
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->in_scope);
  EXPECT_EQ(opened_title(req), "Router");

  ASSERT_TRUE(s().shared_sync(*family_));
  const auto item = s().shared_item(*family_, made->item_id);
  ASSERT_TRUE(item && item->record);
  EXPECT_EQ(item->revision, 1);
  EXPECT_EQ(item->record->password.view(), "admin");
  // The item exists only in the shared vault, at revision 1.
  EXPECT_FALSE(s().item(made->item_id)) << "not in the personal vault";
}

TEST_F(OAuthSharedTest, ASharedUpdateIsSavedOnlyOntoTheReviewedRevision) {
  auto member = registered("member@example.com");
  // The member gets write access, so the member's own session can open and change the shared item.
  ASSERT_TRUE(s().invite_to_vault(family_->vault_id, "member@example.com", "write"));
  auto members_view = member.session.open_shared(family_->vault_id);
  ASSERT_TRUE(members_view) << members_view.error();

  const std::string grant =
      service_.add_grant(owner, vaults_json({family_->vault_id}), client_key_.public_key_text());
  // The support's update_request seals patches under grant_, which lists only the personal vault.
  // This builder uses the grant over the Family vault and seals the patch to this request's id.
  const auto update = [&](const std::string& id) {
    const std::string request_id = core::new_identifier();
    return request({{"request_id", request_id},
                    {"grant_id", grant},
                    {"state", "pending"},
                    {"op", "update_item"},
                    {"vault_id", family_->vault_id},
                    {"item_id", id},
                    {"fields", {"title"}},
                    {"patch_enc", service_.seal_patch(owner, grant, request_id,
                                                      R"({"patch":{"title":"client"}})")}});
  };

  // The item starts at revision 1; the reviewed save moves it to revision 2.
  auto saved_id = s().shared_create(*family_, login_record("v1"));
  ASSERT_TRUE(saved_id) << saved_id.error();
  const auto req = update(*saved_id);
  ASSERT_TRUE(s().oauth_update_review(req));
  auto saved = s().oauth_update_save(req);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(service_.result_of(id_of(req)),
            R"({"updated_item":{"id":")" + *saved_id + R"(","revision":2}})");
  ASSERT_TRUE(member.session.shared_sync(*members_view));
  EXPECT_EQ(member.session.shared_item(*members_view, *saved_id)->record->title.view(), "client");

  // The member changes it after the review: the save is refused.
  const auto again = update(*saved_id);
  ASSERT_TRUE(s().oauth_update_review(again));
  ASSERT_TRUE(member.session.shared_update(*members_view, *saved_id, login_record("member's")));
  EXPECT_ERROR(s().oauth_update_save(again), "conflict");
  EXPECT_EQ(service_.decision_of(id_of(again)), R"({"decision":"deny","reason":"conflict"})");
  EXPECT_FALSE(service_.result_of(id_of(again)));
  ASSERT_TRUE(s().shared_sync(*family_));
  EXPECT_EQ(s().shared_item(*family_, *saved_id)->record->title.view(), "member's");
  EXPECT_EQ(s().shared_item(*family_, *saved_id)->revision, 3);
}

}  // namespace
