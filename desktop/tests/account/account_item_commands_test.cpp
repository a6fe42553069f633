// The personal vault's item commands against the account double, with two
// devices of one account: saving and reading across devices, offline saves
// that stay pending and journalled, conflicts and their resolution, copying
// under a lease, the generator, and the commands' idle behaviour.
#include "two_devices_fixture.hpp"
#include "vault_client/account_session.hpp"
#include "vault_client/password_generator.hpp"
#include "vault_core/totp.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kIdleLocked = desktop::account_idle_text;
constexpr std::string_view kSessionClosed = desktop::account_closed_text;
using nlohmann::json;

// One message covers both an unknown id and an item in conflict, so callers cannot tell the two
// apart from it.
constexpr std::string_view kMissingOrConflicted = "条目不存在或正处于冲突中。";

// A login record as the commands' JSON; only the title and, optionally, the password vary between
// items.
json login(std::string_view title, std::string_view password = "s3cret") {
  return {{"title", title},
          {"username", "ada"},
          {"password", password},
          {"url", "https://mail.example"}};
}

// Device a registers and signs in; b gets a second session of the same account, so both sides of a
// sync can be checked.
class AccountItemCommands : public desktop_test::TwoDevices {
 protected:
  void SetUp() override {
    register_on_a();
    b.install(another_session());
  }

  // The id is sent only when given, so omitting it creates a new item. The command answers the
  // item's id as a JSON string.
  std::string save(desktop_test::Device& device, const json& record,
                   std::optional<std::string> id = std::nullopt) {
    json args = {{"record", record}};
    if (id) args["id"] = *id;
    return device.ok("account_save", args).get<std::string>();
  }
  static std::string title_on(desktop_test::Device& device, const std::string& id) {
    auto item = device.ok("account_get", {{"id", id}});
    // A non-object answer, such as a sealed item's null record, is dumped instead of indexed, so
    // it shows up as a mismatching title rather than a JSON exception.
    return item.is_object() ? item["record"]["title"].get<std::string>() : item.dump();
  }
  // The journal as it is on the device's disk.
  static account_session::AccountJournal journal_of(desktop_test::Device& device) {
    auto journal = account_session::load_journal(device.journal_file());
    EXPECT_TRUE(journal.has_value()) << (journal ? "" : journal.error());
    // A missing or unreadable journal fails the check but yields an empty journal, so the test can
    // go on.
    return journal ? std::move(*journal) : account_session::AccountJournal{};
  }
  std::optional<platform::Uptime> activity(desktop_test::Device& device) {
    // Empty until some command has recorded activity.
    return device.with_state([](desktop::AccountState& s) { return s.last_activity_at; });
  }
};

TEST_F(AccountItemCommands, SavedItemsReachTheOtherDeviceAndUpdatesKeepTheirId) {
  const std::string id = save(a, login("Mail"));
  // A fresh item is at revision 1 and not pending. Fields left out of the record come back as
  // empty strings.
  EXPECT_EQ(a.ok("account_items"),
            json::parse(R"([{"id":")" + id +
                        R"(","revision":1,"pending":false,"sealed":false,"record":{"title":"Mail",)"
                        R"("username":"ada","password":"s3cret","url":"https://mail.example",)"
                        R"("notes":"","updated_at":""}}])"));
  EXPECT_EQ(journal_of(a).state.base.count(id), 1u) << "the save wrote the journal";

  // B pulls the one item and has nothing of its own to push.
  EXPECT_EQ(b.ok("account_sync"), json::parse(R"({"pulled":1,"pushed":0,"conflicts":[]})"));
  EXPECT_EQ(title_on(b, id), "Mail");

  // Saving with an existing id updates the item in place and answers the same id.
  EXPECT_EQ(save(b, login("Mail (work)"), id), id);
  a.ok("account_sync");
  auto item = a.ok("account_get", {{"id", id}});
  EXPECT_EQ(item["record"]["title"], "Mail (work)");
  // The update from B reaches A as revision 2.
  EXPECT_EQ(item["revision"], 2);

  EXPECT_ERROR(a.call("account_get", {{"id", "no-such-item"}}), kMissingOrConflicted);
  // Save and get refuse an unknown id with different errors.
  EXPECT_ERROR(a.call("account_save", {{"id", "no-such-item"}, {"record", login("x")}}),
               "item_not_found");
}

