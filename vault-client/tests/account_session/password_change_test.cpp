// Master-password change on the double: the request order, conflicts, and
// every failure after the first move ending with all items under the key of
// the password that signs in.
#include <gtest/gtest.h>

#include <limits>

#include "session_test_support.hpp"
#include "vault_core/uuid.hpp"

namespace {

using account_session::AccountSession;

// The replacement passphrase; it differs from the fixture's `password` and is longer than "short",
// both of which InputRefusedWithoutARequest shows are refused before any request.
constexpr std::string_view new_password = "a brand new passphrase";

// Each test starts from an account registered and signed in by SetUp. `made_` is an optional so
// that SetUp can fill it after the fixture is constructed.
class PasswordChangeTest : public AccountSessionTest {
 protected:
  void SetUp() override { made_.emplace(registered(email)); }
  AccountSession& s() { return made_->session; }

  // An ASSERT_TRUE failure here returns only from this helper, not from the calling test, so the
  // caller runs on with fewer items than asked for.
  void add_items(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(s().create_item(login_record("item")));
  }

  // Always moves from the fixture's `password` to `new_password`, with the Secret Key produced at
  // registration.
  account::Result<void> change() {
    return s().change_password(bytes_of(password), bytes_of(new_password),
                               key_bytes(made_->secret_key).span());
  }

  // Signs in with `works` (the other password must fail) and checks that
  // every stored item opens.
  void expect_items_open_with(std::string_view works, std::size_t count) {
    // The other of the two passphrases, which must no longer sign in; this is what tells a
    // completed change from a full rollback.
    const std::string_view fails = works == password ? new_password : password;
    const auto key = key_bytes(made_->secret_key);
    EXPECT_FALSE(AccountSession::login(client(), email, bytes_of(fails), key.span()));
    auto session = AccountSession::login(client(), email, bytes_of(works), key.span());
    ASSERT_TRUE(session) << session.error();
    // The items are read after a sync, so the count and the sealed flags reflect what the double
    // stores rather than anything cached in this fresh session.
    ASSERT_TRUE(session->sync());
    const auto items = session->items();
    EXPECT_EQ(items.size(), count);
    // An item left sealed did not open under the vault key reached through `works`, which means it
    // sits under the other password's key.
    for (const auto& item : items) EXPECT_FALSE(item.sealed) << item.id;
    ASSERT_TRUE(session->identity()) << "the identity opens with the password that signs in";
  }

  // Paths of the requests sent since `from`.
  std::vector<std::string> paths_since(std::size_t from) {
    // Returns an empty list when `from` is at or past the end of the log.
    std::vector<std::string> paths;
    const auto log = service_.log();
    for (std::size_t i = from; i < log.size(); ++i) paths.push_back(log[i].path);
    return paths;
  }

