// Link requests that the signed-in account answers, handled end to end over
// a real connection: how often the sheet asks at each level, what the client
// receives, what is written, and how the account idling out or a page of
// another site ends a request.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "../core/doubles.hpp"
#include "../core/link_handling.hpp"
#include "account_fixture.hpp"
#include "account_vault_double.hpp"
#include "desktop/browser_link.hpp"
#include "desktop/lock_sweep.hpp"
#include "link_request.hpp"
#include "vault_core/base64url.hpp"
#include "waiting.hpp"

namespace {

using namespace std::chrono_literals;
using account_session::AccountRecord;
using desktop::LinkOutcome;
using desktop::PromptKind;
using native_transport::Operation;
using native_transport::Query;
using testing_doubles::AccountVaultDouble;
using testing_support::page_target;
using testing_support::paired_request;
using testing_support::wait_until;
using FillLevel = browser_settings::FillLevel;

// Every expected denial carries this id, so a reply only compares equal when the request it
// answers was sent with the same id.
constexpr const char* request_id = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
// Thirty-two bytes of the value 9, base64url-encoded. The same hash goes into both the
// registration and the assertion queries, so the two agree.
const std::string kHash = core::base64url_encode(std::vector<unsigned char>(32, 9));

// Builds the whole denial object that replies are compared against. nlohmann::json equality checks
// every key, so a reply with an extra or missing field fails. For example, denied(14,
// "signed_out") is what a one-time-code request gets while the session is locked.
nlohmann::json denied(int format, const char* reason) {
  return {{"status", "denied"}, {"format", format}, {"request_id", request_id}, {"reason", reason}};
}

// Every record gets a totp extra field, which the one-time-code tests need in order to list the
// item and produce a six-digit code from it.
AccountRecord login(std::string_view title, std::string_view username, std::string_view password,
                    std::string_view url = "https://example.com/login") {
  AccountRecord record;
  record.title = core::SecretText(title);
  record.username = core::SecretText(username);
  record.password = core::SecretText(password);
  record.url = core::SecretText(url);
  record.extra.emplace("totp", core::SecretText("JBDUJ6KNLOQU7WGFHDTLU1RE"));
  return record;
}

// The target is always page_target(), so each request appears to come from the default page unless
// a test replaces q.target afterwards, as the passkey test does.
Query query(Operation operation, std::uint32_t format) {
  Query q;
  q.operation = operation;
  q.format = format;
  q.target = page_target();
  return q;
}
// The entry is always titled Site with password new-pw. Only the username and url vary, and those
// decide whether an existing login on the site is met.
Query save_query(std::string_view username, std::string_view url = "https://example.com",
                 std::optional<native_transport::OnExisting> on_existing = std::nullopt,
                 Operation operation = Operation::save_login) {
  // Format 3 for save_login and 9 for anything else. In these tests the only other operation is
  // save_check, which is why its denials carry format 9.
  Query q = query(operation, operation == Operation::save_login ? 3 : 9);
  q.entry = native_transport::SaveEntryWire{core::SecretText("Site"), core::SecretText(username),
                                            core::SecretText("new-pw"), core::SecretText(url)};
  // A save_check never carries on_existing, even if a caller passes one.
  if (operation == Operation::save_login) q.on_existing = on_existing;
  return q;
}
// passkey_assert takes the id, the shared hash and the revision inside its passkey field. Every
// other operation takes id and revision as top-level fields.
Query item_query(Operation operation, std::uint32_t format, std::string id, std::uint64_t rev) {
  Query q = query(operation, format);
  if (operation == Operation::passkey_assert) {
    q.passkey = Query::PasskeyAssert{std::move(id), kHash, rev};
  } else {
    q.id = std::move(id);
    q.revision = rev;
  }
  return q;
}
// Registration for example.com as user alice with display name Example. The sheet text later shows
// these as "「Example」 · alice".
Query register_query() {
  Query q = query(Operation::passkey_register, 12);
  q.passkey = native_transport::PasskeyRegistration{"example.com", "Example", "alice", "Alice",
                                                    "AQID",        kHash,     {-7}};
  return q;
}

// The account as the shell spine sees it, over the vault double.
class LinkAccount final : public desktop::AccountPart {
 public:
  // The double is held by reference, so it must outlive this part, which ends up owned by the
  // native state.
  explicit LinkAccount(AccountVaultDouble& vault) : vault_(vault) {}
  void set_data_dir(std::optional<std::filesystem::path>) override {}
  // Unlocked only when the double is both signed in and unlocked. Clearing either flag makes
  // link_vault return nullptr and every request answer signed_out.
  bool session_unlocked() const override { return vault_.is_signed_in && vault_.is_unlocked; }
  std::optional<platform::Uptime> last_activity() const override { return activity; }
  void clear_item_cache() override {}
  // Counts journal saves, so the tests can check one save per attempt, including a failed one.
  void save_journal() override { ++journals; }
  // Clears both flags, so session_unlocked is false from then on.
  void drop_session() override { vault_.is_unlocked = vault_.is_signed_in = false; }
  void clear_last_activity() override { activity.reset(); }
  // Stores the clock's current uptime. The code test compares it with uptime_now() to show that
  // releasing a code counts as activity.
  void record_activity(const platform::Clock& clock) override { activity = clock.uptime_now(); }
  // The wrapper borrows the same double, so anything the link saves lands in the fixture's vault
  // and shows up in later queries.
  std::unique_ptr<browser_account_fill::AccountVault> link_vault() override {
    if (!session_unlocked()) return nullptr;
    return std::make_unique<testing_doubles::BorrowedAccountVault>(vault_);
  }

