// Handling one link request against a real unlocked vault: how often the
// sheet asks at each level, what the client receives, and how a lock, a
// client that leaves or a second sheet end the request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../../vault-client/tests/engine/engine_test_support.hpp"
#include "desktop/browser_link.hpp"
#include "desktop/engine_vault.hpp"
#include "desktop/lock_sweep.hpp"
#include "doubles.hpp"
#include "link_handling.hpp"
#include "link_request.hpp"
#include "waiting.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::LinkOutcome;
using desktop::PromptKind;
using native_transport::Operation;
using testing_support::candidates_query;
using testing_support::fill_query;
using testing_support::page_target;
using testing_support::paired_request;
using testing_support::wait_until;
using FillLevel = browser_settings::FillLevel;

// denied() expects replies to echo this id, so it has to match the id the request builders send.
constexpr const char* request_id = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";

// The whole reply expected for a refusal; format echoes the request's format, 1 for the candidates
// requests and 2 for the fill requests in these tests.
nlohmann::json denied(int format, const char* reason) {
  return {{"status", "denied"}, {"format", format}, {"request_id", request_id}, {"reason", reason}};
}

// Waits (generously) until `done` holds.

class LinkRequests : public desktop_test::LinkHandling {
 protected:
  // Builds a real engine vault on the fake clock, copies the template vault into a private
  // temporary folder so the test's saves leave the template alone, unlocks it and stores one login
  // whose id goes into item.
  void SetUp() override {
    desktop::Native state(clock);
    state.engine = desktop::make_engine_vault(clock);
    state.app_handle = shell;
    state.link = link;
    state.supervisor_stop = token;
    link->attach_window(shell);
    native = std::make_shared<desktop::SharedNative>(std::move(state));
    auto guard = native->lock();
    // The native guard stays held until SetUp returns, so every engine call below runs under the
    // shared lock.
    client::Engine& engine = *desktop::local_engine(**guard);
    vault_copy = std::make_unique<engine_test::TempDir>();
    folder = engine_test::copy_folder(engine_test::template_vault().folder, vault_copy->path());
    ASSERT_TRUE(engine.select(folder));
    ASSERT_TRUE(engine.unlock(engine_test::secret(engine_test::kPassword)));
    // No id with revision 0 creates a new entry; its password "pw-bob" is what a released fill
    // must carry.
    auto id = engine.save(
        std::nullopt, 0,
        engine_test::make_record("Mail", "login", "https://example.com", "bob", "pw-bob"));
    ASSERT_TRUE(id) << id.error();
    item = *id;
  }

  void set_level(FillLevel level) {
    auto guard = native->lock();
    (*guard)->browser_settings.fill_level = level;
  }

  std::unique_ptr<engine_test::TempDir> vault_copy;
  std::filesystem::path folder;
  browser_fill::BrowserTarget target = page_target();
  std::string item;
};