  static constexpr std::string_view email = "change@example.com";
  std::optional<account_session::Registered> made_;
};

TEST_F(PasswordChangeTest, EmptyVaultRequestOrderAndTheSessionCloses) {
  // The log length is taken first so that the requests made by registration are left out of the
  // comparison.
  const std::size_t from = service_.log().size();
  ASSERT_TRUE(change());
  // With an empty vault there is no sync/push. The second sync/changes is the check before the
  // commit, which AnItemAddedElsewhereAfterTheSnapshotStopsTheChange targets with `first = 2`.
  EXPECT_EQ(paths_since(from),
            (std::vector<std::string>{"login/srp/start", "login/srp/finish", "login/srp/start",
                                      "account/password/prepare", "sync/changes", "sync/changes",
                                      "account/password/commit"}));
  // A successful change closes the session, so a later sync or change returns session_closed.
  EXPECT_FALSE(s().is_unlocked());
  EXPECT_ERROR(s().sync(), "session_closed");
  EXPECT_ERROR(change(), "session_closed");
  expect_items_open_with(new_password, 0);
}

TEST_F(PasswordChangeTest, ItemsMoveToTheNewKey) {
  add_items(3);
  ASSERT_TRUE(change());
  // The push count is cumulative: 3 pushes come from add_items creating the items and 3 more from
  // moving each item under the new key.
  EXPECT_EQ(service_.count("POST", "sync/push"), 3u + 3u);
  expect_items_open_with(new_password, 3);
}

// Two kinds of input are refused locally, a new password equal to the old one and a new password
// too short. Neither sends a request nor closes the session.
TEST_F(PasswordChangeTest, InputRefusedWithoutARequest) {
  const std::size_t from = service_.log().size();
  const auto key = key_bytes(made_->secret_key);
  EXPECT_ERROR(s().change_password(bytes_of(password), bytes_of(password), key.span()),
               "invalid_input");
  EXPECT_ERROR(s().change_password(bytes_of(password), bytes_of("short"), key.span()),
               "invalid_input");
  EXPECT_TRUE(paths_since(from).empty());
  EXPECT_TRUE(s().is_unlocked());
}

TEST_F(PasswordChangeTest, ConflictAtTheSecondItemRollsBackAndAborts) {
  add_items(3);
  // The scripted conflict reply stands in for the second push after scripting. It comes before the
  // double applies that push, and only once, so the pushes that move items back still succeed.
  testing_doubles::Fault conflict = replaced_by(
      200,
      R"({"results":[{"id":"x","server":{"deleted":false,"revision":1},"status":"conflict"}]})");
  conflict.before_change = true;
  conflict.first = 2;  // counted from the scripting
  conflict.times = 1;
  service_.script("POST", "sync/push", conflict);
  EXPECT_ERROR(change(), "change_password_conflict");
  // Exactly one abort and no commit must be sent: the change is abandoned on the service side, not
  // only on the client.
  EXPECT_EQ(service_.count("POST", "account/password/abort"), 1u);
  EXPECT_EQ(service_.count("POST", "account/password/commit"), 0u);
  EXPECT_TRUE(s().is_unlocked()) << "the session is left as it was";
  // Only the session's own token stays open after the change fails.
  EXPECT_EQ(service_.account(email)->open_tokens, 1u) << "the temporary token is logged out";
  // The faults are cleared before the check so that its sign-ins and syncs see the double
  // unaltered.
  service_.clear_faults();
  expect_items_open_with(password, 3);
}

TEST_F(PasswordChangeTest, AFailedPushBeforeOrAfterTheServiceAppliedItRollsBack) {
  add_items(3);
  // Both rounds run against the same three items. In round one the push fails before the double
  // stores it; in round two it fails after. Either way every item must end under the old password.
  for (bool applied : {false, true}) {
    testing_doubles::Fault failed = replaced_by(500, R"({"error":"internal"})");
    failed.before_change = !applied;
    failed.first = 2;
    failed.times = 1;
    service_.script("POST", "sync/push", failed);
    EXPECT_ERROR(change(), "internal") << "applied: " << applied;
    service_.clear_faults();
    expect_items_open_with(password, 3);
  }
}

TEST_F(PasswordChangeTest, ASealFailureRollsBack) {
  add_items(2);
  // Last in id order, so the two before it have moved when its seal fails.
  const std::string id = "ffffffff-ffff-4fff-bfff-ffffffffffff";
  // The id sorts after every identifier from add_items. The item is seeded into the double
  // directly at revision INT32_MAX and encrypted under the current vault key, which is why it
  // opens with the old password at the end.
  const auto key = account::DerivedVaultKey::from_bytes(s().secrets()->vault_key()).value();
  const auto plain = record::write(login_record("top"));
  service_.seed_items(s().vault_id(), {{id, std::numeric_limits<std::int32_t>::max(),
                                        key.encrypt_item(s().vault_id(), id,
                                                         std::numeric_limits<std::int32_t>::max(),
                                                         bytes_of(plain.view()))
                                            .value()}});
  const auto pushes = service_.count("POST", "sync/push");
  EXPECT_ERROR(change(), "item_encrypt_failed");
  EXPECT_EQ(service_.count("POST", "account/password/abort"), 1u);
  // The baseline is taken after seeding. Two items move and are moved back, and the item whose
  // seal fails adds no push.
  EXPECT_EQ(service_.count("POST", "sync/push"), pushes + 2 + 2) << "two moved, two moved back";
  // The count of 3 is the two added items plus the seeded one.
  expect_items_open_with(password, 3);
}

TEST_F(PasswordChangeTest, ARefusedCommitRollsBack) {
  add_items(2);
  // Every commit gets a 409 reply; the rollback leaves the session unlocked and the items under
  // the old key.
  service_.script("POST", "account/password/commit", instead(409, R"({"error":"refused"})"));
  EXPECT_ERROR(change(), "refused");
  EXPECT_TRUE(s().is_unlocked());
  service_.clear_faults();
  expect_items_open_with(password, 2);
}

TEST_F(PasswordChangeTest, ACommitAppliedWithItsReplyLostIsDone) {
  add_items(2);
  // With `drop` set, the double applies the commit but its reply never arrives. change() still
  // succeeds and the session closes as it would after a normal commit.
  testing_doubles::Fault dropped;
  dropped.drop = true;
  service_.script("POST", "account/password/commit", dropped);
  ASSERT_TRUE(change()) << "the new salt shows the change took effect";
  EXPECT_FALSE(s().is_unlocked());
  service_.clear_faults();
  expect_items_open_with(new_password, 2);
}

TEST_F(PasswordChangeTest, AnItemAddedElsewhereAfterTheSnapshotStopsTheChange) {
  add_items(1);
  // The check before the commit sees a change that is not the change's own.
  const std::string foreign = core::new_identifier();
  // A fresh identifier, so that it can match none of the items the change itself moved. The
  // scripted reply to the second changes read reports a deletion at seq 1000 from elsewhere, and
  // the change stops before commit.
  testing_doubles::Fault elsewhere =
      replaced_by(200, R"({"changes":[{"deleted":true,"id":")" + foreign +
                           R"(","revision":1,"seq":1000}],"head":1000,"mode":"changes"})");
  elsewhere.before_change = true;
  elsewhere.first = 2;
  elsewhere.times = 1;
  service_.script("GET", "sync/changes", elsewhere);
  EXPECT_ERROR(change(), "change_password_conflict");
  EXPECT_EQ(service_.count("POST", "account/password/commit"), 0u);
  service_.clear_faults();
  expect_items_open_with(password, 1);
}