  std::optional<platform::Uptime> activity;
  int journals = 0;

 private:
  AccountVaultDouble& vault_;
};

class LinkAccountRequests : public desktop_test::LinkHandling {
 protected:
  // Activity is recorded before the part moves into the state, so the account starts out fresh and
  // only a test that backdates activity sees it time out.
  void SetUp() override {
    desktop::Native state(clock);
    state.app_handle = shell;
    state.link = link;
    state.supervisor_stop = token;
    auto part = std::make_unique<LinkAccount>(vault);
    account = part.get();
    account->record_activity(clock);
    state.account = std::move(part);
    // The window is attached before the shared state exists, so sheets raised by a request reach
    // the recording shell.
    link->attach_window(shell);
    native = std::make_shared<desktop::SharedNative>(std::move(state));
    // The one login is stored at revision 3. Queries naming revision 3 match it, 2 counts as stale
    // and 4 as changed.
    item = vault.add(login("Mail", "bob", "pw-bob"), 3);
  }

  // Takes the native lock before writing the level, so the write cannot interleave with a handler
  // reading the settings.
  void set_level(FillLevel level) {
    auto guard = native->lock();
    (*guard)->browser_settings.fill_level = level;
  }
  // Runs f while holding the native lock and passes its result through. Tests use it to change the
  // double or the activity, which the handler reads under the same lock.
  template <class F>
  decltype(auto) locked(F&& f) {
    auto guard = native->lock();
    return std::forward<F>(f)();
  }

  // Collects the payloads of vault-changed events in order. A save that succeeds adds "true" and a
  // failed one adds "false".
  std::vector<std::string> vault_changes() {
    std::vector<std::string> out;
    for (const auto& e : shell->events)
      if (e.name == "vault-changed") out.push_back(e.payload);
    return out;
  }