TEST_F(AccountItemCommands, AnOfflineSaveStaysPendingInTheJournalAndLeavesWithTheNextSync) {
  const std::string id = save(a, login("Mail"));
  const auto before = activity(a);
  clock.advance(10s);
  testing_doubles::Fault unreachable;
  unreachable.drop = true;
  // Dropping the changes request makes every sync round fail as if the service were unreachable.
  service.script("GET", "sync/changes", unreachable);

  EXPECT_ERROR(a.call("account_save", {{"id", id}, {"record", login("Offline edit")}}),
               "account_network_error");
  EXPECT_ERROR(a.call("account_save", {{"record", login("Offline new")}}), "account_network_error");
  // Two failed saves leave the last activity time where it was.
  EXPECT_EQ(activity(a), before) << "a failed round is no activity";

  auto listed = a.ok("account_items");
  ASSERT_EQ(listed.size(), 2u);
  // Both the edit and the new item are kept locally and listed as pending.
  for (const auto& item : listed) EXPECT_TRUE(item["pending"].get<bool>()) << item.dump();
  // Killed now, the program would still find both edits on disk.
  EXPECT_EQ(journal_of(a).state.pending.size(), 2u);

  service.clear_faults();
  auto round = a.ok("account_sync");
  // The next successful round pushes both pending changes.
  EXPECT_EQ(round["pushed"], 2);
  EXPECT_TRUE(journal_of(a).state.pending.empty());
  b.ok("account_sync");
  EXPECT_EQ(title_on(b, id), "Offline edit");
  EXPECT_EQ(b.ok("account_items").size(), 2u);
}

TEST_F(AccountItemCommands, ConflictsShowBothSidesUntilResolvedEitherWay) {
  // Each pass saves a new item, so the two resolutions do not interfere.
  for (const bool keep_local : {true, false}) {
    SCOPED_TRACE(keep_local ? "keep local" : "keep server");
    const std::string id = save(a, login("v1"));
    b.ok("account_sync");
    // A moves the item to revision 2 while B still holds revision 1.
    save(a, login("from A", "a-pass"), id);
    // B's edit meets A's newer revision: the round succeeds with a conflict.
    EXPECT_EQ(save(b, login("from B", "b-pass"), id), id);

    EXPECT_ERROR(b.call("account_get", {{"id", id}}), kMissingOrConflicted);
    EXPECT_ERROR(b.call("account_copy", {{"id", id}, {"field", "secret"}}), kMissingOrConflicted);
    // A conflicted item is hidden from get, copy and the listing. Only account_conflicts shows it,
    // with both sides.
    for (const auto& item : b.ok("account_items")) EXPECT_NE(item["id"], id);
    auto conflicts = b.ok("account_conflicts");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["id"], id);
    EXPECT_EQ(conflicts[0]["local"]["state"], "ready");
    EXPECT_EQ(conflicts[0]["local"]["record"]["title"], "from B");
    EXPECT_EQ(conflicts[0]["server"]["record"]["title"], "from A");
    EXPECT_EQ(conflicts[0]["server_revision"], 2);
    // Each sync round reports every conflict still open, not only those it found itself.
    EXPECT_EQ(b.ok("account_sync")["conflicts"], json::array({id})) << "earlier conflicts too";
    EXPECT_ERROR(b.call("account_save", {{"id", id}, {"record", login("again")}}),
                 "sync_conflict_unresolved");
    EXPECT_ERROR(b.call("account_delete", {{"id", id}}), "sync_conflict_unresolved");

    auto resolved = b.ok("account_resolve", {{"id", id}, {"keepLocal", keep_local}});
    EXPECT_EQ(resolved["conflicts"], json::array());
    // Keeping the local side pushes B's version; keeping the server side pushes nothing.
    EXPECT_EQ(resolved["pushed"], keep_local ? 1 : 0);
    EXPECT_EQ(b.ok("account_conflicts"), json::array());
    const std::string winner = keep_local ? "from B" : "from A";
    EXPECT_EQ(title_on(b, id), winner);
    a.ok("account_sync");
    EXPECT_EQ(title_on(a, id), winner);
    if (keep_local) {
      // Pushed on the server's revision + 1.
      for (const auto& stored : service.items(vault_id)) {
        if (stored.id == id) {
          // The server was at revision 2, so the kept local version lands at 2 + 1 = 3.
          EXPECT_EQ(stored.revision, 3);
        }
      }
    }
    // Once resolved, the conflict is gone, so a second resolve finds nothing.
    EXPECT_ERROR(b.call("account_resolve", {{"id", id}, {"keepLocal", keep_local}}),
                 "sync_conflict_not_found");
  }
}