// A wrong old password fails before prepare is sent, and the session stays unlocked.
TEST_F(PasswordChangeTest, AWrongOldPasswordPreparesNothing) {
  EXPECT_FALSE(s().change_password(bytes_of("not the old password"), bytes_of(new_password),
                                   key_bytes(made_->secret_key).span()));
  EXPECT_EQ(service_.count("POST", "account/password/prepare"), 0u);
  EXPECT_TRUE(s().is_unlocked());
}

}  // namespace

namespace {

// Recovery runs through code, ticket and rotate. The rotate request must carry no authorization
// and no member whose name starts with "identity_". Afterwards the new password signs in with the
// same Secret Key.
TEST_F(AccountSessionTest, RecoveryRotationReplacesTheSignInValuesOnly) {
  auto made = registered("forgot@example.com");
  const auto c = client();
  ASSERT_TRUE(c.request_recovery_code("forgot@example.com"));
  auto ticket = c.verify_recovery_code("forgot@example.com",
                                       *service_.recovery_code_for("forgot@example.com"));
  ASSERT_TRUE(ticket) << ticket.error();
  const auto key = key_bytes(made.secret_key);
  ASSERT_TRUE(
      c.recover_rotate("forgot@example.com", ticket->view(), bytes_of(new_password), key.span()));
  const auto log = service_.log();
  const auto& sent = log.back();
  EXPECT_EQ(sent.path, "recover/rotate");
  EXPECT_FALSE(sent.authorization);
  EXPECT_EQ(sent.body.find("identity_"), std::string::npos);
  EXPECT_TRUE(
      AccountSession::login(client(), "forgot@example.com", bytes_of(new_password), key.span()));
}

}  // namespace
