// Recovery by e-mail code and Secret Key, and the password change of a
// signed-in user: both end the local session, delete the journal and the
// biometric record by their rules.
#include <gmock/gmock.h>

#include "account_fixture.hpp"
#include "vault_client/account_client.hpp"

namespace {

using desktop::AccountState;
using desktop_test::kEmail;
using desktop_test::kMaster;

// The new master password used by both recovery and the password change.
constexpr std::string_view new_master = "a brand new master password";

class RecoveryCommands : public desktop_test::AccountCommands {
 protected:
  // A recovery ticket for the address, through the two recovery commands.
  void verify_recovery(std::string_view email) {
    // Requests a code, reads it from the double and verifies it, which leaves a recovery ticket
    // for the next rotate.
    ok("account_recover_request", args({{"email", email}}));
    const auto code = service.recovery_code_for(email);
    ASSERT_TRUE(code.has_value());
    ok("account_recover_verify", args({{"email", email}, {"code", *code}}));
  }
  desktop::Answer rotate(std::string_view email, std::string_view secret_key) {
    return call("account_recover_rotate",
                args({{"email", email}, {"newMaster", new_master}, {"secretKey", secret_key}}));
  }
  desktop::Answer change(std::string_view secret_key, std::string_view old_master = kMaster) {
    return call(
        "account_change_password",
        args({{"oldMaster", old_master}, {"newMaster", new_master}, {"secretKey", secret_key}}));
  }
};

TEST_F(RecoveryCommands, RecoveryNeedsAFreshTicketEachTime) {
  const auto registered = register_account();
  ok("account_lock");
  // Without a verified code, rotate is refused even with the right Secret Key.
  EXPECT_ERROR(rotate(kEmail, registered["secret_key"].get<std::string>()), "请先完成邮箱验证。");

  // A malformed key spends the ticket all the same.
  verify_recovery(kEmail);
  // A malformed key is refused but still spends the ticket, so the correct key is refused next,
  // and nothing reaches recover/rotate.
  EXPECT_ERROR(rotate(kEmail, "PM-nonsense"), "Secret Key 格式不正确。");
  EXPECT_ERROR(rotate(kEmail, registered["secret_key"].get<std::string>()), "请先完成邮箱验证。");
  EXPECT_EQ(service.count("POST", "recover/rotate"), 0U);
}

TEST_F(RecoveryCommands, RecoverySignsOutWhoeverIsSignedInAndDropsOnlyItsOwnRecord) {
  const auto recovered = register_account("lost@example.com");
  const std::string recovered_key = recovered["secret_key"];
  // A second account is now signed in, with a shared vault open and a biometric record placed for
  // it.
  register_account();  // another account now signed in here
  open_shared_vault("team");
  place_biometric_record(kEmail, service.origin());

  verify_recovery("Lost@Example.com");
  // Recovering another address still signs the current user out, closes shared vaults and deletes
  // the journal, yet keeps the biometric record of the signed-in e-mail.
  EXPECT_EQ(rotate("Lost@Example.com", recovered_key).value().view(), "null");
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(shared_vault_count(), 0U);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_TRUE(std::filesystem::exists(biometric_file())) << "another account's record stays";

  // The recovered account's own record goes, its e-mail typed in any case.
  place_biometric_record("lost@example.com", service.origin());
  verify_recovery("lost@example.com");
  // A leading space and upper case still match the record placed under the lowercase address, so
  // the e-mail is trimmed and case-folded before the comparison.
  EXPECT_EQ(rotate(" LOST@example.com", recovered_key).value().view(), "null");
  EXPECT_FALSE(std::filesystem::exists(biometric_file()));

  EXPECT_FALSE(sign_in(recovered_key, "lost@example.com", kMaster).has_value());
  EXPECT_TRUE(sign_in(recovered_key, "lost@example.com", new_master).has_value());
}

TEST_F(RecoveryCommands, APasswordChangePushesPendingEditsFirstThenEndsTheSession) {
  // A malformed key is refused before any account exists.
  EXPECT_ERROR(change("not a key"), "Secret Key 格式不正确。") << "checked before the session";
  const auto registered = register_account();
  const std::string secret_key = registered["secret_key"];
  // A wrong old password returns the service's code and leaves the session in place.
  EXPECT_ERROR(change(secret_key, "the wrong old password"), "invalid_credentials");
  EXPECT_TRUE(signed_in());

  std::string id;
  with_state([&](AccountState& state) {
    auto made = state.session->create_item(login_record("Mail"));
    ASSERT_TRUE(made.has_value()) << made.error();
    id = *made;
    // The edit stays pending locally and is not pushed, so the check after the change shows
    // whether the change pushed it first.
    ASSERT_TRUE(state.session->update_item_pending(id, login_record("Mail, edited")));
  });
  place_biometric_record(kEmail, service.origin());
  open_shared_vault("team");

  // The change succeeds, signs out, closes shared vaults, and deletes both the journal and this
  // account's biometric record.
  EXPECT_EQ(change(secret_key).value().view(), "null");
  EXPECT_EQ(ok("account_status")["signed_in"], false);
  EXPECT_EQ(shared_vault_count(), 0U);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_FALSE(std::filesystem::exists(biometric_file()));

  EXPECT_FALSE(sign_in(secret_key, kEmail, kMaster).has_value());
  ASSERT_TRUE(sign_in(secret_key, kEmail, new_master).has_value());
  with_state([&](AccountState& state) {
    const auto item = state.session->item(id);
    ASSERT_TRUE(item && item->record);
    // Signing in with the new password shows the edited title, so the pending edit went out before
    // the password change.
    EXPECT_EQ(item->record->title, "Mail, edited") << "the edit went out before the change";
  });
}

TEST_F(RecoveryCommands, AnOpenConflictRefusesThePasswordChange) {
  const auto registered = register_account();
  const std::string vault_id = registered["vault_id"];
  std::string id;
  with_state([&](AccountState& state) {
    auto made = state.session->create_item(login_record("Mail"));
    ASSERT_TRUE(made.has_value()) << made.error();
    id = *made;
  });
  // Another device changes the item on the service meanwhile.
  auto other = account::AccountClient::with_origin(service.origin());
  ASSERT_TRUE(other.has_value());
  const core::SecretText token(service.issue_token(kEmail));
  auto stored = service.items(vault_id);
  ASSERT_EQ(stored.size(), 1U);
  // Another client pushes the stored envelope against version 1 with its own token, moving the
  // item on the service.
  const account::PushChange change_there{id, 1, std::move(stored[0].envelope)};
  ASSERT_TRUE(other->sync_push_vault(token, {&change_there, 1}, std::nullopt).has_value());
  with_state([&](AccountState& state) {
    // A local pending edit on top of the now stale version leaves the personal vault in conflict.
    ASSERT_TRUE(state.session->update_item_pending(id, login_record("Mail, here")));
  });

  EXPECT_ERROR(change(registered["secret_key"].get<std::string>()),
               "个人库还有未同步的更改或未解决的冲突，请先同步并处理后再修改主密码。");
  // The refusal comes before the prepare request; the status shows one conflict and no listed
  // items.
  EXPECT_EQ(service.count("POST", "account/password/prepare"), 0U);
  const auto status = ok("account_status");
  EXPECT_EQ(status["conflicts"], 1);
  EXPECT_EQ(status["items"], 0) << "an item in conflict is not listed";
}

}  // namespace
