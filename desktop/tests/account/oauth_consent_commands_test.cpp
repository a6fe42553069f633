// The consent card's commands: the client's information and the consent
// passed through, the account's vaults, copying with the byte limit and the
// clipboard lease, and the fingerprint answered without the state lock.
#include <gmock/gmock.h>

#include <chrono>

#include "oauth_fixture.hpp"
#include "vault_core/sealed_box.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::OAuthCommands;
using nlohmann::json;

// The client is added straight on the double with the fixture's callback as its redirect URI, so
// the consent body that `consent_body` builds names an address the client lists.
TEST_F(OAuthCommands, ConsentGoesToTheServiceAsThePageBuiltIt) {
  const auto client =
      service.add_oauth_client(desktop_test::kEmail, "Reader", true, {std::string(callback)});
  const auto info = ok("account_oauth_authorize_info", args({{"clientId", client.client_id}}));
  EXPECT_EQ(info["client"]["name"], "Reader");

  // An extra key reaches the double, which refuses it: the code comes back.
  json body = consent_body(client.client_id);
  body["zz_extra"] = {{"nested", true}};
  // The activity is read before the clock moves, so any update made by the refused call would show
  // up as the later uptime and fail the equality below.
  const auto before = activity();
  clock.advance(5s);
  EXPECT_ERROR(call("account_oauth_authorize", args({{"body", body}})), "invalid_input");
  // The logged body parses back to exactly the JSON that was sent, nested extra member included,
  // so the command forwards the page's body without filtering it.
  EXPECT_EQ(json::parse(service.log().back().body), body);
  EXPECT_EQ(activity(), before);

  body.erase("zz_extra");
  // Without the extra member the double accepts it. The reply echoes the page's state "st-1" and
  // carries a code string, one grant now exists, and the activity moves to the current uptime.
  const auto consent = ok("account_oauth_authorize", args({{"body", body}}));
  EXPECT_EQ(consent["state"], "st-1");
  EXPECT_TRUE(consent["code"].is_string());
  EXPECT_EQ(service.grants().size(), 1U);
  EXPECT_EQ(activity(), clock.uptime_now());

  // Whatever the service answers comes back as it is.
  testing_doubles::Fault odd;
  // A scripted reply with a member the program does not know and keys out of order; `raw` must
  // equal it byte for byte, so the reply is not rebuilt on the way back.
  odd.body = R"({"state":"st-1","code":"c","later":[{"b":1,"a":2}]})";
  service.script("POST", "oauth/authorize", odd);
  EXPECT_EQ(raw("account_oauth_authorize", args({{"body", body}})), *odd.body);
}

TEST_F(OAuthCommands, VaultsListsEveryVaultOfTheAccount) {
  const auto vaults = ok("account_oauth_vaults");
  // The reply holds only the "vaults" member, and the freshly registered account has a single
  // vault: the personal one.
  ASSERT_EQ(vaults.size(), 1U) << vaults.dump();
  ASSERT_EQ(vaults["vaults"].size(), 1U);
  EXPECT_EQ(vaults["vaults"][0]["vault_id"], personal_vault());
}

TEST_F(OAuthCommands, InfoAfterIdlenessEndsTheSessionAndConsentIsNotStopped) {
  const auto client =
      service.add_oauth_client(desktop_test::kEmail, "Reader", true, {std::string(callback)});
  const json body = consent_body(client.client_id);
  idle_for(300s);
  EXPECT_TRUE(ok("account_oauth_authorize", args({{"body", body}})).contains("code"));
  // The idleness is set again because the successful consent moved the activity back to now.
  idle_for(300s);
  EXPECT_ERROR(call("account_oauth_authorize_info", args({{"clientId", client.client_id}})),
               "账号会话已关闭，请重新登录。");
  EXPECT_FALSE(signed_in());
  // Once signed out, both commands refuse with the closed-session sentence, whatever arguments
  // they are given.
  for (std::string_view command : {"account_oauth_authorize", "account_oauth_vaults"}) {
    EXPECT_ERROR(call(command, args({{"body", body}})), "账号会话已关闭，请重新登录。") << command;
  }
}

