// Every identity, vault, member, wrap, device, reset, sync and OAuth call
// once against the double's real state, and the double's refusals.
#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_test_support.hpp"
#include "srp_server.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/sealed_box.hpp"
#include "vault_core/sharing.hpp"
#include "vault_core/uuid.hpp"

namespace {

using account::sharing::IdentityKeypair;
using client::member;
using record::Value;

// Posts an identity key for the account and returns the pair.
IdentityKeypair give_identity(const account::AccountClient& c, const core::SecretText& token) {
  // Makes a fresh keypair, wraps it under a fixed 32-byte key, writes the wrap as text with
  // record::write and posts it with the public key text. Either failure throws, so a test using it
  // cannot go on without an identity. The returned pair is kept for later unwrapping of vault keys
  // and opening of sealed patches.
  auto pair = IdentityKeypair::generate();
  // Nothing in these tests unwraps with this key, so any 32 bytes serve.
  const std::vector<unsigned char> wrap_key(32, 9);
  auto wrapped = account::sharing::wrap_identity_with_material(wrap_key, pair);
  if (!wrapped) throw std::runtime_error("wrap");
  const auto text = record::write(*wrapped);
  auto posted = c.post_identity(token, pair.public_key_text(), text.view());
  if (!posted) throw std::runtime_error("post_identity: " + posted.error());
  return pair;
}

core::Envelope seal(const account::DerivedVaultKey& key, std::string_view vault,
                    std::string_view id, std::uint64_t revision, std::string_view text) {
  auto envelope = key.encrypt_item(vault, id, revision, core::as_bytes(text));
  if (!envelope) throw std::runtime_error("seal");
  return std::move(*envelope);
}

// The outer result reports whether the request worked and the inner optional reports whether an
// identity exists. Before any post the request succeeds with an empty optional, so a missing
// identity is not an error; after the post the stored key equals the posted one.
TEST_F(AccountTest, IdentityIsPostedOnce) {
  const auto c = client();
  const auto token = signed_in("a@example.com");
  auto none = c.get_identity(token);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  const auto pair = give_identity(c, token);
  auto stored = c.get_identity(token);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->public_key, pair.public_key_text());
  // A second identity is answered ok false.
  EXPECT_ERROR(c.post_identity(token, pair.public_key_text(), (*stored)->wrapped_private),
               "request_failed");
}

