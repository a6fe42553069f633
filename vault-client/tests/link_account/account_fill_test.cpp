// The account's plans for a page: which logins are offered, how long a plan
// lives, what confirming checks again, and what a save writes.
#include "vault_client/account_fill.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_vault_double.hpp"
#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "link_request.hpp"

namespace {

namespace baf = browser_account_fill;
using account_session::AccountRecord;
using baf::texts::fill_plan_void;
using baf::texts::query_plan_void;
using baf::texts::session_closed;
using testing_doubles::AccountVaultDouble;
using testing_support::page_target;
using namespace std::chrono_literals;

// Builds an account record for the vault double. Notes are always set so that save tests can check
// they are left untouched. An empty password, or a kind such as passkey or secure_note, decides
// whether queries offer the record.
AccountRecord login(std::string_view title, std::string_view username, std::string_view url,
                    std::string_view password = "secret", std::string_view kind = "") {
  AccountRecord record;
  record.title = core::SecretText(title);
  record.username = core::SecretText(username);
  record.password = core::SecretText(password);
  record.url = core::SecretText(url);
  record.kind = core::SecretText(kind);
  record.notes = core::SecretText("notes stay");
  return record;
}

// A save request as the page would send it; the url defaults to a path on the page's own origin.
baf::SaveEntry entry(std::string_view title, std::string_view username, std::string_view password,
                     std::string_view url = "https://example.com/login") {
  return {core::SecretText(title), core::SecretText(username), core::SecretText(password),
          core::SecretText(url)};
}

// Collects titles in order so a whole candidate list compares in one EXPECT_EQ.
std::vector<std::string> titles(const std::vector<baf::AccountCandidate>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.emplace_back(row.title.view());
  return out;
}

// Each test gets a fresh fake clock, an empty vault double and the default page target. left_ is
// the 300 s before the account idles out, longer than the 60 s plan life, so plans here end by
// their own deadline unless a test passes less.
class AccountFillTest : public ::testing::Test {
 protected:
  testing_support::FakeClock clock_;
  AccountVaultDouble account_;
  browser_fill::BrowserTarget page_ = page_target();
  baf::TimeLeft left_ = std::chrono::nanoseconds(300s);
};

TEST_F(AccountFillTest, QueryListsThePagesLoginsInCandidateOrder) {
  account_.add(login("beta", "u", "https://example.com/x"));
  account_.add(login("Alpha", "u", "https://example.com"));
  account_.add(login("alpha", "a", "https://example.com"));
  account_.add(login("no password", "u", "https://example.com", ""));
  account_.add(login("passkey", "u", "https://example.com", "k", "passkey"));
  account_.add(login("note", "u", "https://example.com", "k", "secure_note"));
  account_.add(login("unknown kind is a login", "u", "https://example.com", "k", "custom"));
  account_.add(login("other port", "u", "https://example.com:444"));
  account_.add_sealed();

  // Queries take two steps: prepare returns a plan, and only confirming that plan with the same
  // page, account and session returns rows.
  auto plan = baf::prepare_account_query(account_, page_, left_, clock_);
  ASSERT_TRUE(plan) << plan.error();
  auto rows = baf::confirm_account_query(account_, std::move(*plan), page_, left_, clock_);
  ASSERT_TRUE(rows) << rows.error();
  // Titles compare without regard to case, and the equal-ignoring-case pair comes out as alpha
  // then Alpha. The password-less entry, the passkey and secure_note kinds, the other port and the
  // sealed item are left out, while an unknown kind counts as a login.
  EXPECT_EQ(titles(*rows),
            (std::vector<std::string>{"alpha", "Alpha", "beta", "unknown kind is a login"}));
  EXPECT_EQ((*rows)[0].origin, "https://example.com");
}

TEST_F(AccountFillTest, PlanLivesSixtySecondsOrUntilTheAccountIdlesOut) {
  const std::string id = account_.add(login("a", "u", "https://example.com"));
  // 45 s left before the account locks: the plan is valid for 45 s, not 60.
  auto short_plan = baf::prepare_account_fill(account_, page_, id, 1, 45s, clock_);
  ASSERT_TRUE(short_plan);
  // The deadline is the smaller of the 60 s plan life and the 45 s left: created + 45 s.
  EXPECT_EQ(short_plan->deadline, short_plan->created + 45s);
  // At exactly the deadline the plan is already void, so the deadline itself is outside the plan's
  // life.
  clock_.advance(45s);
  EXPECT_ERROR(baf::release_account_fill(account_, std::move(*short_plan), page_, 1s, clock_),
               fill_plan_void);

  auto plan = baf::prepare_account_query(account_, page_, left_, clock_);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->deadline, plan->created + 60s);
  // At 59 s, confirming still succeeds; the plan is passed as a copy here, so the same plan can be
  // tried again.
  clock_.advance(59s);
  EXPECT_TRUE(baf::confirm_account_query(account_, *plan, page_, left_, clock_));
  // At 60 s, one full plan life after creation, the copy kept above is void.
  clock_.advance(1s);
  EXPECT_ERROR(baf::confirm_account_query(account_, std::move(*plan), page_, left_, clock_),
               query_plan_void);

