// Sign-in by password and by unlock secrets, the identity key pair, sign-out
// and registration, against the account double.
#include "vault_client/account_session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "vault_core/sharing.hpp"

namespace {

using account_session::AccountSession;

// The email is trimmed and lowercased when stored. A later sign-in with different case must open
// the same identity, not make a new one. Signing in from cloned unlock secrets reaches the same
// vault, and a wrong password fails.
TEST_F(AccountSessionTest, RegistrationSignsInAndPasswordAndSecretsSignInAgain) {
  auto made = register_as("  Ada@Example.COM ");
  ASSERT_TRUE(made) << made.error().code;
  AccountSession& first = made->session;
  EXPECT_TRUE(first.is_unlocked());
  EXPECT_EQ(first.email(), "ada@example.com");
  EXPECT_TRUE(made->secret_key.view().starts_with("PM-"));
  EXPECT_FALSE(made->device_file.empty());
  ASSERT_TRUE(first.identity()) << "created at the first sign-in";
  const auto stored = service_.account("ada@example.com")->identity_key;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->public_key, first.identity()->public_key_text());

  auto again = sign_in("ADA@example.com", made->secret_key);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->identity());
  EXPECT_EQ(again->identity()->public_key_text(), first.identity()->public_key_text())
      << "the stored identity is opened, never replaced";
  EXPECT_EQ(again->account_id(), first.account_id());

  auto by_secrets =
      AccountSession::login_with_secrets(client(), "ada@example.com", again->secrets()->clone());
  ASSERT_TRUE(by_secrets) << by_secrets.error();
  EXPECT_EQ(by_secrets->vault_id(), first.vault_id());
  ASSERT_TRUE(by_secrets->identity());

  auto wrong = AccountSession::login(client(), "ada@example.com", bytes_of("not the password!"),
                                     key_bytes(made->secret_key).span());
  EXPECT_FALSE(wrong);
}

// Problems with the identity never fail sign-in. A 500 reply leaves the session without an
// identity. A wrap under a random other key is also left unopened, with no new identity posted and
// the stored wrap unchanged.
TEST_F(AccountSessionTest, IdentityAbsentWhenTheRequestFailsOrItDoesNotOpen) {
  auto made = registered("ida@example.com");
  const auto stored = *service_.account("ida@example.com")->identity_key;

  service_.script("GET", "account/identity", instead(500, R"({"error":"internal"})"));
  auto failed = sign_in("ida@example.com", made.secret_key);
  ASSERT_TRUE(failed) << "an identity problem never fails the sign-in";
  EXPECT_FALSE(failed->identity());
  service_.clear_faults();

  // An identity wrapped under another key: left alone, not replaced.
  const auto other_key = account::DerivedVaultKey::generate_random();
  auto foreign = account::sharing::wrap_identity_with_material(
      other_key.bytes(), account::sharing::IdentityKeypair::generate());
  ASSERT_TRUE(foreign);
  // The reply keeps the stored public key. The foreign wrap is written out and dumped as a JSON
  // string, so its text is escaped inside the body.
  const std::string body =
      R"({"identity":{"public_key":")" + stored.public_key + R"(","wrapped_private":)" +
      nlohmann::json(std::string(record::write(*foreign).view())).dump() + "}}";
  testing_doubles::Fault unreadable = replaced_by(200, body);
  unreadable.before_change = true;
  service_.script("GET", "account/identity", unreadable);
  const auto posts = service_.count("POST", "account/identity");
  auto sealed = sign_in("ida@example.com", made.secret_key);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(sealed->identity());
  EXPECT_EQ(service_.count("POST", "account/identity"), posts);
  EXPECT_EQ(service_.account("ida@example.com")->identity_key->wrapped_private,
            stored.wrapped_private);
}

// The first identity read returns null once, so this device makes and posts its own. The double
// already holds one, and the session ends up with the first device's key. Two posts in total: one
// from registration, one from here.
TEST_F(AccountSessionTest, IdentityFromTheOtherDeviceWhenThePostIsRefused) {
  auto made = registered("two@example.com");
  const std::string theirs = made.session.identity()->public_key_text();
  // This device saw none, made its own, and the service already holds one.
  testing_doubles::Fault none = replaced_by(200, R"({"identity":null})");
  none.before_change = true;
  none.times = 1;
  service_.script("GET", "account/identity", none);
  auto second = sign_in("two@example.com", made.secret_key);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->identity());
  EXPECT_EQ(second->identity()->public_key_text(), theirs);
  EXPECT_EQ(service_.count("POST", "account/identity"), 2u) << "the first device's and this one";
}

// Even when the logout request fails, the session closes and drops its secrets and identity, so
// later calls return session_closed. A second logout succeeds without sending anything.
TEST_F(AccountSessionTest, LogoutClosesAndZeroesEvenWhenItsRequestFails) {
  auto made = registered("out@example.com");
  AccountSession& s = made.session;
  service_.script("POST", "logout", instead(500, R"({"error":"internal"})"));
  EXPECT_ERROR(s.logout(), "internal");
  EXPECT_FALSE(s.is_unlocked());
  EXPECT_FALSE(s.secrets());
  EXPECT_FALSE(s.identity());
  EXPECT_ERROR(s.create_item(login_record("x")), "session_closed");
  EXPECT_ERROR(s.sync(), "session_closed");
  const auto before = service_.count("POST", "logout");
  EXPECT_TRUE(s.logout()) << "already closed: no request";
  EXPECT_EQ(service_.count("POST", "logout"), before);
}

TEST_F(AccountSessionTest, LogoutEndsTheToken) {
  auto made = registered("bye@example.com");
  // The token is copied into a std::string while the session still holds it, because logout
  // discards the session's secrets.
  const std::string token((*made.session.auth_grant())->token.view());
  ASSERT_TRUE(made.session.logout());
  EXPECT_FALSE(service_.token_open(token));
}

// A failure of the sign-in after account creation still returns the Secret Key and device file in
// the error, and they are enough to sign in once the fault is cleared.
TEST_F(AccountSessionTest, RegistrationKeepsTheKitWhenTheSignInAfterInitFails) {
  service_.script("POST", "login/srp/start", instead(500, R"({"error":"internal"})"));
  auto made = register_as("kit@example.com");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "internal");
  ASSERT_TRUE(made.error().secret_key) << "the account exists: its Secret Key must be shown";
  ASSERT_TRUE(made.error().device_file);
  service_.clear_faults();
  auto later = sign_in("kit@example.com", *made.error().secret_key);
  EXPECT_TRUE(later) << later.error();
}

// With the init reply dropped, registration still ends signed in, on the vault id the double holds
// for the account.
TEST_F(AccountSessionTest, RegistrationWhoseInitReplyIsLostFindsTheAccount) {
  testing_doubles::Fault dropped;
  dropped.drop = true;
  service_.script("POST", "account/init", dropped);
  auto made = register_as("lost@example.com");
  ASSERT_TRUE(made) << made.error().code;
  EXPECT_TRUE(made->session.is_unlocked());
  EXPECT_EQ(made->session.vault_id(), service_.account("lost@example.com")->vault_id);
}

// A 409 on init passes the service's code through and returns no Secret Key.
TEST_F(AccountSessionTest, RegistrationRefusedKeepsNothing) {
  service_.script("POST", "account/init", instead(409, R"({"error":"email_taken"})"));
  auto made = register_as("taken@example.com");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "email_taken");
  EXPECT_FALSE(made.error().secret_key);
}

}  // namespace
