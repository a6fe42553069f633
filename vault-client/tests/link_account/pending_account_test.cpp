// The account's pending browser request over a real connection: what the
// client receives after each decision, and that every failure closes the
// connection without a reply.
#include <gtest/gtest.h>

#include "account_vault_double.hpp"
#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "link_request.hpp"
#include "vault_client/account_fill.hpp"

namespace {

namespace baf = browser_account_fill;
using account_session::AccountRecord;
using native_transport::Query;
using native_transport::account::PendingAccountBrowser;
using testing_doubles::AccountVaultDouble;
using testing_support::page_target;
using namespace std::chrono_literals;

AccountRecord login(std::string_view title, std::string_view username, std::string_view password) {
  AccountRecord record;
  record.title = core::SecretText(title);
  record.username = core::SecretText(username);
  record.password = core::SecretText(password);
  record.url = core::SecretText("https://example.com/login");
  return record;
}

Query save_query(std::string_view title, std::string_view username,
                 std::string_view url = "https://example.com") {
  Query q;
  q.operation = native_transport::Operation::save_login;
  q.format = 3;
  q.target = page_target();
  q.entry.emplace();
  q.entry->title = core::SecretText(title);
  q.entry->username = core::SecretText(username);
  q.entry->password = core::SecretText("new password");
  q.entry->url = core::SecretText(url);
  return q;
}

class PendingAccountTest : public ::testing::Test {
 protected:
  std::expected<PendingAccountBrowser, std::string> prepare(testing_support::PairedRequest& p) {
    return PendingAccountBrowser::prepare(p.take(), account_, left_);
  }

  testing_support::FakeClock clock_;
  AccountVaultDouble account_;
  baf::TimeLeft left_ = std::chrono::nanoseconds(300s);
};

// Stores the login at revision 3 and asks for that same revision. The reply then carries both the
// password and the revision the double holds when confirm runs.
TEST_F(PendingAccountTest, FillAnswersTheCredentialsAsReadAtConfirmation) {
  const std::string id = account_.add(login("Site", "me", "pw"), 3);
  auto p =
      testing_support::paired_request(clock_, testing_support::fill_query(page_target(), id, 3));
  auto pending = prepare(p);
  ASSERT_TRUE(pending) << pending.error();
  // A fill's description shows the stored title in corner brackets, with the site reported by the
  // request on the next line.
  EXPECT_EQ(pending->description(), "「Site」\nhttps://example.com");
  // A fill carries no save, so no duplicate title is reported for it.
  EXPECT_FALSE(pending->save_duplicate_title());
  // The target is read while *pending still holds the request, before the call that consumes it.
  const auto target = pending->target();
  ASSERT_TRUE(std::move(*pending).confirm(account_, target, left_));
  auto reply = p.reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "credentials");
  EXPECT_EQ((*reply)["credentials"]["password"], "pw");
  EXPECT_EQ((*reply)["credentials"]["revision"], 3);
}

// Preparing a candidates request succeeds even though one stored login has revision 0. Only
// confirm fails, for the whole list rather than the one row, and the client is left without any
// reply.
TEST_F(PendingAccountTest, CandidatesWithARevisionOfZeroFailAsAWhole) {
  account_.add(login("good", "u", "pw"), 2);
  account_.add(login("bad", "u", "pw"), 0);
  auto p =
      testing_support::paired_request(clock_, testing_support::candidates_query(page_target()));
  auto pending = prepare(p);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->description(), "https://example.com\n查看本站已存账号的名称（不含密码）");
  // The error is format_text, the same text a malformed query gets.
  EXPECT_ERROR(std::move(*pending).confirm(account_, page_target(), left_),
               native_transport::format_text);
  EXPECT_TRUE(p.closed_without_reply());
}

// Each case must fail inside prepare with its own text, and must leave the client's connection
// closed with no frame written.
TEST_F(PendingAccountTest, RefusedRequestsAreClosedWithoutReply) {
  const std::string id = account_.add(login("Site", "me", "pw"));
  struct Case {
    std::string_view name;
    Query query;
    std::string_view error;
  };
  // no_id starts as a fill query that would prepare and loses only its id, so the missing id is
  // the only reason it is refused.
  Query no_id = testing_support::fill_query(page_target(), id, 1);
  no_id.id.reset();
  // The first case asks for revision 1ull << 31, which is 2147483648, one past the largest signed
  // 32-bit value 2147483647. The last case asks for revision 2 of a login the fill tests reach at
  // revision 1. It passes format checks but meets a plan that no longer holds, hence
  // fill_plan_void.
  Case cases[] = {
      {"revision over the signed range", testing_support::fill_query(page_target(), id, 1ull << 31),
       native_transport::format_text},
      {"fill without id", std::move(no_id), native_transport::format_text},
      {"save_check is not a pending request",
       [] {
         Query q = save_query("t", "u");
         // Only the operation and format differ from a valid save, so the refusal comes from
         // save_check itself.
         q.operation = native_transport::Operation::save_check;
         q.format = 9;
         return q;
       }(),
       native_transport::format_text},
      {"changed item", testing_support::fill_query(page_target(), id, 2),
       baf::texts::fill_plan_void},
  };
  // Each query is moved into its own paired request, so every case gets a fresh connection to
  // check for closure.
  for (auto& c : cases) {
    auto p = testing_support::paired_request(clock_, std::move(c.query));
    EXPECT_ERROR(prepare(p), c.error) << c.name;
    EXPECT_TRUE(p.closed_without_reply()) << c.name;
  }
}