  // A default-constructed TimeLeft and one of zero both mean the session is closed, so neither
  // kind of plan can be prepared.
  for (baf::TimeLeft none : {baf::TimeLeft{}, baf::TimeLeft{0ns}}) {
    EXPECT_ERROR(baf::prepare_account_query(account_, page_, none, clock_), session_closed);
    EXPECT_ERROR(baf::prepare_account_fill(account_, page_, id, 1, none, clock_), session_closed);
  }
}

TEST_F(AccountFillTest, ConfirmationRefusesAnotherPageAccountOrSession) {
  const std::string id = account_.add(login("a", "u", "https://example.com"));
  // Each lambda makes a new plan, because every confirm or release below takes its own plan by
  // value.
  auto plan = [&] { return baf::prepare_account_query(account_, page_, left_, clock_).value(); };
  auto fill = [&] {
    return baf::prepare_account_fill(account_, page_, id, 1, left_, clock_).value();
  };

  auto other_page = page_;
  // Only the tab id differs from the planned page, and that alone voids both kinds of plan.
  other_page.tab_id = 5;
  EXPECT_ERROR(baf::confirm_account_query(account_, plan(), other_page, left_, clock_),
               query_plan_void);
  EXPECT_ERROR(baf::release_account_fill(account_, fill(), other_page, left_, clock_),
               fill_plan_void);

  // Another account signed in since the plan was made.
  auto query_plan = plan();
  // Both plans are made before the identity string changes, so confirming checks the signed-in
  // account again rather than trusting the plan.
  auto fill_plan = fill();
  account_.identity = "other@example.com|acct-2|vault-2|https://accounts.example";
  EXPECT_ERROR(baf::confirm_account_query(account_, std::move(query_plan), page_, left_, clock_),
               query_plan_void);
  EXPECT_ERROR(baf::release_account_fill(account_, std::move(fill_plan), page_, left_, clock_),
               fill_plan_void);

  auto locked_plan = fill();
  // A locked account reports a closed session rather than a void plan.
  account_.is_unlocked = false;
  EXPECT_ERROR(baf::release_account_fill(account_, std::move(locked_plan), page_, left_, clock_),
               session_closed);
}

TEST_F(AccountFillTest, FillReleasesTheLoginAsReadNow) {
  const std::string id = account_.add(login("a", "user", "https://example.com", "old"));
  // The argument after the id is the revision the caller saw. Below, revision 2 against the stored
  // 1, an empty id, and a page of another site each give fill_plan_void.
  auto plan = baf::prepare_account_fill(account_, page_, id, 1, left_, clock_);
  ASSERT_TRUE(plan);
  EXPECT_ERROR(baf::prepare_account_fill(account_, page_, id, 2, left_, clock_), fill_plan_void);
  EXPECT_ERROR(baf::prepare_account_fill(account_, page_, "", 1, left_, clock_), fill_plan_void);
  EXPECT_ERROR(baf::prepare_account_fill(account_, page_target("https://other.example"), id, 1,
                                         left_, clock_),
               fill_plan_void);
  // Release reads the login again at that moment and returns its current username and password.
  auto released = baf::release_account_fill(account_, std::move(*plan), page_, left_, clock_);
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->username, "user");
  EXPECT_EQ(released->password, "old");

  // The item was changed elsewhere after planning: its revision is higher now.
  auto stale = baf::prepare_account_fill(account_, page_, id, 1, left_, clock_);
  // change raises the stored revision, so a plan holding revision 1 no longer matches.
  ASSERT_TRUE(stale);
  account_.change(id, login("a", "user", "https://example.com", "new"));
  EXPECT_ERROR(baf::release_account_fill(account_, std::move(*stale), page_, left_, clock_),
               fill_plan_void);
}