TEST_F(LinkRequests, BalancedListsWithoutAskingAndAsksForTheFirstFillOfASite) {
  auto listing = paired_request(clock, candidates_query(target));
  auto listed = serve(listing);
  EXPECT_EQ(listed.outcome, (LinkOutcome{true, "allowed"}));
  ASSERT_TRUE(listed.reply) << listed.reply.error();
  EXPECT_EQ((*listed.reply)["status"], "candidates");
  ASSERT_EQ((*listed.reply)["candidates"].size(), 1u);
  // A listing carries no password, and at the balanced level it shows no sheet.
  EXPECT_FALSE((*listed.reply)["candidates"][0].contains("password"));
  EXPECT_EQ(shell->sheet_count(), 0u);

  // Sheet responses count buttons from 1000, so 1001 picks the second button.
  shell->sheet_auto_answer = 1001;  // "填入"
  auto first = paired_request(clock, fill_query(target, item, 1));
  auto filled = serve(first);
  EXPECT_EQ(filled.outcome, (LinkOutcome{true, "credentials_provided"}));
  ASSERT_TRUE(filled.reply) << filled.reply.error();
  EXPECT_EQ((*filled.reply)["credentials"]["password"], "pw-bob");
  ASSERT_EQ(shell->sheet_count(), 1u);
  EXPECT_EQ(shell->sheets[0].title, "填入这个账号？");
  EXPECT_EQ(shell->sheets[0].buttons, (std::vector<std::string>{"取消", "填入"}));
  EXPECT_NE(shell->sheets[0].text.find("「Mail」"), std::string::npos);

  // The site is confirmed until the next lock.
  auto second = paired_request(clock, fill_query(target, item, 1));
  // The second fill of the same site is served without a new sheet.
  EXPECT_EQ(serve(second).outcome, (LinkOutcome{true, "credentials_provided"}));
  EXPECT_EQ(shell->sheet_count(), 1u);
  {
    auto guard = native->lock();
    // The sweep forgets confirmed sites; a fresh token is then stored in both the state and the
    // fixture, because a request handled with any other token than supervisor_stop is cancelled.
    desktop::lock_sweep(**guard);
    (*guard)->supervisor_stop = token = desktop::StopToken();
  }
  auto after_lock = paired_request(clock, fill_query(target, item, 1));
  EXPECT_EQ(serve(after_lock).outcome, (LinkOutcome{true, "credentials_provided"}));
  EXPECT_EQ(shell->sheet_count(), 2u);
}

TEST_F(LinkRequests, LevelsDecideWhoAsks) {
  struct Case {
    FillLevel level;
    Operation operation;
    bool asks;
  };
  // Strict asks before listing and before filling, convenient asks for neither; balanced, tested
  // above, asks only for a site's first fill.
  const Case cases[] = {
      {FillLevel::strict, Operation::candidates, true},
      {FillLevel::strict, Operation::fill, true},
      {FillLevel::convenient, Operation::candidates, false},
      {FillLevel::convenient, Operation::fill, false},
  };
  shell->sheet_auto_answer = 1001;
  for (const auto& c : cases) {
    set_level(c.level);
    std::size_t before = shell->sheet_count();
    auto request =
        paired_request(clock, c.operation == Operation::fill ? fill_query(target, item, 1)
                                                             : candidates_query(target));
    EXPECT_TRUE(serve(request).outcome.success);
    // Counted as a difference because sheets accumulate across the cases.
    EXPECT_EQ(shell->sheet_count() - before, c.asks ? 1u : 0u) << static_cast<int>(c.level);
  }
  // Strict never remembers a site.
  auto guard = native->lock();
  // Neither strict nor convenient added a site, so the set is still empty after all four cases.
  EXPECT_TRUE((*guard)->confirmed_sites.empty());
}

TEST_F(LinkRequests, CancelOnTheSheetAnswersDeniedCancelled) {
  set_level(FillLevel::strict);
  shell->sheet_auto_answer = 1000;  // "取消", also what Escape answers
  auto request = paired_request(clock, candidates_query(target));
  auto served = serve(request);
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "cancelled"}));
  ASSERT_TRUE(served.reply) << served.reply.error();
  // Format 1 is echoed from the candidates request.
  EXPECT_EQ(*served.reply, denied(1, "cancelled"));
}

TEST_F(LinkRequests, ALockWhileTheSheetWaitsClosesItAndTheConnection) {
  auto request = paired_request(clock, fill_query(target, item, 1));
  // The handler runs on its own thread and blocks on the sheet while the test locks the vault
  // underneath it.
  auto outcome = handle_async(request);
  ASSERT_TRUE(wait_until([&] { return shell->sheet_count() == 1; }));
  {
    auto guard = native->lock();
    // Locking ends the waiting request as cancelled and closes the connection instead of replying.
    desktop::lock_everything(**guard);
  }
  auto served = finish(request, outcome);
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "cancelled"}));
  EXPECT_FALSE(served.reply);  // closed without a reply
  // The sweep dismissed the sheet through the link services.
  EXPECT_FALSE(shell->sheets[0].open);
}