TEST_F(PendingAccountTest, SaveGoesOnlyThroughConfirmSave) {
  const std::string id = account_.add(login("Stored", "me", "old"));
  auto p = testing_support::paired_request(clock_, save_query("New", "me"));
  auto pending = prepare(p);
  ASSERT_TRUE(pending) << pending.error();
  // The save is titled "New", yet the pending request reports the stored login "Stored" as the one
  // it would meet.
  EXPECT_EQ(pending->save_duplicate_title()->view(), "Stored");
  EXPECT_FALSE(pending->save_of_other_origin());
  const auto target = pending->target();
  // With the last argument true, the existing login is updated under its own id. The reply shows
  // the same id, revision 2 and updated true.
  ASSERT_TRUE(std::move(*pending).confirm_save(account_, target, left_, true));
  auto reply = p.reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "saved");
  EXPECT_EQ((*reply)["id"], id);
  EXPECT_EQ((*reply)["revision"], 2);
  EXPECT_EQ((*reply)["updated"], true);

  // A second, identical save prepares fine, but the plain confirm refuses it with use_confirm_save
  // and closes the connection.
  auto q = testing_support::paired_request(clock_, save_query("New", "me"));
  auto second = prepare(q);
  ASSERT_TRUE(second);
  EXPECT_ERROR(std::move(*second).confirm(account_, target, left_), baf::texts::use_confirm_save);
  EXPECT_TRUE(q.closed_without_reply());

  // A fill of the just-updated login at revision 2 prepares, showing the update raised its
  // revision. confirm_save then refuses it because it is not a save.
  auto r = testing_support::paired_request(clock_, testing_support::fill_query(target, id, 2));
  auto fill = prepare(r);
  ASSERT_TRUE(fill);
  EXPECT_ERROR(std::move(*fill).confirm_save(account_, target, left_, false),
               baf::texts::only_saves_confirm_save);
  EXPECT_TRUE(r.closed_without_reply());
}

TEST_F(PendingAccountTest, ClientGoneAroundTheSave) {
  // Gone before the decision: nothing is written.
  auto early = testing_support::paired_request(clock_, save_query("New", "me"));
  auto pending = prepare(early);
  ASSERT_TRUE(pending) << pending.error();
  // An empty Fd replaces the client end, so the client is gone before the decision is made.
  early.client = platform::Fd();
  // confirm_save returns false and the double stays empty.
  EXPECT_FALSE(std::move(*pending).confirm_save(account_, page_target(), left_, false));
  EXPECT_EQ(account_.size(), 0u);

  // Gone while the login was written: it stays written, and the text says so.
  auto late = testing_support::paired_request(clock_, save_query("New", "me"));
  auto second = prepare(late);
  ASSERT_TRUE(second);
  // after_write runs right after the double stores the login. Dropping the client there makes only
  // the reply fail, not the write.
  account_.after_write = [&] { late.client = platform::Fd(); };
  EXPECT_ERROR(std::move(*second).confirm_save(account_, page_target(), left_, false),
               baf::texts::saved_client_gone);
  EXPECT_EQ(account_.size(), 1u);
}

// The saved URL is on other.example while the page is on example.com, which is what
// save_of_other_origin reports.
TEST_F(PendingAccountTest, SaveOfAnotherSiteIsMarked) {
  auto p =
      testing_support::paired_request(clock_, save_query("New", "me", "https://other.example"));
  auto pending = prepare(p);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_TRUE(pending->save_of_other_origin());
  // This description has three parts: title and username, then the page's site with an arrow to
  // the vault's label, then the other URL being saved.
  EXPECT_EQ(pending->description(),
            "「New」 · me\nhttps://example.com → 「个人库」\nhttps://other.example");
}

// Cancel is the only decision here, and it must still write a reply: status denied with reason
// cancelled.
TEST_F(PendingAccountTest, CancelAnswersDeniedCancelled) {
  const std::string id = account_.add(login("Site", "me", "pw"));
  auto p =
      testing_support::paired_request(clock_, testing_support::fill_query(page_target(), id, 1));
  auto pending = prepare(p);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(std::move(*pending).cancel());
  auto reply = p.reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "denied");
  EXPECT_EQ((*reply)["reason"], "cancelled");
}

}  // namespace