TEST_F(AccountTest, SharedVaultMembersAndWraps) {
  const auto c = client();
  const auto owner = signed_in("owner@example.com");
  const auto guest = signed_in("guest@example.com");
  const auto guest_keys = give_identity(c, guest);
  // Read straight from the double, so the id that invite returns can be checked against the real
  // account.
  const auto guest_id = service_.account("guest@example.com")->account_id;

  auto vault_id = c.create_vault(owner, "Team");
  ASSERT_TRUE(vault_id.has_value()) << vault_id.error();
  // The address is given in upper case, and the assertion below still expects the guest's account,
  // so the invite's email lookup must not depend on case.
  auto invited = c.invite_member(owner, *vault_id, "GUEST@example.com", "write");
  ASSERT_TRUE(invited.has_value()) << invited.error();
  EXPECT_EQ(invited->account_id, guest_id);
  // The invite reply carries the guest's posted identity key, which is why give_identity runs
  // first; the owner wraps the vault key to exactly this key.
  EXPECT_EQ(invited->public_key, guest_keys.public_key_text());

  const auto key = account::DerivedVaultKey::generate_random();
  auto wrapped =
      account::sharing::wrap_vault_key(invited->public_key, *vault_id, guest_id, key.bytes());
  ASSERT_TRUE(wrapped.has_value());
  const std::string fp = account::sharing::vault_key_fingerprint(key.bytes());
  ASSERT_TRUE(c.put_wrap(owner, *vault_id, guest_id, *wrapped, fp).has_value());

  // The guest finds its wrap and opens the vault key with it.
  auto listed = c.list_vaults(guest);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Two vaults: the personal vault the guest's account was created with, plus the shared "Team"
  // vault.
  ASSERT_EQ(listed->size(), 2u);
  // The list order is not relied on, so the shared vault is found by its kind.
  const auto shared = std::find_if(listed->begin(), listed->end(),
                                   [](const auto& v) { return v.kind == "shared"; });
  ASSERT_NE(shared, listed->end());
  EXPECT_EQ(shared->name, "Team");
  EXPECT_EQ(shared->owner_email, "owner@example.com");
  // The owner and the guest.
  EXPECT_EQ(shared->member_count, 2);
  ASSERT_TRUE(shared->my_wrap.has_value());
  auto opened = account::sharing::unwrap_vault_key(guest_keys.private_key(), *vault_id, guest_id,
                                                   shared->my_wrap->wrapped_key);
  ASSERT_TRUE(opened.has_value());
  // The guest's unwrapped bytes must equal the key the owner generated.
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), key.bytes().begin()));

  auto detail = c.vault_detail(owner, *vault_id);
  ASSERT_TRUE(detail.has_value()) << detail.error();
  ASSERT_EQ(detail->members.size(), 2u);
  // The two member rows can come in either order, so the guest's row is picked by its account id.
  const auto& guest_row =
      detail->members[1].account_id == guest_id ? detail->members[1] : detail->members[0];
  EXPECT_TRUE(guest_row.has_wrap);
  EXPECT_EQ(guest_row.key_fp, fp);
  EXPECT_EQ(guest_row.access, "write");

  ASSERT_TRUE(c.set_member_access(owner, *vault_id, guest_id, "read").has_value());
  // The lowered access shows in the guest's own detail, not only in the owner's.
  EXPECT_EQ(c.vault_detail(guest, *vault_id)->access, "read");
  ASSERT_TRUE(c.remove_member(owner, *vault_id, guest_id).has_value());
  // Once removed, the guest gets vault_not_found rather than a permission error.
  EXPECT_ERROR(c.vault_detail(guest, *vault_id), "vault_not_found");

  // A member leaves with {}; the owner deletes.
  ASSERT_TRUE(c.invite_member(owner, *vault_id, "guest@example.com", "read").has_value());
  // After leaving, only the guest's personal vault is listed.
  ASSERT_TRUE(c.leave_vault(guest, *vault_id).has_value());
  EXPECT_EQ(c.list_vaults(guest)->size(), 1u);
  ASSERT_TRUE(c.delete_vault(owner, *vault_id).has_value());
  EXPECT_ERROR(c.vault_detail(owner, *vault_id), "vault_not_found");
}