TEST_F(LinkRequests, AClientThatLeavesDuringTheSheetEndsItUnavailable) {
  auto request = paired_request(clock, fill_query(target, item, 1));
  auto outcome = handle_async(request);
  ASSERT_TRUE(wait_until([&] { return shell->sheet_count() == 1; }));
  // Dropping the client end closes the connection; the handler stops waiting on the sheet and
  // reports unavailable.
  request.client.reset();
  EXPECT_EQ(outcome.get(), (LinkOutcome{true, "unavailable"}));
  // The sheet stays until the user answers; a late answer is dropped.
  EXPECT_TRUE(shell->sheets[0].open);
  // The late answer must not reach the request that already ended.
  shell->answer_sheet(0, 1001);
}

TEST_F(LinkRequests, ASecondSheetWhileOneIsOpenIsCancelledAtOnce) {
  auto first = paired_request(clock, fill_query(target, item, 1));
  auto waiting = handle_async(first);
  ASSERT_TRUE(wait_until([&] { return shell->sheet_count() == 1; }));

  auto second = paired_request(clock, fill_query(target, item, 1));
  // The second request is refused at once with a fill-format denial, and no second sheet is
  // opened.
  auto refused = serve(second);
  EXPECT_EQ(refused.outcome, (LinkOutcome{true, "cancelled"}));
  ASSERT_TRUE(refused.reply) << refused.reply.error();
  EXPECT_EQ(*refused.reply, denied(2, "cancelled"));
  EXPECT_EQ(shell->sheet_count(), 1u);

  // Answering the first sheet lets the first request finish normally.
  shell->answer_sheet(0, 1001);
  EXPECT_EQ(finish(first, waiting).outcome, (LinkOutcome{true, "credentials_provided"}));
}

TEST_F(LinkRequests, NoSheetCanBeShownSoTheRequestIsCancelled) {
  shell->sheets_refused = true;  // no window, or a file chooser is open on it
  auto request = paired_request(clock, fill_query(target, item, 1));
  auto served = serve(request);
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "cancelled"}));
  ASSERT_TRUE(served.reply) << served.reply.error();
  EXPECT_EQ(*served.reply, denied(2, "cancelled"));
}

TEST_F(LinkRequests, AStaleTokenOrAPoisonedStateServesNothing) {
  {
    auto guard = native->lock();
    (*guard)->supervisor_stop = desktop::StopToken();  // a newer supervisor
  }
  auto stale = paired_request(clock, fill_query(target, item, 1));
  auto served = serve(stale);
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "cancelled"}));
  EXPECT_FALSE(served.reply);

  {
    auto guard = native->lock();
    // After poisoning, the handler cannot use the shared state: the outcome is a failure with its
    // message and no reply is sent.
    native->poison();
  }
  auto poisoned = paired_request(clock, candidates_query(target));
  served = serve(poisoned);
  EXPECT_EQ(served.outcome, (LinkOutcome{false, "客户端状态不可用。"}));
  EXPECT_FALSE(served.reply);
}

TEST_F(LinkRequests, TheVaultIdlingOutWhileTheUserDecidesReleasesNothing) {
  auto request = paired_request(clock, fill_query(target, item, 1));
  auto outcome = handle_async(request);
  ASSERT_TRUE(wait_until([&] { return shell->sheet_count() == 1; }));
  // The fake clock moves 301 seconds while the sheet is open, so the vault idles out before the
  // user answers.
  clock.advance(std::chrono::seconds(301));
  shell->answer_sheet(0, 1001);
  // Whether the wait or the release notices first, nothing is released.
  auto served = finish(request, outcome);
  EXPECT_NE(served.outcome.text, "credentials_provided");
  EXPECT_FALSE(served.reply);
}