TEST_F(AccountFillTest, SaveMeetsTheFirstLoginOfOriginAndUsername) {
  const std::string first = account_.add(login("First", "u", "https://example.com/a", "p1"));
  account_.add(login("Second", "u", "https://example.com/b", "p2"));
  account_.add(login("Other user", "v", "https://example.com"));

  // A nullopt destination picks the personal vault, as destination.personal confirms.
  auto plan = baf::prepare_account_save(account_, page_, entry("New", "u", "p2"), std::nullopt,
                                        left_, clock_);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->existing);
  // Two logins share origin example.com and username u; the first one added is matched, even
  // though Second holds the same password p2. Other user differs by username and is not
  // considered.
  EXPECT_EQ(plan->existing->id, first) << "the password plays no part in finding it";
  EXPECT_TRUE(plan->destination.personal);
  // The description is the entry title and username, then the origin and target vault, then a line
  // naming the existing login.
  EXPECT_EQ(plan->description(),
            "「New」 · u\nhttps://example.com → 「个人库」\n已有「First」，可更新或另存");

  // The true flag asks to update the existing login rather than save a new one.
  auto updated = baf::confirm_account_save(account_, std::move(*plan), page_, left_, true, clock_);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->id, first);
  // An update moves the revision from 1 to 2 and rewrites only the password and updated_at.
  EXPECT_EQ(updated->revision, 2);
  EXPECT_TRUE(updated->updated);
  const auto& record = *account_.find(first)->record;
  EXPECT_EQ(record.password, "p2");
  EXPECT_EQ(record.title, "First") << "an update changes only the password";
  EXPECT_EQ(record.notes, "notes stay");
  EXPECT_EQ(record.updated_at, "2027-01-15T08:00:00.000Z");
}

TEST_F(AccountFillTest, NewLoginIsAnEmptyKindOfferedOnTheNextFill) {
  auto plan = baf::prepare_account_save(account_, page_, entry("Site", "me", "pw"), std::nullopt,
                                        left_, clock_);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->existing);
  EXPECT_EQ(plan->description(), "「Site」 · me\nhttps://example.com → 「个人库」");
  // The false flag saves a new item instead of updating.
  auto saved = baf::confirm_account_save(account_, std::move(*plan), page_, left_, false, clock_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->updated);
  // A new item starts at revision 1.
  EXPECT_EQ(saved->revision, 1);
  const auto& record = *account_.find(saved->id)->record;
  // New logins have an empty kind, notes and extra, and keep the entry's full url with its path.
  EXPECT_TRUE(record.kind.empty());
  EXPECT_TRUE(record.notes.empty());
  EXPECT_TRUE(record.extra.empty());
  EXPECT_EQ(record.url, "https://example.com/login");

  // The saved login is offered on the next query for the page.
  auto again = baf::prepare_account_query(account_, page_, left_, clock_);
  auto rows = baf::confirm_account_query(account_, std::move(*again), page_, left_, clock_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(titles(*rows), std::vector<std::string>{"Site"});
}

TEST_F(AccountFillTest, UpdateAfterTheLoginChangedElsewhereWritesNothing) {
  const std::string id = account_.add(login("Mine", "u", "https://example.com"));
  auto plan = baf::prepare_account_save(account_, page_, entry("Mine", "u", "new"), std::nullopt,
                                        left_, clock_);
  ASSERT_TRUE(plan);
  // The login is edited between prepare and confirm, so its revision no longer matches the plan.
  account_.change(id, login("Mine", "u", "https://example.com", "edited"));
  EXPECT_ERROR(baf::confirm_account_save(account_, std::move(*plan), page_, left_, true, clock_),
               fill_plan_void);
  // Nothing is written, and the other edit survives.
  EXPECT_TRUE(account_.writes.empty());
  EXPECT_EQ(account_.find(id)->record->password, "edited");
}