TEST_F(AccountTest, SyncPullsSnapshotsAndPagesAndPushesAtTheCurrentRevision) {
  const auto c = client();
  const auto token = signed_in("a@example.com");
  const std::string vault = service_.account("a@example.com")->vault_id;
  const auto key = account::DerivedVaultKey::generate_random();
  const std::string id = core::new_identifier();

  // Each change is {id, base revision, envelope}; base 0 creates the item. It is sealed at
  // revision 1, the revision the first apply gives it, and seq 1 is the vault's first change.
  const std::vector<account::PushChange> create = {{id, 0, seal(key, vault, id, 1, "one")}};
  auto pushed = c.sync_push_vault(token, create, std::nullopt);
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  ASSERT_EQ(pushed->results.size(), 1u);
  EXPECT_EQ(pushed->results[0].status, "applied");
  EXPECT_EQ(pushed->results[0].revision, 1);
  EXPECT_EQ(pushed->results[0].seq, 1);

  // A stale base revision is a conflict carrying the server's state.
  const std::vector<account::PushChange> update = {{id, 1, seal(key, vault, id, 2, "two")}};
  // The first push applies and moves the item from revision 1 to 2; the same push repeated still
  // names base 1, which is now stale.
  ASSERT_TRUE(c.sync_push_vault(token, update, std::nullopt).has_value());
  auto stale = c.sync_push_vault(token, update, std::nullopt);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->results[0].status, "conflict");
  ASSERT_TRUE(stale->results[0].server.has_value());
  EXPECT_EQ(stale->results[0].server->revision, 2);
  // The conflict returns the server's copy, which is the envelope the previous push stored.
  EXPECT_EQ(stale->results[0].server->envelope, update[0].envelope);

  // The stored envelope opens with the vault key at its revision.
  const auto stored = service_.items(vault);
  ASSERT_EQ(stored.size(), 1u);
  auto plain = key.decrypt_item(vault, id, 2, *stored[0].envelope);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->data(), plain->data() + plain->size()), "two");

  // Since 0: a snapshot; since 1: the changes after it.
  auto snapshot = c.sync_pull_vault(token, 0, std::nullopt);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  const auto* full = std::get_if<vault_sync::PullSnapshot>(&snapshot->value);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->head, 2);
  ASSERT_EQ(full->items.size(), 1u);
  EXPECT_EQ(full->items[0].revision, 2);

  // Base 2 with no envelope deletes the item as seq 3. The three adds that follow take seqs 4, 5
  // and 6, which makes the head 6.
  const std::vector<account::PushChange> remove = {{id, 2, std::nullopt}};
  ASSERT_EQ(c.sync_push_vault(token, remove, std::nullopt)->results[0].status, "applied");
  for (int i = 0; i < 3; ++i) {
    const std::string other = core::new_identifier();
    const std::vector<account::PushChange> add = {{other, 0, seal(key, vault, other, 1, "x")}};
    ASSERT_TRUE(c.sync_push_vault(token, add, std::nullopt).has_value());
  }
  // With pages of two, a pull since 1 returns seq 2 (the update) and seq 3 (the delete), which is
  // why the second change is deleted and has no envelope.
  service_.set_page_size(2);
  auto page = c.sync_pull_vault(token, 1, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error();
  const auto* changes = std::get_if<vault_sync::PullChanges>(&page->value);
  ASSERT_NE(changes, nullptr);
  EXPECT_EQ(changes->head, 6);
  ASSERT_EQ(changes->changes.size(), 2u);
  EXPECT_EQ(changes->changes[0].seq, 2);
  EXPECT_TRUE(changes->changes[1].deleted);
  EXPECT_FALSE(changes->changes[1].envelope.has_value());

  // A cursor above the head, or below a compaction point, gets a snapshot.
  service_.compact(vault, 4);
  for (const std::int64_t since : {std::int64_t{7}, std::int64_t{3}}) {
    auto pulled = c.sync_pull_vault(token, since, std::nullopt);
    ASSERT_TRUE(pulled.has_value());
    EXPECT_TRUE(std::holds_alternative<vault_sync::PullSnapshot>(pulled->value)) << since;
  }
  auto after = c.sync_pull_vault(token, 4, std::nullopt);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(std::holds_alternative<vault_sync::PullChanges>(after->value));

  // The reset deletes the live items (three) and logs each deletion.
  auto reset = c.reset_vault(token, " A@example.com");
  ASSERT_TRUE(reset.has_value()) << reset.error();
  EXPECT_EQ(*reset, 3u);
  // A fresh snapshot after the reset has no items.
  auto emptied = c.sync_pull_vault(token, 0, std::nullopt);
  EXPECT_TRUE(std::get<vault_sync::PullSnapshot>(emptied->value).items.empty());
}

TEST_F(AccountTest, ChangeNumbersAcrossVaultsLeaveGaps) {
  // With shared_sequence set, the double draws change numbers for every vault from one counter.
  testing_doubles::AccountServiceDouble::Options options;
  options.shared_sequence = true;
  testing_doubles::AccountServiceDouble shared_numbers(options);
  const auto c = client(testing_support::generous_bound, shared_numbers.origin());
  shared_numbers.create_account("a@example.com");
  const core::SecretText token(shared_numbers.issue_token("a@example.com"));
  auto team = c.create_vault(token, "Team");
  ASSERT_TRUE(team.has_value());
  const auto key = account::DerivedVaultKey::generate_random();
  std::vector<std::int64_t> personal_seqs;
  for (int i = 0; i < 2; ++i) {
    for (const std::optional<std::string_view> vault :
         {std::optional<std::string_view>(), std::optional<std::string_view>(*team)}) {
      const std::string id = core::new_identifier();
      const std::vector<account::PushChange> add = {{id, 0, seal(key, "v", id, 1, "x")}};
      auto pushed = c.sync_push_vault(token, add, vault);
      ASSERT_TRUE(pushed.has_value()) << pushed.error();
      if (!vault) personal_seqs.push_back(*pushed->results[0].seq);
    }
  }
  // The personal vault sees 1 and 3: seq 2 went to the team vault, which leaves a gap.
  EXPECT_EQ(personal_seqs, (std::vector<std::int64_t>{1, 3}));
}