TEST_F(LinkRequests, RequestsForTheAccountAreSignedOutInLocalMode) {
  // Starts from a candidates query and swaps in the operation and format; the two save operations
  // also carry an entry so that validate accepts them.
  auto query_for = [&](Operation op, std::uint32_t format) {
    auto q = candidates_query(target);
    q.operation = op;
    q.format = format;
    if (op == Operation::save_login || op == Operation::save_check) {
      q.entry = native_transport::SaveEntryWire{core::SecretText("Mail"), core::SecretText("bob"),
                                                core::SecretText("pw-new"),
                                                core::SecretText("https://example.com")};
    }
    return q;
  };
  const std::pair<Operation, std::uint32_t> operations[] = {{Operation::save_login, 3},
                                                            {Operation::save_check, 9},
                                                            {Operation::save_targets, 8},
                                                            {Operation::mode1_pending, 5},
                                                            {Operation::otp_candidates, 13}};
  for (auto [operation, format] : operations) {
    auto query = query_for(operation, format);
    const std::string name(query.operation_name());
    // Checking validate first makes sure each denial comes from local mode and not from a
    // malformed request.
    ASSERT_TRUE(query.validate()) << name;
    auto request = paired_request(clock, std::move(query));
    auto served = serve(request);
    EXPECT_EQ(served.outcome, (LinkOutcome{true, "signed_out"})) << name;
    ASSERT_TRUE(served.reply) << name << ": " << served.reply.error();
    // Each denial echoes the format that was sent, for example 9 for save_check.
    EXPECT_EQ(*served.reply, denied(static_cast<int>(format), "signed_out")) << name;
  }
  // None of these requests showed a sheet.
  EXPECT_EQ(shell->sheet_count(), 0u);
}

TEST_F(LinkRequests, ChannelStatusTellsWhetherAVaultServesAndAtWhichLevel) {
  // A status request carries an empty target apart from its format and the two ids.
  auto status_query = [&] {
    auto q = candidates_query(target);
    q.operation = Operation::channel_status;
    q.format = 7;
    q.target = browser_fill::BrowserTarget{};
    q.target.format = 7;
    q.target.request_id = q.target.document_id = request_id;
    return q;
  };
  set_level(FillLevel::strict);
  auto open = paired_request(clock, status_query());
  auto served = serve(open);
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "channel_status"}));
  ASSERT_TRUE(served.reply) << served.reply.error();
  EXPECT_EQ((*served.reply)["state"], "unlocked");
  EXPECT_EQ((*served.reply)["policy"], "strict");

  {
    auto guard = native->lock();
    (*guard)->engine->lock();
  }
  auto locked = paired_request(clock, status_query());
  served = serve(locked);
  EXPECT_EQ(served.outcome, (LinkOutcome{true, "channel_status"}));
  ASSERT_TRUE(served.reply) << served.reply.error();
  EXPECT_EQ((*served.reply)["state"], "locked");
  EXPECT_TRUE((*served.reply)["policy"].is_null());
}

TEST_F(LinkRequests, AFailedPlanIsReturnedAndTheConnectionClosed) {
  // No stored entry has this id, so the fill plan fails; the outcome carries the plan's failure
  // text and the connection closes with no reply.
  auto request =
      paired_request(clock, fill_query(target, "1b4e28ba-2fa1-41d2-883f-0016d3cca427", 1));
  auto served = serve(request);
  EXPECT_EQ(served.outcome, (LinkOutcome{false, browser_fill::texts::fill_plan_void}));
  EXPECT_FALSE(served.reply);
}

// ----------------------------------------------------------------- prompts