TEST_F(OAuthCommands, CopyTakesOneTo4096BytesAndKeepsALease) {
  ASSERT_TRUE(call("account_oauth_copy", args({{"text", "earlier"}})).has_value());
  // Reads the lease under the native state lock; the guard is released when the lambda returns.
  const auto lease = [&] {
    auto guard = context.native->lock();
    return (**guard).clipboard_lease;
  };
  const auto earlier = lease();
  ASSERT_TRUE(earlier.has_value());

  std::string three_byte;
  // "钥" takes three bytes in UTF-8, so 1,366 of them make 4,098 bytes. That is fewer than 4,096
  // characters but more than 4,096 bytes, which shows the limit counts bytes.
  for (int i = 0; i < 1366; ++i) three_byte += "钥";  // 4,098 bytes, 1,366 characters
  for (const std::string& refused : {std::string(), std::string(4097, 'a'), three_byte}) {
    EXPECT_ERROR(call("account_oauth_copy", args({{"text", refused}})), "没有可复制的内容。")
        << refused.size();
    EXPECT_EQ(shell->clipboard, "earlier");
    EXPECT_EQ(lease()->digest, earlier->digest);
  }

  // Moving the clock makes the new lease's deadline, 30 s after the current wall time, differ from
  // the earlier one.
  clock.advance(1s);
  const std::string longest(4096, 'k');
  EXPECT_EQ(raw("account_oauth_copy", args({{"text", longest}})), "null");
  EXPECT_EQ(shell->clipboard, longest);
  EXPECT_NE(lease()->digest, earlier->digest);
  EXPECT_EQ(lease()->deadline, clock.wall_now() + 30s);

  // A refused write keeps the earlier lease.
  shell->write_result = desktop::ClipboardWrite::refused;
  EXPECT_ERROR(call("account_oauth_copy", args({{"text", "x"}})), "复制失败。");
  shell->write_result = desktop::ClipboardWrite::unavailable;
  EXPECT_ERROR(call("account_oauth_copy", args({{"text", "x"}})), "无法访问剪贴板。");
  // Neither failed write replaced the lease, and the clock has not moved, so the deadline is still
  // the one set by the 4,096-byte copy.
  EXPECT_EQ(lease()->deadline, clock.wall_now() + 30s);

  // Signed out, whatever the text.
  ok("account_lock");
  // Even the empty text gets the sign-in sentence here rather than the empty-text one, so the
  // session is checked before the length.
  for (std::string_view text : {"", "x"}) {
    EXPECT_ERROR(call("account_oauth_copy", args({{"text", text}})), "请先登录账号。");
  }
}

TEST_F(OAuthCommands, FingerprintIsTheFirst16DigitsAndNeedsNoSessionNorLock) {
  const std::string key = approval_key.public_key_text();
  const auto full = account::oauth::approval_key_fingerprint(key);
  ASSERT_TRUE(full.has_value());
  ok("account_lock");
  {
    // A job holding the lock does not hold the fingerprint up.
    auto held = context.native->lock();
    EXPECT_EQ(raw("account_oauth_fingerprint", args({{"key", key}})),
              json(full->substr(0, 16)).dump());
    EXPECT_THAT(full->substr(0, 16), ::testing::MatchesRegex("[0-9a-f]{16}"));
    // A trailing "=" is refused as an encoding error, while 44 "A" characters get past that check
    // and are refused as a public key; each check reports its own code.
    EXPECT_ERROR(call("account_oauth_fingerprint", args({{"key", key + "="}})), "invalid_encoding");
    EXPECT_ERROR(call("account_oauth_fingerprint", args({{"key", std::string(44, 'A')}})),
                 "invalid_public_key");
  }
}

}  // namespace