// A reply lost after the change leaves the change made; lost before it,
// nothing; and a fault hits only the requests it counts.
TEST_F(AccountTest, FaultsHitTheNthRequestBeforeOrAfterTheChange) {
  const auto c = client();
  const auto token = signed_in("a@example.com");
  const std::string vault = service_.account("a@example.com")->vault_id;
  const auto key = account::DerivedVaultKey::generate_random();
  const auto push_new = [&] {
    const std::string id = core::new_identifier();
    const std::vector<account::PushChange> add = {{id, 0, seal(key, vault, id, 1, "x")}};
    return error_text(c.sync_push_vault(token, add, std::nullopt));
  };
  testing_doubles::Fault lost;
  // With drop set and before_change unset, the double applies the push and then drops the reply.
  // The client sees a network error, yet one item exists.
  lost.drop = true;
  service_.script("POST", "sync/push", lost);
  EXPECT_EQ(push_new(), "account_network_error");
  EXPECT_EQ(service_.items(vault).size(), 1u) << "applied, reply lost";

  // The same drop before the change: again a network error, but the count stays at 1.
  lost.before_change = true;
  service_.script("POST", "sync/push", lost);
  EXPECT_EQ(push_new(), "account_network_error");
  EXPECT_EQ(service_.items(vault).size(), 1u) << "never applied";

  // replaced_by leaves before_change unset, so the 503 replaces the reply of a push that was
  // applied. first = 2 and times = 1 make it hit only the second push after scripting. The count
  // is 1 + 3 = 4, because the push answered busy was applied as well.
  testing_doubles::Fault second = replaced_by(503, R"({"error":"busy"})");
  second.first = 2;
  second.times = 1;
  service_.script("POST", "sync/push", second);
  EXPECT_EQ(push_new(), "");
  // The error field of the failure body, "busy", comes back as the client's error.
  EXPECT_EQ(push_new(), "busy");
  EXPECT_EQ(push_new(), "");
  EXPECT_EQ(service_.items(vault).size(), 4u);
}