TEST(ConfirmPrompt, ButtonsAnswerTheirDecisions) {
  struct Case {
    PromptKind kind;
    int response;
    int decision;
  };
  // Decision 0 means cancel: the first button, a button the kind does not have, such as 1002 for
  // filling, and -1 all give it, while saving_over's second and third buttons give 2 and 3.
  const Case cases[] = {
      {PromptKind::listing, 1001, 1},          {PromptKind::filling, 1001, 1},
      {PromptKind::saving, 1001, 2},           {PromptKind::saving_over, 1001, 2},
      {PromptKind::saving_over, 1002, 3},      {PromptKind::passkey_sign_in, 1001, 1},
      {PromptKind::passkey_creation, 1001, 1}, {PromptKind::one_time_code, 1001, 1},
      {PromptKind::filling, 1000, 0},          {PromptKind::filling, 1002, 0},
      {PromptKind::saving, 1000, 0},           {PromptKind::listing, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::decision_for_response(c.kind, c.response), c.decision)
        << static_cast<int>(c.kind) << " " << c.response;
    // The decision stands in the prompt table beside its button.
    auto prompt = desktop::confirm_prompt(c.kind);
    // For -1 the subtraction is negative and the cast wraps to a huge index, so the check below
    // skips that case.
    auto index = static_cast<std::size_t>(c.response - 1000);
    // Only responses naming a real button are checked against the table: a non-zero decision, or
    // the first button.
    if (c.decision != 0 || c.response == 1000) {
      ASSERT_LT(index, prompt.buttons.size());
      EXPECT_EQ(prompt.buttons[index].decision, c.decision);
    }
  }
  auto over = desktop::confirm_prompt(PromptKind::saving_over);
  EXPECT_EQ(over.title, "更新已保存的登录？");
  ASSERT_EQ(over.buttons.size(), 3u);
  EXPECT_EQ(over.buttons[1].title, "另存为新条目");
  EXPECT_EQ(over.buttons[2].title, "更新已有");
}

TEST(ConfirmSheets, AnAnswerAfterTheTokenWasCancelledCountsAsCancel) {
  auto shell = std::make_shared<desktop_test::RecordingShell>();
  desktop::ConfirmSheets sheets;
  desktop::StopToken token;
  auto receiver = sheets.ask(shell, token, PromptKind::filling, core::SecretText("x"));
  ASSERT_TRUE(receiver);
  token.cancel();
  shell->answer_sheet(0, 1001);
  // The token was cancelled before the answer, so the receiver gets 0 even though the second
  // button was pressed.
  EXPECT_EQ(receiver->receive_for(1s), 0);

  // Dismissing another token's sheet leaves the open one alone.
  desktop::StopToken mine;
  auto open = sheets.ask(shell, mine, PromptKind::listing, core::SecretText("y"));
  ASSERT_TRUE(open);
  // A fresh token matches no open sheet, so this dismiss leaves the sheet open.
  sheets.dismiss(shell, desktop::StopToken());
  EXPECT_TRUE(shell->sheets[1].open);
  sheets.dismiss(shell, mine);
  EXPECT_FALSE(shell->sheets[1].open);
  // A sheet closed by dismiss answers 0 to its receiver.
  EXPECT_EQ(open->receive_for(1s), 0);
}

// --------------------------------------------------------------------- log

TEST(BrowserLog, LinesAreExactAndAppendedBelowTheHome) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With TZ set to UTC above, this fixed instant formats the same on every machine.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(desktop::browser_log_line(at, "fill", {true, "credentials_provided"}),
            "2027-01-15 08:00:00 fill credentials_provided\n");
  // A failed outcome puts ERROR between the kind of request and its message.
  EXPECT_EQ(desktop::browser_log_line(at, "candidates", {false, "客户端状态不可用。"}),
            "2027-01-15 08:00:00 candidates ERROR 客户端状态不可用。\n");

  engine_test::TempDir home;
  auto file = desktop::browser_log_file(home.path());
  EXPECT_EQ(file, home.path() / ".local/state/Quillet/browser.log");
  desktop::append_browser_log(file, "one\n");
  desktop::append_browser_log(file, "two\n");
  EXPECT_EQ(engine_test::read_text(file), "one\ntwo\n");
  // A folder that cannot be made logs nothing and fails nothing.
  engine_test::write_text(home.path() / "blocked", "");
  // A plain file stands where a folder is needed, so creating the folders fails; the append must
  // return quietly and write nothing.
  desktop::append_browser_log(home.path() / "blocked" / "x" / "browser.log", "three\n");
}

TEST(RequestKind, WordsOfTheWarnings) {
  // Known operations have their own word for warnings, and channel_status is also checked for the
  // word it gets.
  EXPECT_EQ(desktop::request_kind_word("fill"), "填入");
  EXPECT_EQ(desktop::request_kind_word("passkey_candidates"), "读取通行密钥");
  EXPECT_EQ(desktop::request_kind_word("channel_status"), "请求");
}

}  // namespace