  AccountVaultDouble vault;
  LinkAccount* account = nullptr;
  std::string item;
};

TEST_F(LinkAccountRequests, BalancedListsWithoutAskingAndAsksForTheFirstFillOfASite) {
  auto listed = serve(testing_support::candidates_query(page_target()));
  EXPECT_EQ(listed.outcome, (LinkOutcome{true, "allowed"}));
  ASSERT_TRUE(listed.reply) << listed.reply.error();
  EXPECT_EQ((*listed.reply)["candidates"][0]["id"], item);
  EXPECT_EQ(shell->sheet_count(), 0u);

  // Sets the answer the recording shell gives to each sheet raised from here on.
  shell->sheet_auto_answer = 1001;
  auto filled = serve(testing_support::fill_query(page_target(), item, 3));
  EXPECT_EQ(filled.outcome, (LinkOutcome{true, "credentials_provided"}));
  ASSERT_TRUE(filled.reply) << filled.reply.error();
  EXPECT_EQ((*filled.reply)["credentials"]["password"], "pw-bob");
  ASSERT_EQ(shell->sheet_count(), 1u);
  EXPECT_EQ(shell->sheets[0].text, "「Mail」\nhttps://example.com");

  EXPECT_EQ(serve(testing_support::fill_query(page_target(), item, 3)).outcome.text,
            "credentials_provided");
  // A second fill of the same site raises no new sheet, so the count stays at 1.
  EXPECT_EQ(shell->sheet_count(), 1u) << "the site is confirmed until the next lock";

  // A fill for a revision the account has moved past releases nothing.
  auto stale = serve(testing_support::fill_query(page_target(), item, 2));
  // The account is at revision 3, so a fill naming 2 fails with the void-plan text and no reply
  // reaches the client.
  EXPECT_EQ(stale.outcome,
            (LinkOutcome{false, std::string(browser_account_fill::texts::fill_plan_void)}));
  EXPECT_FALSE(stale.reply);
}

TEST_F(LinkAccountRequests, SavesAskAsTheLevelAndTheLoginMetSay) {
  struct Case {
    std::string_view name;
    FillLevel level;
    Query query;
    int answer;  // the sheet's response, or 0 when it must not ask
    PromptKind kind;
    bool updated;
  };
  using native_transport::OnExisting;
  // Traced through the table: at balanced level, carol is a new login and is saved without a
  // sheet. At convenient level, meeting bob without on_existing raises a saving_over sheet, and
  // answer 1002 gives updated true. Strict asks even with update, and answer 1001 gives updated
  // false. A login for another site always raises a saving sheet.
  Case cases[] = {
      {"balanced, new login: no sheet", FillLevel::balanced, save_query("carol"), 0,
       PromptKind::saving, false},
      {"convenient, met a login, no on_existing: asks", FillLevel::convenient, save_query("bob"),
       1002, PromptKind::saving_over, true},
      {"balanced, on_existing update: no sheet", FillLevel::balanced,
       save_query("bob", "https://example.com", OnExisting::update), 0, PromptKind::saving, true},
      {"strict asks every save", FillLevel::strict,
       save_query("bob", "https://example.com", OnExisting::update), 1001, PromptKind::saving_over,
       false},
      {"another site's login always asks", FillLevel::convenient,
       save_query("bob", "https://other.example", OnExisting::update), 1001, PromptKind::saving,
       false},
  };
  for (auto& c : cases) {
    set_level(c.level);
    // The count is taken before each case, so the difference is exactly 1 when the case sets an
    // answer and 0 otherwise.
    const std::size_t sheets = shell->sheet_count();
    shell->sheet_auto_answer = c.answer;
    // The query is moved out, so each case can run only once.
    auto served = serve(std::move(c.query));
    EXPECT_EQ(served.outcome, (LinkOutcome{true, "saved"})) << c.name;
    ASSERT_TRUE(served.reply) << c.name << ": " << served.reply.error();
    EXPECT_EQ((*served.reply)["updated"], c.updated) << c.name;
    EXPECT_EQ(shell->sheet_count() - sheets, c.answer ? 1u : 0u) << c.name;
    if (c.answer) {
      EXPECT_EQ(shell->sheets.back().title, desktop::confirm_prompt(c.kind).title) << c.name;
    }
  }
  // The last sheet comes from the other-site case. Its second line carries that site's url.
  EXPECT_NE(shell->sheets.back().text.find("\nhttps://other.example"), std::string::npos);
  // All five saves succeed, so there are five "true" events and five journal saves.
  EXPECT_EQ(vault_changes(), std::vector<std::string>(5, "true"));
  EXPECT_EQ(account->journals, 5);
}

TEST_F(LinkAccountRequests, AFailedSaveIsAnnouncedAndReportedWithoutReply) {
  // The sync error is set under the lock. The save then fails with that text as its outcome and
  // sends no reply, yet it still announces "false" once and saves the journal once.
  locked([&] { vault.sync_error = "network_unavailable"; });
  auto served = serve(save_query("carol"));
  EXPECT_EQ(served.outcome, (LinkOutcome{false, "network_unavailable"}));
  EXPECT_FALSE(served.reply);
  EXPECT_EQ(vault_changes(), std::vector<std::string>{"false"});
  EXPECT_EQ(account->journals, 1);
}

TEST_F(LinkAccountRequests, SaveCheckAnswersOnlyWhereReleasingWouldNotAsk) {
  auto check = [&] {
    return serve(save_query("bob", "https://example.com", {}, Operation::save_check));
  };
  // Balanced, site not yet confirmed; strict: refused.
  for (FillLevel level : {FillLevel::balanced, FillLevel::strict}) {
    set_level(level);
    auto refused = check();
    EXPECT_EQ(refused.outcome, (LinkOutcome{true, "save_check_refused"}));
    ASSERT_TRUE(refused.reply);
    // A refusal still counts as success for the outcome, but the client gets only a denial with
    // format 9 and reason rejected.
    EXPECT_EQ(*refused.reply, denied(9, "rejected"));
  }
  // Balanced after a confirmed fill of the site, and convenient: answered.
  set_level(FillLevel::balanced);
  shell->sheet_auto_answer = 1001;
  // A confirmed fill at balanced level marks the site as confirmed. From then on a save check at
  // balanced level is answered, just as it is at convenient level.
  ASSERT_TRUE(serve(testing_support::fill_query(page_target(), item, 3)).outcome.success);
  for (FillLevel level : {FillLevel::balanced, FillLevel::convenient}) {
    set_level(level);
    auto answered = check();
    EXPECT_EQ(answered.outcome, (LinkOutcome{true, "save_checked"}));
    ASSERT_TRUE(answered.reply) << answered.reply.error();
    EXPECT_EQ((*answered.reply)["existing"], "Mail");
    // false because the queried password new-pw differs from the stored pw-bob.
    EXPECT_EQ((*answered.reply)["same_password"], false);
  }
  // An entry of another site is refused as unavailable.
  auto other = serve(save_query("bob", "https://other.example", {}, Operation::save_check));
  EXPECT_EQ(other.outcome, (LinkOutcome{true, "save_check_refused"}));
  // The same username on another site is refused as unavailable, not as rejected.
  EXPECT_EQ(*other.reply, denied(9, "unavailable"));
}

TEST_F(LinkAccountRequests, SaveTargetsAndThePendingList) {
  locked([&] {
    vault.shared_destinations.push_back({"22222222-2222-4222-8222-222222222222", "Team", false});
  });
  auto targets = serve(query(Operation::save_targets, 8));
  EXPECT_EQ(targets.outcome, (LinkOutcome{true, "save_targets_listed"})) << targets.outcome.text;
  ASSERT_TRUE(targets.reply) << targets.reply.error();
  // Adding one shared destination makes two vaults in the list.
  EXPECT_EQ((*targets.reply)["vaults"].size(), 2u);

  locked([&] { vault.destinations_error = "network_unavailable"; });
  auto failed = serve(query(Operation::save_targets, 8));
  EXPECT_EQ(failed.outcome, (LinkOutcome{true, "save_targets_unavailable"}));
  // A failure to list destinations is still a successful outcome, but the client gets only an
  // unavailable denial with format 8.
  EXPECT_EQ(*failed.reply, denied(8, "unavailable"));

  auto pending = serve(query(Operation::mode1_pending, 5));
  EXPECT_EQ(pending.outcome, (LinkOutcome{true, "mode1_pending_listed"}));
  ASSERT_TRUE(pending.reply);
  EXPECT_TRUE((*pending.reply)["pending"].empty());
}

TEST_F(LinkAccountRequests, OneTimeCodesListWithoutAskingAndAskBeforeTheCode) {
  auto listed = serve(query(Operation::otp_candidates, 13));
  EXPECT_EQ(listed.outcome, (LinkOutcome{true, "otp_candidates"}));
  ASSERT_TRUE(listed.reply) << listed.reply.error();
  EXPECT_EQ((*listed.reply)["candidates"][0]["id"], item);

  shell->sheet_auto_answer = 1001;
  auto code = serve(item_query(Operation::otp_code, 14, item, 3));
  EXPECT_EQ(code.outcome, (LinkOutcome{true, "otp_code_provided"}));
  ASSERT_TRUE(code.reply) << code.reply.error();
  EXPECT_EQ((*code.reply)["code"].get<std::string>().size(), 6u);
  ASSERT_EQ(shell->sheet_count(), 1u);
  EXPECT_EQ(shell->sheets[0].title, desktop::confirm_prompt(PromptKind::one_time_code).title);
  // The code sheet shows the title and username, then the url on a second line.
  EXPECT_EQ(shell->sheets[0].text, "「Mail」 · bob\nhttps://example.com");
  EXPECT_EQ(account->activity, clock.uptime_now());

  auto changed = serve(item_query(Operation::otp_code, 14, item, 4));
  // Revision 4 is ahead of the stored 3, so the code is refused as changed and the outcome is not
  // a success.
  EXPECT_EQ(changed.outcome, (LinkOutcome{false, "这个条目不存在或已改变；请重新选择。"}));
}

TEST_F(LinkAccountRequests, TheAccountTimingOutDuringACodeSheetAnswersSignedOut) {
  // Backdates activity by 250 s under the lock. The later 50 s advance makes 300 s in total while
  // the sheet is still open.
  locked([&] { account->activity = clock.uptime_now() - 250s; });
  auto request = paired_request(clock, item_query(Operation::otp_code, 14, item, 3));
  auto outcome = handle_async(request);
  ASSERT_TRUE(wait_until([&] { return shell->sheet_count() == 1; }));
  clock.advance(50s);  // the account's 300 s pass, the request's 65 s do not
  shell->answer_sheet(0, 1001);
  auto served = finish(request, outcome);
  // The sheet was answered, but the account timed out first, so the client gets a signed_out
  // denial instead of a code.
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "unavailable"})) << served.outcome.text;
  ASSERT_TRUE(served.reply) << served.reply.error();
  EXPECT_EQ(*served.reply, denied(14, "signed_out"));
}