TEST_F(AccountFillTest, SharedVaultNeverMeetsALoginAndCannotUpdate) {
  account_.shared_destinations.push_back({"22222222-2222-4222-8222-222222222222", "Team", false});
  account_.add(login("Mine", "u", "https://example.com"));
  auto plan = [&] {
    return baf::prepare_account_save(account_, page_, entry("Mine", "u", "pw"),
                                     "22222222-2222-4222-8222-222222222222", left_, clock_);
  };
  auto update = plan();
  ASSERT_TRUE(update) << update.error();
  // A shared destination does not match the personal login with the same origin and username, so
  // there is nothing to update.
  EXPECT_FALSE(update->existing);
  EXPECT_ERROR(baf::confirm_account_save(account_, std::move(*update), page_, left_, true, clock_),
               fill_plan_void);
  // Saving as new lands in that shared vault's item list at revision 1.
  auto saved = baf::confirm_account_save(account_, *plan(), page_, left_, false, clock_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->revision, 1);
  EXPECT_EQ(account_.shared_items.at("22222222-2222-4222-8222-222222222222").size(), 1u);

  // An id that is not among the shared destinations is refused when preparing.
  EXPECT_ERROR(baf::prepare_account_save(account_, page_, entry("x", "u", "pw"),
                                         "33333333-3333-4333-8333-333333333333", left_, clock_),
               baf::texts::destination_gone);
  // The vault lost its write access while the user decided.
  auto lost = plan();
  // Removing the destination between prepare and confirm is caught at confirm with the same text.
  account_.shared_destinations.clear();
  EXPECT_ERROR(baf::confirm_account_save(account_, std::move(*lost), page_, left_, false, clock_),
               baf::texts::destination_gone);
}

TEST_F(AccountFillTest, FailedSyncIsReportedAndTheItemStaysStaged) {
  auto plan = baf::prepare_account_save(account_, page_, entry("Site", "me", "pw"), std::nullopt,
                                        left_, clock_);
  ASSERT_TRUE(plan);
  // With a sync error set, confirm returns that text as its error, yet the item stays in the vault
  // marked pending.
  account_.sync_error = "network_unavailable";
  EXPECT_ERROR(baf::confirm_account_save(account_, std::move(*plan), page_, left_, false, clock_),
               "network_unavailable");
  ASSERT_EQ(account_.size(), 1u);
  EXPECT_TRUE(account_.list_items()[0].pending);
}

TEST_F(AccountFillTest, SaveCheck) {
  account_.add(login("Stored", "u", "https://example.com", "same"));
  // check_account_save reports the matching stored login and whether its password equals the
  // entry's, without making a plan or writing.
  auto check = [&](baf::SaveEntry e) {
    return baf::check_account_save(account_, page_, e, left_, clock_);
  };
  auto same = check(entry("x", "u", "same"));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->existing->view(), "Stored");
  EXPECT_TRUE(same->same_password);
  auto differs = check(entry("x", "u", "other"));
  ASSERT_TRUE(differs);
  EXPECT_FALSE(differs->same_password);
  // No login with that username: existing is empty.
  auto none = check(entry("x", "nobody", "same"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->existing);

  // A url on another host, or on another port of the same host, is refused as another site.
  for (std::string_view url : {"https://other.example", "https://example.com:8443"})
    EXPECT_ERROR(check(entry("x", "u", "same", url)), baf::texts::other_site) << url;
  // An empty password fails the 1 to 32000 character length rule.
  EXPECT_ERROR(check(entry("x", "u", "", "https://example.com")),
               "保存条目的密码无效（1..=32000 字符）。");
  // The same entry can still be planned for saving; the sheet names its site.
  auto plan = baf::prepare_account_save(
      account_, page_, entry("x", "u", "pw", "https://other.example"), std::nullopt, left_, clock_);
  // Unlike the check, prepare accepts an entry for another site. of_page is false, and the
  // description adds the entry's own url as a third line.
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->of_page());
  EXPECT_EQ(plan->description(),
            "「x」 · u\nhttps://example.com → 「个人库」\nhttps://other.example");
}

TEST(UtcTimestampNow, FormatsTheWallClockInUtc) {
  // A clock double whose wall time is whatever at holds.
  struct Wall final : platform::Clock {
    platform::WallTime at;
    platform::WallTime wall_now() const override { return at; }
    platform::Uptime uptime_now() const override { return {}; }
  } clock;
  clock.at = platform::WallTime(std::chrono::sys_days(std::chrono::year{2024} / 3 / 5) + 7h + 8min +
                                9s + 999ms);
  // Milliseconds are dropped rather than rounded: 999 ms prints as .000.
  EXPECT_EQ(baf::utc_timestamp_now(clock), "2024-03-05T07:08:09.000Z");
  // A time 5 s before the epoch prints as the epoch itself.
  clock.at = platform::WallTime(-5s);
  EXPECT_EQ(baf::utc_timestamp_now(clock), "1970-01-01T00:00:00.000Z");
}

}  // namespace
