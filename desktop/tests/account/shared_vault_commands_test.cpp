// Shared vaults, their members and their items through the dispatcher: two
// accounts, each on a program of its own, on one account double.
#include <gtest/gtest.h>

#include <string>

#include "two_devices_fixture.hpp"

namespace {

using desktop_test::Device;
using nlohmann::json;

constexpr std::string_view kMember = "bob@example.com";

// Every item command here takes this login record. Only the title changes, and that is what
// `titles` reads to tell items apart.
json login(std::string_view title) {
  return {{"title", title},
          {"username", "ada"},
          {"password", "hunter2"},
          {"url", "https://example.com"},
          {"notes", ""}};
}

// Device `a` holds the owner and device `b` a second account registered under kMember. Both talk
// to the one service double and share the one fake clock inherited from TwoDevices.
class SharedVaultCommands : public desktop_test::TwoDevices {
 protected:
  // The owner on `a`, the member on `b`.
  SharedVaultCommands() {
    // This must run before anything reads `vault_id`, which the tests use as the owner's personal
    // vault.
    register_on_a();
    // The member needs an account of its own before an invite can name its address and store a
    // wrap for it.
    register_on(b, kMember);
  }

  // A vault of the owner's, with the member invited at `access`.
  std::string shared_vault(std::string_view access = "write") {
    // The vault id comes from the row that create answers with. The invite then adds the member at
    // `access`, which defaults to write.
    const std::string id = a.ok("account_vault_create", {{"name", "Family"}})["vault_id"];
    a.ok("account_vault_invite", {{"vaultId", id}, {"email", kMember}, {"access", access}});
    return id;
  }

  std::string member_id() {
    // This dereferences `b`'s session, so it is only valid while `b` is signed in.
    return b.with_state([](desktop::AccountState& s) { return s.session->account_id(); });
  }
  // The number of shared vaults the device holds opened. Tests watch this table grow on a first
  // open and empty on delete, leave, removal, idle or a change of account.
  static std::size_t kept(Device& d) {
    return d.with_state([](desktop::AccountState& s) { return s.shared_vaults.size(); });
  }
  static std::optional<platform::Uptime> activity(Device& d) {
    // Tests advance the clock before reading this, so a command that marks activity leaves a
    // different value from one that does not.
    return d.with_state([](desktop::AccountState& s) { return s.last_activity_at; });
  }
  // Tests take this count before a command and compare it afterwards to show that the command sent
  // nothing.
  std::size_t requests() { return service.log().size(); }

  // The row of that vault in a vault list.
  static json row_of(const json& rows, std::string_view id) {
    // This is a linear search by vault id. When no row matches, the result is JSON null.
    for (const auto& row : rows) {
      if (row["vault_id"] == id) return row;
    }
    return nullptr;
  }