TEST_F(LinkAccountRequests, ALockDuringAnAccountFillSheetEndsItWithoutReply) {
  auto request = paired_request(clock, testing_support::fill_query(page_target(), item, 3));
  auto outcome = handle_async(request);
  ASSERT_TRUE(wait_until([&] { return shell->sheet_count() == 1; }));
  {
    auto guard = native->lock();
    // Runs the lock sweep under the native lock while the fill sheet is open. The request then
    // ends as cancelled and the client gets no reply.
    desktop::lock_sweep(**guard);
  }
  auto served = finish(request, outcome);
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "cancelled"}));
  EXPECT_FALSE(served.reply);
}

TEST_F(LinkAccountRequests, PasskeysRegisterAndSignOnlyForTheirOwnSite) {
  set_level(FillLevel::strict);
  shell->sheet_auto_answer = 1001;
  auto made = serve(register_query());
  EXPECT_EQ(made.outcome, (LinkOutcome{true, "passkey_registered"}));
  ASSERT_TRUE(made.reply) << made.reply.error();
  // At strict level a registration raises a sheet. The assertion below raises a second one, which
  // brings the count to 2.
  EXPECT_EQ(shell->sheet_count(), 1u) << "strict asks before a registration";
  EXPECT_EQ(shell->sheets[0].text, "「Example」 · alice\nhttps://example.com");
  EXPECT_EQ(vault_changes(), std::vector<std::string>{"true"});
  const std::string passkey_id = (*made.reply)["id"];

  auto listed = serve([] {
    Query q = query(Operation::passkey_candidates, 10);
    q.passkey = Query::PasskeyCandidates{"example.com", {}};
    return q;
  }());
  EXPECT_EQ(listed.outcome, (LinkOutcome{true, "passkey_candidates"}));
  ASSERT_TRUE(listed.reply) << listed.reply.error();
  EXPECT_EQ((*listed.reply)["candidates"].size(), 1u);

  // A newly registered passkey is at revision 1.
  auto asserted = serve(item_query(Operation::passkey_assert, 11, passkey_id, 1));
  EXPECT_EQ(asserted.outcome, (LinkOutcome{true, "passkey_asserted"}));
  ASSERT_TRUE(asserted.reply) << asserted.reply.error();
  EXPECT_EQ(shell->sheet_count(), 2u);

  // Another site's page: refused before any sheet.
  Query elsewhere = item_query(Operation::passkey_assert, 11, passkey_id, 1);
  elsewhere.target = page_target("https://attacker.example");
  auto refused = serve(std::move(elsewhere));
  EXPECT_EQ(refused.outcome, (LinkOutcome{false, "这个通行密钥不存在或已改变；请重新选择。"}));
  EXPECT_FALSE(refused.reply);
  // The other-site assertion is refused before any sheet is raised, so the count stays at 2.
  EXPECT_EQ(shell->sheet_count(), 2u);
}