TEST_F(AccountTest, OAuthClientConsentGrantAndDeviceRequest) {
  const auto c = client();
  const auto token = signed_in("a@example.com");
  const auto identity = give_identity(c, token);
  const auto client_keys = IdentityKeypair::generate();
  const auto approval = IdentityKeypair::generate();

  const Value registration = Value::object(
      {member("client_type", Value::text("public")), member("name", Value::text("Tool")),
       member("redirect_uris", Value::array({Value::text("tool://cb")}))});
  auto registered = c.request_value(account::Method::post, "oauth/clients", &token, &registration,
                                    account::reply_limit);
  ASSERT_TRUE(registered.has_value()) << registered.error();
  // The double assigns the id, so it is read from the reply.
  const std::string client_id(registered->find("client_id")->text_view());

  auto info = c.oauth_authorize_info(token, client_id);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->find("client")->find("name")->text_view(), "Tool");

  const std::string vault = service_.account("a@example.com")->vault_id;
  const auto consent = [&](std::string_view redirect) {
    return Value::object(
        {member("approval_key_public", Value::text(approval.public_key_text())),
         member("client_id", Value::text(client_id)),
         member("code_challenge", Value::text("challenge")),
         member("code_challenge_method", Value::text("S256")), member("policy", Value::text("ask")),
         member("redirect_uri", Value::text(redirect)),
         member("seal_public_key", Value::text(client_keys.public_key_text())),
         member("selections",
                Value::array({Value::object({member("mode", Value::unsigned_integer(1)),
                                             member("vault_id", Value::text(vault))})})),
         member("state", Value::text("s1"))});
  };
  // This redirect was never registered for the client, so the authorize request is refused.
  const auto other = consent("tool://elsewhere");
  EXPECT_ERROR(c.request_value(account::Method::post, "oauth/authorize", &token, &other,
                               account::reply_limit),
               "redirect_uri_mismatch");
  const auto allowed = consent("tool://cb");
  auto code = c.request_value(account::Method::post, "oauth/authorize", &token, &allowed,
                              account::reply_limit);
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(code->find("state")->text_view(), "s1");
  // The grant id is not in the code reply the test checks, so it is read from the double.
  ASSERT_EQ(service_.grants().size(), 1u);
  const std::string grant = service_.grants()[0];

  ASSERT_TRUE(c.oauth_set_grant_policy(token, grant, "trust").has_value());
  // An unknown policy word is refused, and the trust policy set just before is left in place, as
  // the grants listing shows.
  EXPECT_ERROR(c.oauth_set_grant_policy(token, grant, "sometimes"), "invalid_policy");
  auto grants = c.request_value(account::Method::get, "oauth/grants", &token, nullptr,
                                account::list_reply_limit);
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(grants->find("grants")->elements()[0].find("policy")->text_view(), "trust");

  // A request as the outside client made it; decided, then answered sealed.
  const std::string request_id = "r/1";
  // Injected directly into the double as an outside client would create it. nlohmann::json's
  // default object keeps its keys sorted, so the dumped text is in key order.
  service_.add_device_request(nlohmann::json{
      {"grant_id", grant},
      {"item_id", "i"},
      {"op", "get_item"},
      {"request_id", request_id},
      {"state", "pending"},
      {"vault_id", vault}}.dump());
  auto listed = c.request_value(account::Method::get, "oauth/device/requests", &token, nullptr,
                                account::list_reply_limit);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->find("requests")->elements().size(), 1u);
  // Approving with no reason moves the request to approved; any later decision is refused because
  // it is no longer pending.
  auto decided = c.oauth_device_decide_reason(token, request_id, "approve", std::nullopt);
  ASSERT_TRUE(decided.has_value()) << decided.error();
  EXPECT_EQ(decided->find("state")->text_view(), "approved");
  EXPECT_ERROR(c.oauth_device_decide_reason(token, request_id, "deny", "late"),
               "request_not_pending");
  // Sealed to the client's public key and bound to the grant and request id; the double opens it
  // with the client's private key and those same ids.
  auto sealed = account::oauth::seal_oauth_result(client_keys.public_key_text(), grant, request_id,
                                                  core::as_bytes("payload"));
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(c.oauth_device_result(token, request_id, *sealed).has_value());
  const auto opened = service_.open_result(client_keys.private_key(), grant, request_id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->data(), opened->data() + opened->size()), "payload");

  // A pick answers with the picked item's clear metadata, an update with the
  // new revision only.
  for (const std::string id : {"r2", "r3"}) {
    service_.add_device_request(nlohmann::json{
        {"grant_id", grant},
        {"op", id == "r2" ? "pick_item" : "update_item"},
        {"request_id", id},
        {"state", "approved"}}.dump());
  }
  auto one = c.request_value(account::Method::get, "oauth/device/requests/r2", &token, nullptr,
                             account::list_reply_limit);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->find("request")->find("op")->text_view(), "pick_item");
  const Value picked =
      Value::object({member("id", Value::text("i")), member("title", Value::text("Mail"))});
  // The pick result carries the picked item's clear metadata beside the sealed payload, and the
  // double stores it under picked_item.
  ASSERT_TRUE(c.oauth_device_result_pick(token, "r2", *sealed, picked).has_value());
  EXPECT_EQ(nlohmann::json::parse(*service_.result_of("r2"))["picked_item"]["title"], "Mail");
  const Value updated = Value::object(
      {member("id", Value::text("i")), member("revision", Value::unsigned_integer(4))});
  ASSERT_TRUE(c.oauth_device_result_updated(token, "r3", updated).has_value());
  // The stored result is exactly the id and the new revision, with keys in sorted order.
  EXPECT_EQ(*service_.result_of("r3"), R"({"updated_item":{"id":"i","revision":4}})");
  EXPECT_ERROR(c.oauth_device_result_updated(token, "r3", updated), "request_not_pending");
  auto clients =
      c.request_value(account::Method::get, "oauth/clients", &token, nullptr, account::reply_limit);
  ASSERT_TRUE(clients.has_value());
  // The one grant made above, not yet revoked.
  EXPECT_EQ(clients->find("clients")->elements()[0].find("active_grants")->as_unsigned(), 1u);

  // A patch the client seals to the account opens with its identity key.
  const std::string patch = service_.seal_patch("a@example.com", grant, "r2", "{\"patch\":{}}");
  std::string context(core::labels::kOauthPatch);
  context += grant + "/r2";
  auto patch_plain = account::oauth::open_sealed(identity.private_key(), context, patch);
  ASSERT_TRUE(patch_plain.has_value());

  // After the grant is revoked and the client deleted, authorize info reports client_disabled,
  // while an id that never existed gives client_not_found.
  ASSERT_TRUE(c.oauth_revoke_grant(token, grant).has_value());
  ASSERT_TRUE(c.oauth_delete_client(token, client_id).has_value());
  EXPECT_ERROR(c.oauth_authorize_info(token, client_id), "client_disabled");
  EXPECT_ERROR(c.oauth_delete_client(token, "nobody"), "client_not_found");
}