  static std::vector<std::string> titles(const json& items) {
    std::vector<std::string> out;
    // Titles come out in the order the listing gives its items.
    for (const auto& item : items) out.push_back(item["record"]["title"]);
    return out;
  }
};

TEST_F(SharedVaultCommands, CreatingTrimsTheNameAndKeepsTheVaultOpened) {
  // The name has an ideographic space (U+3000) in front and a newline behind. The row's "Family"
  // shows that trimming covers Unicode whitespace as well as ASCII.
  const json row = a.ok("account_vault_create", {{"name", "\u3000 Family \n"}});
  const std::string id = row["vault_id"];
  // A new vault counts only its owner as a member, so the count is 1. `owner_email` is null on the
  // owner's own row.
  EXPECT_EQ(row, json({{"vault_id", id},
                       {"kind", "shared"},
                       {"name", "Family"},
                       {"role", "owner"},
                       {"access", "write"},
                       {"member_count", 1},
                       {"owner_email", nullptr},
                       {"openable", true}}));
  // Creating the vault put it straight into the table, so no separate open is needed.
  EXPECT_EQ(kept(a), 1u);
  // Already opened: the first item command asks the service for nothing but
  // the item's own round.
  const auto before = service.count("GET", "vaults");
  a.ok("account_shared_save", {{"vaultId", id}, {"id", nullptr}, {"record", login("Router")}});
  // No vault list was fetched: the save found the vault already opened.
  EXPECT_EQ(service.count("GET", "vaults"), before);

  const json listed = a.ok("account_vaults");
  // The listing holds the personal vault and the new shared one.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(row_of(listed, vault_id)["kind"], "shared");
  EXPECT_EQ(row_of(listed, id)["name"], "Family");
  // The caller's wrap never leaves the listing.
  EXPECT_FALSE(row_of(listed, id).contains("my_wrap"));
}

TEST_F(SharedVaultCommands, NameAndAccessAreCheckedBeforeTheSessionAndSendNothing) {
  // Locking first means that any argument which passes its own check goes on to the session check.
  // That gives each case one of two messages, which shows the order of the checks.
  a.ok("account_lock");
  std::string hundred;
  // 100 copies of a three-byte UTF-8 character make 300 bytes. The first case passing the name
  // check shows the 1–100 bound counts characters, not bytes.
  for (int i = 0; i < 100; ++i) hundred += "库";
  struct Case {
    std::string_view command;
    json args;
    std::string_view error;
  };
  // A name of 100 characters gets past the name check and a name of 101 does not. Whitespace alone
  // trims to empty. "Write" and " read" are refused, so the access is matched exactly with no case
  // folding or trimming, while "read" gets past it to the session check.
  const Case cases[] = {
      {"account_vault_create", {{"name", hundred}}, "账号会话已关闭，请重新登录。"},
      {"account_vault_create", {{"name", hundred + "库"}}, "共享库名称需要 1–100 个字符。"},
      {"account_vault_create", {{"name", " \t\u3000"}}, "共享库名称需要 1–100 个字符。"},
      {"account_vault_invite",
       {{"vaultId", "v"}, {"email", "X"}, {"access", "Write"}},
       "权限只能是只读或可编辑。"},
      {"account_vault_set_access",
       {{"vaultId", "v"}, {"accountId", "m"}, {"access", " read"}},
       "权限只能是只读或可编辑。"},
      {"account_vault_set_access",
       {{"vaultId", "v"}, {"accountId", "m"}, {"access", "read"}},
       "账号会话已关闭，请重新登录。"},
      {"account_vaults", json::object(), "账号会话已关闭，请重新登录。"},
      {"account_shared_items", {{"vaultId", "v"}}, "账号会话已关闭，请重新登录。"},
  };
  const auto sent = requests();
  for (const auto& c : cases) {
    // On a failure, the trace prints the arguments of the row that failed.
    SCOPED_TRACE(c.args.dump());
    EXPECT_ERROR(a.call(c.command, c.args), c.error);
  }
  // None of the refused commands reached the service.
  EXPECT_EQ(requests(), sent);
}

TEST_F(SharedVaultCommands, InvitingSendsTheNormalisedAddressAndAnswersTheServices) {
  const std::string id = a.ok("account_vault_create", {{"name", "Family"}})["vault_id"];
  const json answered =
      a.ok("account_vault_invite",
           {{"vaultId", id}, {"email", "  BOB@Example.COM\n"}, {"access", "read"}});
  // The command answers with the address after lower-casing and trimming.
  EXPECT_EQ(answered, kMember);
  const auto log = service.log();
  // The invite request is found by the ending of its path, wherever it falls in the log.
  const auto invite = std::find_if(log.begin(), log.end(),
                                   [](const auto& r) { return r.path.ends_with("/invite"); });
  ASSERT_NE(invite, log.end());
  // The service received the normalised address, not the typed one.
  EXPECT_EQ(json::parse(invite->body)["email"], kMember);

  const json detail = a.ok("account_vault_detail", {{"vaultId", id}});
  // Unlike a listing row, the detail answer carries no `kind`.
  EXPECT_FALSE(detail.contains("kind"));
  EXPECT_EQ(detail["role"], "owner");
  ASSERT_EQ(detail["members"].size(), 2u);
  // The owner comes first and the invited member second. `has_wrap` is true because the invite
  // also stored the member's wrap.
  EXPECT_EQ(detail["members"][1], json({{"account_id", member_id()},
                                        {"email", kMember},
                                        {"role", "member"},
                                        {"access", "read"},
                                        {"has_wrap", true},
                                        {"has_identity", true}}));

  // The member sees its personal vault plus the shared one, at the access it was invited with. The
  // vault is openable because its wrap exists.
  const json theirs = b.ok("account_vaults");
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(row_of(theirs, id)["access"], "read");
  EXPECT_EQ(row_of(theirs, id)["openable"], true);
}

TEST_F(SharedVaultCommands, AVaultWithoutTheCallersWrapIsNotOpenable) {
  const std::string id = a.ok("account_vault_create", {{"name", "Family"}})["vault_id"];
  // The invitation lands, the wrap for the member does not.
  service.script("PUT", "vaults/" + id + "/wraps/" + member_id(),
                 desktop_test::service_refuses(500, R"({"error":"boom"})"));
  // The invite command fails with the text from the service's error body, even though the invite
  // request that came before it went through.
  EXPECT_ERROR(
      a.call("account_vault_invite", {{"vaultId", id}, {"email", kMember}, {"access", "write"}}),
      "boom");
  const json theirs = b.ok("account_vaults");
  ASSERT_EQ(theirs.size(), 2u);
  const std::string personal =
      b.with_state([](desktop::AccountState& s) { return s.session->vault_id(); });
  // A personal vault needs no wrap to be openable.
  EXPECT_EQ(row_of(theirs, personal)["openable"], true) << "not shared: openable without a wrap";
  EXPECT_EQ(row_of(theirs, id)["openable"], false);
  // Opening without a wrap fails, and nothing is added to the member's table.
  EXPECT_ERROR(b.call("account_shared_items", {{"vaultId", id}}), "vault_key_unavailable");
  EXPECT_EQ(kept(b), 0u);
}

// Delete, leave and removal take the vault out of the table only once the
// service has done it; a failure changes neither the table nor the activity.
TEST_F(SharedVaultCommands, TheTableLosesAVaultOnlyAfterTheServiceDidIt) {
  // `on_member` chooses device `b` for leave, the only command the member runs. The removal row's
  // method and suffix are replaced below, because its path needs the member's id.
  struct Case {
    std::string_view command;
    std::string method;
    std::string suffix;  // of the path after "vaults/{id}"
    bool on_member;
  };
  const Case cases[] = {
      {"account_vault_delete", "DELETE", "", false},
      {"account_vault_leave", "POST", "/leave", true},
      {"account_vault_remove_member", "POST", "/members/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case needs a fresh vault, since the successful half of the case before it took its
    // vault away.
    const std::string id = shared_vault();
    Device& d = c.on_member ? b : a;
    // Opening on the acting device first puts the vault in its table, so the test can show that a
    // failed command keeps it there.
    d.ok("account_shared_items", {{"vaultId", id}});
    ASSERT_EQ(d.with_state([&](auto& s) { return s.shared_vaults.count(id); }), 1u);
    json args = {{"vaultId", id}};
    if (c.command == "account_vault_remove_member") args["accountId"] = member_id();
    const std::string path = c.command == "account_vault_remove_member"
                                 ? "vaults/" + id + "/members/" + member_id()
                                 : "vaults/" + id + c.suffix;
    const std::string method = c.command == "account_vault_remove_member" ? "DELETE" : c.method;
    // The fault refuses exactly the request this command sends, before the double changes
    // anything.
    service.script(method, path, desktop_test::service_refuses(503, R"({"error":"down"})"));
    // Advancing five seconds means a new activity mark would differ from `before`.
    clock.advance(std::chrono::seconds(5));
    const auto before = activity(d);
    EXPECT_ERROR(d.call(c.command, args), "down");
    EXPECT_EQ(d.with_state([&](auto& s) { return s.shared_vaults.count(id); }), 1u);
    EXPECT_EQ(activity(d), before);

    service.clear_faults();
    // Once the fault is cleared, the same arguments succeed with a null answer. Only then does the
    // vault leave the table and the activity move.
    EXPECT_EQ(d.ok(c.command, args), nullptr);
    EXPECT_EQ(d.with_state([&](auto& s) { return s.shared_vaults.count(id); }), 0u);
    EXPECT_NE(activity(d), before);
  }
}

TEST_F(SharedVaultCommands, AfterARemovalTheNextItemCommandOpensWithTheNewKey) {
  const std::string id = shared_vault();
  a.ok("account_shared_save", {{"vaultId", id}, {"id", nullptr}, {"record", login("Router")}});
  // As the previous test shows, the removal takes the vault out of `a`'s table, so the next item
  // command has to open it again.
  a.ok("account_vault_remove_member", {{"vaultId", id}, {"accountId", member_id()}});
  const auto lists = service.count("GET", "vaults");
  const json items = a.ok("account_shared_items", {{"vaultId", id}});
  // Exactly one vault list is fetched to open the vault again.
  EXPECT_EQ(service.count("GET", "vaults"), lists + 1) << "opened afresh";
  EXPECT_EQ(titles(items), std::vector<std::string>{"Router"});
  // The item saved before the removal is still readable.
  EXPECT_EQ(items[0]["sealed"], false);
  // The removed member no longer finds the vault, and its listing is down to its personal vault.
  EXPECT_ERROR(b.call("account_shared_items", {{"vaultId", id}}), "vault_not_found");
  EXPECT_EQ(b.ok("account_vaults").size(), 1u);
}

TEST_F(SharedVaultCommands, TheFirstListingOpensTheVaultAndTheSecondSendsNothing) {
  const std::string id = shared_vault();
  a.ok("account_shared_save", {{"vaultId", id}, {"id", nullptr}, {"record", login("Router")}});

  // Counting starts after the owner's save, so only the member's opening requests are collected
  // below.
  const auto sent = requests();
  EXPECT_EQ(titles(b.ok("account_shared_items", {{"vaultId", id}})),
            std::vector<std::string>{"Router"});
  const auto log = service.log();
  std::vector<std::string> opening;
  for (auto i = sent; i < log.size(); ++i) opening.push_back(log[i].method + " " + log[i].path);
  // Opening asks for the vault list and then one round of changes, in that order and nothing else.
  EXPECT_EQ(opening, (std::vector<std::string>{"GET vaults", "GET sync/changes"}));

  EXPECT_EQ(titles(b.ok("account_shared_items", {{"vaultId", id}})),
            std::vector<std::string>{"Router"});
  // The second listing sends no request at all.
  EXPECT_EQ(requests(), log.size()) << "answered from the table";
}

TEST_F(SharedVaultCommands, AFailedFirstRoundKeepsTheVaultOutAndStillCountsAsActivity) {
  const std::string id = shared_vault();
  // The vault list still answers, so the opening fails at its round of changes.
  service.script("GET", "sync/changes", desktop_test::service_refuses(503, R"({"error":"down"})"));
  clock.advance(std::chrono::seconds(5));
  const auto before = activity(b);
  EXPECT_ERROR(b.call("account_shared_items", {{"vaultId", id}}), "down");
  EXPECT_EQ(kept(b), 0u);
  // Activity is marked before the opening, so even a failed first round counts.
  EXPECT_NE(activity(b), before) << "marked before the opening";
  service.clear_faults();
  b.ok("account_shared_items", {{"vaultId", id}});
  // With the fault cleared, the same command opens the vault and keeps it.
  EXPECT_EQ(kept(b), 1u);
}

TEST_F(SharedVaultCommands, OnlySharedVaultsOpen) {
  // The owner's personal vault exists but is not shared, so it gets the same not-found answer as
  // an unknown id. Neither attempt is added to the table.
  EXPECT_ERROR(a.call("account_shared_items", {{"vaultId", vault_id}}), "vault_not_found");
  EXPECT_ERROR(a.call("account_shared_sync", {{"vaultId", "no-such-vault"}}), "vault_not_found");
  EXPECT_EQ(kept(a), 0u);
}

TEST_F(SharedVaultCommands, ReadAccessRefusesWritesBeforeAnythingIsStagedOrSent) {
  const std::string id = shared_vault("read");
  const std::string item =
      a.ok("account_shared_save", {{"vaultId", id}, {"id", nullptr}, {"record", login("Router")}});
  b.ok("account_shared_items", {{"vaultId", id}});
  // The count is taken after the member's opening, so its requests do not count as writes.
  const auto sent = requests();
  // A new item, an edit and a delete are each refused by the access check alone.
  EXPECT_ERROR(
      b.call("account_shared_save", {{"vaultId", id}, {"id", nullptr}, {"record", login("Mine")}}),
      "你在这个共享库里只有只读权限。");
  EXPECT_ERROR(
      b.call("account_shared_save", {{"vaultId", id}, {"id", item}, {"record", login("X")}}),
      "你在这个共享库里只有只读权限。");
  EXPECT_ERROR(b.call("account_shared_delete", {{"vaultId", id}, {"id", item}}),
               "你在这个共享库里只有只读权限。");
  // Nothing was sent to the service.
  EXPECT_EQ(requests(), sent);
  const json mine = b.ok("account_shared_get", {{"vaultId", id}, {"id", item}});
  // Reading still works, and `pending` false shows that none of the refused writes was staged.
  EXPECT_EQ(mine["pending"], false);
  EXPECT_EQ(mine["record"]["title"], "Router");
}

TEST_F(SharedVaultCommands, AConflictedItemCannotBeReadOrSavedUntilResolved) {
  const std::string id = shared_vault();
  const std::string item =
      a.ok("account_shared_save", {{"vaultId", id}, {"id", nullptr}, {"record", login("Router")}});
  b.ok("account_shared_items", {{"vaultId", id}});
  // The owner saves a second revision after the member opened the vault, so the member's table
  // still holds the first one.
  a.ok("account_shared_save", {{"vaultId", id}, {"id", item}, {"record", login("Router (A)")}});
  // B's edit is based on the first revision: the round keeps it as a conflict.
  EXPECT_EQ(b.ok("account_shared_save", {{"vaultId", id}, {"id", item}, {"record", login("B")}}),
            item);
  // A conflicted item gives the same message as an id that does not exist.
  EXPECT_ERROR(b.call("account_shared_get", {{"vaultId", id}, {"id", item}}),
               "条目不存在或正处于冲突中。");
  // Further saves to the item are refused until the conflict is resolved.
  EXPECT_ERROR(
      b.call("account_shared_save", {{"vaultId", id}, {"id", item}, {"record", login("C")}}),
      "sync_conflict_unresolved");
  EXPECT_ERROR(b.call("account_shared_get", {{"vaultId", id}, {"id", "no-such-item"}}),
               "条目不存在或正处于冲突中。");

  const json round = b.ok("account_shared_sync", {{"vaultId", id}});
  // A round of changes reports the item as still in conflict.
  EXPECT_EQ(round["conflicts"], json::array({item}));
}

TEST_F(SharedVaultCommands, AFirstSyncReportsTheSecondRoundAndADeleteItsOwn) {
  const std::string id = shared_vault();
  const std::string item =
      a.ok("account_shared_save", {{"vaultId", id}, {"id", nullptr}, {"record", login("Router")}});
  // The member had not opened the vault, so this sync opens it first. The item arrives in the
  // opening round, and the answer reports only the second round: nothing pulled, nothing pushed.
  EXPECT_EQ(b.ok("account_shared_sync", {{"vaultId", id}}),
            json({{"pulled", 0}, {"pushed", 0}, {"conflicts", json::array()}}));
  // The delete answers with a round of its own, which pushes the one deletion.
  EXPECT_EQ(b.ok("account_shared_delete", {{"vaultId", id}, {"id", item}}),
            json({{"pulled", 0}, {"pushed", 1}, {"conflicts", json::array()}}));
  // The owner's round pulls that deletion, after which its listing is empty.
  EXPECT_TRUE(a.ok("account_shared_sync", {{"vaultId", id}})["pulled"] == 1);
  EXPECT_TRUE(a.ok("account_shared_items", {{"vaultId", id}}).empty());
}

TEST_F(SharedVaultCommands, AnotherAccountOnTheSameProgramCannotReachTheFirstsVault) {
  const std::string id = shared_vault();
  // The owner opens the vault on `a` so that the table is not empty before the switch.
  a.ok("account_shared_items", {{"vaultId", id}});
  // A third account signs in on the owner's program without a lock between.
  constexpr std::string_view kThird = "carol@example.com";
  register_on(a, kThird);
  // Signing in a different account empties the table, so the new account cannot reach a vault
  // opened by the one before.
  EXPECT_EQ(kept(a), 0u);
  EXPECT_ERROR(a.call("account_shared_items", {{"vaultId", id}}), "vault_not_found");
}

TEST_F(SharedVaultCommands, AnIdleSessionEndsAndEveryCommandFindsItClosed) {
  const std::string id = shared_vault();
  a.ok("account_shared_items", {{"vaultId", id}});
  // This is 300 seconds with no activity, the same span after which the sign-in tests see a
  // session end.
  clock.advance(std::chrono::seconds(300));
  EXPECT_ERROR(a.call("account_vault_detail", {{"vaultId", id}}), "账号会话已关闭，请重新登录。");
  // The first command after the idle span finds the session closed and the opened vaults gone.
  EXPECT_EQ(kept(a), 0u);
  // Ending an idle session leaves the journal file on disk.
  EXPECT_TRUE(std::filesystem::exists(a.journal_file()));
  EXPECT_ERROR(a.call("account_shared_items", {{"vaultId", id}}), "账号会话已关闭，请重新登录。");
}

}  // namespace