// Clearing only is_unlocked is enough for every account request to be answered signed_out. Each
// denial carries its own query's format, 14 for the code and 3 for the save.
TEST_F(LinkAccountRequests, SignedOutAnswersEveryAccountRequestSignedOut) {
  locked([&] { vault.is_unlocked = false; });
  auto served = serve(item_query(Operation::otp_code, 14, item, 3));
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "signed_out"}));
  EXPECT_EQ(*served.reply, denied(14, "signed_out"));
  served = serve(save_query("bob"));
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "signed_out"}));
  EXPECT_EQ(*served.reply, denied(3, "signed_out"));
}

// ------------------------------------------- over the real account session

class LinkOverTheAccount : public desktop_test::AccountCommands {};

TEST_F(LinkOverTheAccount, ASavedLoginIsSyncedAndFilledBack) {
  register_account();
  auto shell = std::make_shared<desktop_test::RecordingShell>();
  auto link = std::make_shared<desktop::BrowserLink>(desktop::LinkPlaces{});
  desktop::StopToken token;
  {
    // The stop token and the convenient level are set under the lock before any request is
    // handled.
    auto guard = context.native->lock();
    (*guard)->supervisor_stop = token;
    (*guard)->browser_settings.fill_level = FillLevel::convenient;
  }
  // The handler on its own thread while the client reads and hangs up.
  auto handle = [&](Query q) {
    auto request = paired_request(clock, std::move(q));
    // The handler gets the request's server half by value. The reference captures stay usable
    // because outcome.get() is reached before handle returns.
    auto outcome = std::async(std::launch::async, [&, r = request.take()]() mutable {
      return link->handle_link_request(shell, *context.native, token, desktop::supervisor_slot,
                                       std::move(r));
    });
    // The reply is read before the client end is dropped and before the handler is joined, which
    // matches a client that reads its answer and then hangs up.
    auto reply = request.reply();
    request.client.reset();
    return std::pair(outcome.get(), std::move(reply));
  };

  auto [saved, saved_reply] = handle(save_query("dora"));
  EXPECT_EQ(saved, (LinkOutcome{true, "saved"}));
  ASSERT_TRUE(saved_reply) << saved_reply.error();
  const std::string id = (*saved_reply)["id"];
  // A new login starts at revision 1, and saving it writes the journal file.
  EXPECT_EQ((*saved_reply)["revision"], 1);
  EXPECT_TRUE(std::filesystem::exists(journal()));
  // The new login reached the service at once.
  const std::string vault_id = ok("account_status")["vault_id"];
  // The saved login is already on the service, as its only item with the same id.
  ASSERT_EQ(service.items(vault_id).size(), 1u);
  EXPECT_EQ(service.items(vault_id)[0].id, id);

  // Filling at revision 1 returns the username and password that the save just wrote.
  auto [filled, filled_reply] = handle(testing_support::fill_query(page_target(), id, 1));
  EXPECT_EQ(filled, (LinkOutcome{true, "credentials_provided"}));
  ASSERT_TRUE(filled_reply) << filled_reply.error();
  EXPECT_EQ((*filled_reply)["credentials"]["username"], "dora");
  EXPECT_EQ((*filled_reply)["credentials"]["password"], "new-pw");
}

}  // namespace