TEST_F(AccountItemCommands, DeleteReachesTheOtherDevice) {
  const std::string id = save(a, login("Mail"));
  b.ok("account_sync");
  auto round = a.ok("account_delete", {{"id", id}});
  // A delete answers the sync round that pushed it.
  EXPECT_EQ(round, json::parse(R"({"pulled":0,"pushed":1,"conflicts":[]})"));
  EXPECT_EQ(a.ok("account_items"), json::array());
  EXPECT_ERROR(a.call("account_get", {{"id", id}}), kMissingOrConflicted);
  // A second delete of the same id finds no item.
  EXPECT_ERROR(a.call("account_delete", {{"id", id}}), "item_not_found");
  b.ok("account_sync");
  EXPECT_EQ(b.ok("account_items"), json::array());
}

TEST_F(AccountItemCommands, CopyTakesTheUsernameOrTheSecretUnderALeaseTheNextCopyReplaces) {
  const std::string id = save(a, login("Mail", "p@ss"));
  auto copy = [&](std::string_view field) {
    return a.call("account_copy", {{"id", id}, {"field", field}});
  };
  auto leased = [&] {
    return a.with_native([](desktop::Native& n) { return n.clipboard_lease.has_value(); });
  };
  auto clear_if_due = [&] {
    a.with_native([](desktop::Native& n) { desktop::clear_clipboard_if_due(n, false); });
  };
  // Only the names "username" and "secret" are accepted, matched exactly, so "password" and
  // "Secret" are refused along with the other fields.
  for (std::string_view field : {"password", "Secret", "url", "title"}) {
    EXPECT_ERROR(copy(field), "不能复制这个字段。") << field;
  }
  EXPECT_FALSE(leased());

  ASSERT_TRUE(copy("username").has_value());
  EXPECT_EQ(a.shell->clipboard, "ada");
  clock.advance(20s);
  // This second copy replaces the first copy's lease.
  ASSERT_TRUE(copy("secret").has_value());
  EXPECT_EQ(a.shell->clipboard, "p@ss");
  clock.advance(29s);
  clear_if_due();
  // The lease runs from the latest copy, so nothing is cleared yet.
  EXPECT_EQ(a.shell->clipboard, "p@ss") << "49 s after the first copy, 29 s after the second";
  clock.advance(1s);
  clear_if_due();
  // 30 s after the second copy, the lease is due and the clipboard is cleared.
  EXPECT_FALSE(a.shell->clipboard.has_value());

  // A failed write keeps the lease there was.
  ASSERT_TRUE(copy("username").has_value());
  a.shell->write_result = desktop::ClipboardWrite::refused;
  EXPECT_ERROR(copy("secret"), "复制失败。");
  a.shell->write_result = desktop::ClipboardWrite::unavailable;
  // A refused write and an unavailable clipboard get different messages.
  EXPECT_ERROR(copy("secret"), "无法访问剪贴板。");
  // The username copy's lease survives both failed writes.
  EXPECT_TRUE(leased());
  a.with_native([](desktop::Native& n) { n.app_handle.reset(); });
  // Without an application handle the clipboard cannot be reached, and the answer is the same as
  // for an unavailable clipboard.
  EXPECT_ERROR(copy("secret"), "无法访问剪贴板。") << "no window system";
}

TEST_F(AccountItemCommands, AnItemThatDoesNotOpenIsListedSealedAndCannotBeCopied) {
  const std::string id = save(a, login("Mail"));
  // Another item's envelope does not open under this id.
  auto stored = service.items(vault_id);
  ASSERT_EQ(stored.size(), 1u);
  // The first item's envelope stored under another id does not open there. Sync keeps it anyway.
  service.seed_items(vault_id, {{"sealed-item", 1, stored[0].envelope}});
  a.ok("account_sync");
  auto sealed = a.ok("account_get", {{"id", "sealed-item"}});
  // A sealed item is answered with sealed:true and a null record.
  EXPECT_EQ(sealed, json::parse(R"({"id":"sealed-item","revision":1,"pending":false,)"
                                R"("sealed":true,"record":null})"));
  // The sealed item is still counted in the listing.
  EXPECT_EQ(a.ok("account_items").size(), 2u);
  EXPECT_ERROR(a.call("account_copy", {{"id", "sealed-item"}, {"field", "username"}}),
               "条目无法解密，不能复制。");
}