TEST_F(AccountTest, DevicesAreListedAndRevoked) {
  const auto c = client();
  // Called at once: asks for a code, reads it back from the double and trades it for the ticket
  // that init_account needs.
  const auto ticket = [&] {
    EXPECT_TRUE(c.request_code("d@example.com").has_value());
    return *c.verify_code("d@example.com", *service_.code_for("d@example.com"));
  }();
  // Creates the account with a password and the device name "Desk"; made->vault.device_id()
  // identifies the device this created.
  auto made = c.init_account("d@example.com", ticket.view(),
                             core::as_bytes("correct horse battery"), "Desk");
  ASSERT_TRUE(made.has_value()) << made.error();
  // The token comes from the double instead of a login, so the device can be revoked while its
  // token stays usable.
  const core::SecretText token(service_.issue_token("d@example.com"));
  ASSERT_TRUE(c.revoke_device(token, made->vault.device_id()).has_value());
  auto devices = c.list_devices(token);
  ASSERT_TRUE(devices.has_value());
  // The revoked device is still listed, with the revoked flag set.
  EXPECT_TRUE((*devices)[0].revoked);
  EXPECT_ERROR(c.revoke_device(token, "no-such-device"), "device_not_found");
}

// What the double refuses, each row one request (or a short road to it).
TEST_F(AccountTest, TheDoubleRefusesWhatTheServiceWould) {
  const auto c = client();
  const auto owner = signed_in("owner@example.com");
  const auto reader = signed_in("reader@example.com");
  const auto stranger = signed_in("stranger@example.com");
  // As in the shared-vault test, the account gets an identity before it is invited.
  give_identity(c, reader);
  const std::string team = *c.create_vault(owner, "Team");
  ASSERT_TRUE(c.invite_member(owner, team, "reader@example.com", "read").has_value());

  httplib::Client raw("127.0.0.1", std::stoi(service_.origin().substr(17)));
  // Returns "" for any status below 400 and the body's error field otherwise. It returns "?" when
  // the JSON body has no error field and "no reply" when no response arrives.
  const auto post = [&](const std::string& path, const std::string& body,
                        const std::string& type = "application/json",
                        const std::string& token = "") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto reply = raw.Post(("/api/" + path).c_str(), headers, body, type.c_str());
    if (!reply) return std::string("no reply");
    if (reply->status < 400) return std::string();
    return nlohmann::json::parse(reply->body).value("error", std::string("?"));
  };
  // A fixed one-byte public value, used only to start the attempt in the reused-attempt row.
  const std::string a_pub = core::base64url_encode(std::vector<unsigned char>{2});
  const std::string start_body = R"({"a_pub":")" + a_pub + R"(","email":"owner@example.com"})";

  struct Case {
    std::string what;
    std::function<std::string()> call;
    std::string code;
  };
  // Each row is a call returning its error text and the code expected; the row name labels a
  // failure.
  const std::vector<Case> cases = {
      {"unsorted keys", [&] { return post("register", R"({"x":1,"email":"a@b.c"})"); },
       "unsorted_keys"},
      {"repeated key", [&] { return post("register", R"({"email":"a@b.c","email":"a@b.c"})"); },
       "unsorted_keys"},
      {"unknown key", [&] { return post("register", R"({"email":"a@b.c","x":1})"); },
       "invalid_body"},
      {"missing key", [&] { return post("verify", R"({"email":"a@b.c"})"); }, "invalid_body"},
      {"not JSON content", [&] { return post("register", R"({"email":"a@b.c"})", "text/plain"); },
       "content_type"},
      {"body where none belongs",
       [&] { return post("logout", "{}", "application/json", std::string(owner.view())); },
       "unexpected_body"},
      {"bad token", [&] { return error_text(c.list_vaults(core::SecretText("nope"))); },
       "unauthorized"},
      {"A that is 0 mod N",
       [&] {
         // Sending the group modulus itself as A gives a value that is 0 mod N.
         const std::string n = core::base64url_encode(testing_srp::group_n_bytes());
         return post("login/srp/start", R"({"a_pub":")" + n + R"(","email":"owner@example.com"})");
       },
       "invalid_a"},
      {"reused attempt id",
       [&] {
         auto started = raw.Post("/api/login/srp/start", start_body, "application/json");
         const std::string id = nlohmann::json::parse(started->body)["id"];
         const std::string proof = core::base64url_encode(std::vector<unsigned char>(32, 1));
         const std::string finish = R"({"id":")" + id + R"(","proof":")" + proof + R"("})";
         post("login/srp/finish", finish);  // a wrong proof spends it too
         return post("login/srp/finish", finish);
       },
       "invalid_attempt"},
      {"reused ticket",
       [&] {
         // A second rotate with the same ticket is refused as expired.
         c.request_recovery_code("owner@example.com");
         const auto ticket = c.verify_recovery_code(
             "owner@example.com", *service_.recovery_code_for("owner@example.com"));
         const std::string rotate =
             R"({"email":"owner@example.com","srp_salt":"AAAAAAAAAAAAAAAAAAAAAA",)"
             R"("srp_verifier":"Ag","ticket":")" +
             std::string(ticket->view()) + R"("})";
         post("recover/rotate", rotate);
         return post("recover/rotate", rotate);
       },
       "recovery_ticket_expired"},
      {"read-only push",
       [&] {
         // This envelope passes the double's shape checks (compare the short-nonce row), so the
         // refusal comes from the reader's read-only access.
         const std::vector<account::PushChange> add = {
             {core::new_identifier(), 0,
              core::Envelope{2, std::string(32, 'A'), std::string(24, 'A')}}};
         return error_text(c.sync_push_vault(reader, add, team));
       },
       "read_only"},
      {"non-member pull", [&] { return error_text(c.sync_pull_vault(stranger, 0, team)); },
       "vault_not_found"},
      {"owner-only delete", [&] { return error_text(c.delete_vault(reader, team)); }, "not_owner"},
      {"owner-only invite",
       [&] { return error_text(c.invite_member(reader, team, "stranger@example.com", "read")); },
       "not_owner"},
      {"personal vault deleted",
       [&] {
         // Even the owner cannot delete a personal vault; the double answers not_owner.
         return error_text(c.delete_vault(owner, service_.account("owner@example.com")->vault_id));
       },
       "not_owner"},
      {"key_fp not 64 hex digits",
       [&] {
         const std::string reader_id = service_.account("reader@example.com")->account_id;
         // Sixty-four 'A' characters are refused, so the right length alone does not pass the
         // check.
         return error_text(c.put_wrap(owner, team, reader_id, "{}", std::string(64, 'A')));
       },
       "invalid_key_fp"},
      {"envelope with a short nonce",
       [&] {
         const std::vector<account::PushChange> add = {
             {core::new_identifier(), 0, core::Envelope{2, "AAAA", std::string(24, 'A')}}};
         return error_text(c.sync_push_vault(owner, add, std::nullopt));
       },
       "invalid_change"},
      {"cursor with a leading zero",
       [&] {
         // A GET cannot go through post, so the request is sent by hand; "01" has a leading zero
         // and is refused.
         httplib::Headers headers{{"Authorization", "Bearer " + std::string(owner.view())}};
         auto reply = raw.Get("/api/sync/changes?since=01", headers);
         return nlohmann::json::parse(reply->body).value("error", std::string());
       },
       "invalid_cursor"},
      {"reset for another address",
       [&] { return error_text(c.reset_vault(owner, "reader@example.com")); }, "email_mismatch"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.call(), k.code) << k.what;
}

}  // namespace