TEST_F(AccountItemCommands, OneTimeCodesAreReadAtTheProgramsClockAndCopiedOnlyWhenAsked) {
  // The RFC 6238 secret; the fake wall clock starts on a 30 s boundary.
  const std::string secret = "GEZDGNBVGY3DOOJQGEZDGNBVGY3DOOJQ";
  json with_code = login("Mail");
  with_code["extra"] = {{"totp", secret}};
  const std::string id = save(a, with_code);
  json blank = login("Blank");
  // A secret made only of whitespace counts as no secret.
  blank["extra"] = {{"totp", " \t"}};
  const std::string blank_id = save(a, blank);
  json broken = login("Broken");
  broken["extra"] = {{"totp", "otpauth://hotp/x?secret=GEZDGNBVGY3DOOJQ"}};
  const std::string broken_id = save(a, broken);
  const std::string plain_id = save(a, login("Plain"));

  constexpr std::string_view kNoCode = "这个条目不存在、已改变或没有验证码密钥；请重新选择。";
  // A blank secret, no secret and an unknown id all get one message.
  for (const std::string& gone : {blank_id, plain_id, std::string("no-such-item")}) {
    EXPECT_ERROR(a.call("account_totp_code", {{"id", gone}}), kNoCode);
  }
  EXPECT_ERROR(a.call("account_totp_code", {{"id", broken_id}}),
               totp::Totp::parse("otpauth://hotp/x?secret=GEZDGNBVGY3DOOJQ").error());
  b.with_state([](desktop::AccountState& s) { s.session.reset(); });
  // With B's session gone, the command answers the not-unlocked message.
  EXPECT_ERROR(b.call("account_totp_code", {{"id", id}}), "账号会话未解锁。");

  clock.advance(10s);
  const auto expected = totp::Totp::parse(secret)->code_at(1'800'000'010);
  const json reply = {{"code", expected.code.view()}, {"period", 30}, {"remaining", 20}};
  // The code is read 10 s past a 30 s boundary, so 30 - 10 = 20 s remain.
  EXPECT_EQ(a.ok("account_totp_code", {{"id", id}}), reply);
  EXPECT_EQ(a.ok("account_totp_code", {{"id", id}, {"copy", nullptr}}), reply);
  // A copy argument that is null, false or absent only reads the code.
  EXPECT_EQ(a.ok("account_totp_code", {{"id", id}, {"copy", false}}), reply);
  EXPECT_FALSE(a.shell->clipboard.has_value());
  // Reading alone writes nothing to the clipboard and takes no lease.
  EXPECT_FALSE(a.with_native([](desktop::Native& n) { return n.clipboard_lease.has_value(); }));

  EXPECT_EQ(a.ok("account_totp_code", {{"id", id}, {"copy", true}}), reply);
  EXPECT_EQ(a.shell->clipboard, std::string(expected.code.view()));
  // Copying the code takes a clipboard lease, as other copies do.
  EXPECT_TRUE(a.with_native([](desktop::Native& n) { return n.clipboard_lease.has_value(); }));
  a.shell->write_result = desktop::ClipboardWrite::refused;
  EXPECT_ERROR(a.call("account_totp_code", {{"id", id}, {"copy", true}}), "复制失败。");
  // A non-boolean copy value is refused when the arguments are parsed.
  EXPECT_ERROR(a.call("account_totp_code", {{"id", id}, {"copy", "yes"}}),
               "invalid args `copy` for command `account_totp_code`: invalid type: string, "
               "expected a boolean or null");
}

TEST_F(AccountItemCommands, GeneratePasswordNeedsASessionBeforeItLooksAtTheLength) {
  auto generate = [&](desktop_test::Device& device, std::uint64_t length) {
    return device.call("account_generate_password", {{"length", length}, {"symbols", false}});
  };
  b.with_state([](desktop::AccountState& s) { s.session.reset(); });
  for (std::uint64_t length : {15u, 16u, 129u}) {
    // Without a session, even the valid length 16 is refused, so the session check comes first.
    EXPECT_ERROR(generate(b, length), "请先登录账号。") << length;
  }
  for (std::uint64_t length : {15u, 129u}) {
    // Lengths just outside 16 to 128 are refused.
    EXPECT_ERROR(generate(a, length), "密码长度应为 16 至 128。") << length;
  }
  for (std::uint64_t length : {16u, 128u}) {
    auto password = generate(a, length);
    ASSERT_TRUE(password.has_value()) << password.error();
    const std::string text = json::parse(password->view());
    EXPECT_EQ(text.size(), length);
    // Both ends of the range are accepted. With symbols off, no symbol characters appear.
    EXPECT_EQ(text.find_first_of(client::password_alphabet::symbols), std::string::npos);
  }
}

// After 300 s without activity, before the idle loop has run: the commands
// that apply the rule answer the idle text, those that ignore its answer
// find no session, and copying and the generator do not run it at all.
TEST_F(AccountItemCommands, IdleForFiveMinutesEachCommandAnswersAsItsRuleSays) {
  const std::string id = save(a, login("Mail"));
  struct Case {
    std::string command;
    json args;
    // With an error set, the answer field is ignored.
    std::optional<std::string> error;  // none: the answer below
    json answer;
  };
  const std::vector<Case> cases = {
      {"account_save", {{"id", id}, {"record", login("x")}}, std::string(kIdleLocked), {}},
      {"account_delete", {{"id", id}}, std::string(kIdleLocked), {}},
      {"account_sync", {}, std::string(kIdleLocked), {}},
      {"account_resolve", {{"id", id}, {"keepLocal", true}}, std::string(kIdleLocked), {}},
      {"account_get", {{"id", id}}, std::string(kSessionClosed), {}},
      {"account_items", {}, std::nullopt, json::array()},
      {"account_conflicts", {}, std::nullopt, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case gets a fresh session, because the previous case ended B's.
    b.install(another_session());
    // The sync pulls A's item into B's journal and counts as activity.
    b.ok("account_sync");
    clock.advance(299.9s);
    // Listing items does not restart the idle time, so 299.9 s later the session is still alive.
    EXPECT_TRUE(b.call("account_items").has_value());
    // Now exactly 300 s have passed since the sync.
    clock.advance(100ms);
    // Cases with no args get an empty JSON object instead of null.
    auto answer = b.call(c.command, c.args.is_null() ? json::object() : c.args);
    if (c.error) {
      EXPECT_ERROR(answer, *c.error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(json::parse(answer->view()), c.answer);
    }
    // Whatever a case answers, the session has ended.
    EXPECT_FALSE(b.with_state([](desktop::AccountState& s) { return s.unlocked() != nullptr; }));
    EXPECT_EQ(journal_of(b).state.base.count(id), 1u) << "the journal was saved as it ended";
    // After the session ends, every later command answers the closed text.
    EXPECT_ERROR(b.call("account_sync"), kSessionClosed) << "once ended";
  }

  clock.advance(300s);
  // Copying and the generator do not run the idle rule, so they still work far past 300 s since
  // A's last activity, and A stays signed in.
  ASSERT_TRUE(a.call("account_copy", {{"id", id}, {"field", "username"}}).has_value());
  EXPECT_TRUE(a.call("account_generate_password", {{"length", 20}, {"symbols", true}}).has_value());
  EXPECT_TRUE(a.with_state([](desktop::AccountState& s) { return s.unlocked() != nullptr; }));
}

TEST_F(AccountItemCommands, ArgumentsOfTheWrongTypeAreRefusedBeforeAnyRequest) {
  // Only the request log's size is compared, so any request sent by these calls would show.
  const auto requests = service.log().size();
  EXPECT_ERROR(a.call("account_save", {{"record", "a title"}}),
               "invalid args `record` for command `account_save`: invalid type: string, expected "
               "struct AccountRecord");
  EXPECT_ERROR(a.call("account_save", {{"id", 7}, {"record", login("x")}}),
               "invalid args `id` for command `account_save`: invalid type: integer, expected a "
               "string or null");
  EXPECT_ERROR(a.call("account_generate_password", {{"length", -16}, {"symbols", true}}),
               "invalid args `length` for command `account_generate_password`: invalid type: "
               "integer, expected an unsigned integer");
  // A missing required key is refused like a wrong type.
  EXPECT_ERROR(a.call("account_resolve", {{"id", "x"}}),
               "invalid args `keepLocal` for command `account_resolve`: command account_resolve "
               "missing required key keepLocal");
  // No bad argument reached the service.
  EXPECT_EQ(service.log().size(), requests);
}

}  // namespace
