// Sign-up, verification codes, account creation and the SRP sign-in, end to
// end against the double's real SRP server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_test_support.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/secret_key.hpp"

namespace {

// Shared by every test: 28 bytes, which is inside the accepted password range of 12 to 1024 bytes
// that InitAccountChecksItsInputBeforeSendingAnything pins down.
const std::string kPassword = "correct horse battery staple";

// Builds on AccountTest, which supplies the service_ double, client() and last_request() used
// throughout.
class AccountSignIn : public AccountTest {
 protected:
  // The code road up to the ticket.
  core::SecretText ticket_for(std::string_view email) {
    // Requests a sign-up code, reads the code the double recorded as mailed, and trades it for a
    // ticket. It throws instead of using ASSERT_* because gtest's fatal assertions only work in
    // functions that return void.
    const auto c = client();
    // EXPECT rather than ASSERT: the failure is recorded, and the missing code then throws below.
    EXPECT_TRUE(c.request_code(email).has_value());
    const auto code = service_.code_for(email);
    if (!code) throw std::runtime_error("no code mailed");
    auto ticket = c.verify_code(email, *code);
    if (!ticket) throw std::runtime_error("verify: " + ticket.error());
    return std::move(*ticket);
  }
};

TEST_F(AccountSignIn, SignUpThenSignInWithTheNewSecretKey) {
  const auto c = client();
  // Surrounding spaces and mixed case show that the client sends the text as typed while the
  // account is keyed by the normalized identity.
  const std::string email = " New.User@Example.COM ";
  const auto ticket = ticket_for(email);
  auto registration = c.init_account(email, ticket.view(), core::as_bytes(kPassword), " Laptop ");
  ASSERT_TRUE(registration.has_value()) << registration.error();
  // The generated secret key is 16 bytes, and the caller must keep it to sign in later.
  EXPECT_EQ(registration->secret_key.size(), 16u);
  EXPECT_EQ(registration->vault.origin(), service_.origin());

  // Sent as typed; the verifier is for the trimmed, lower-cased identity.
  const auto init = nlohmann::json::parse(last_request().body);
  EXPECT_EQ(init["email"], email);
  EXPECT_EQ(init["name"], " Laptop ");
  EXPECT_EQ(init["package"]["vault_id"], registration->vault_id);
  // The lookup uses the trimmed, lower-cased form; the raw text with spaces would find nothing.
  const auto stored = service_.account("new.user@example.com");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->identity, "new.user@example.com");
  EXPECT_EQ(stored->account_id, registration->account_id);
  // Both sides hold the salt in its text form here, whereas login->salt below holds bytes and is
  // encoded before comparing.
  EXPECT_EQ(stored->salt, registration->srp_salt);

  // Output parameter: login_password fills it with the 32-byte login key, which is then handed to
  // UnlockSecrets::complete.
  core::SecretBytes login_key;
  // A different casing of the same address still signs in, because the identity is normalized
  // before the SRP exchange.
  auto login = c.login_password("NEW.USER@example.com", core::as_bytes(kPassword),
                                registration->secret_key.span(), login_key);
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(login->account_id, registration->account_id);
  EXPECT_EQ(login->vault_id, registration->vault_id);
  EXPECT_EQ(core::base64url_encode(login->salt), registration->srp_salt);
  EXPECT_EQ(login_key.size(), 32u);
  EXPECT_TRUE(service_.token_open(login->token.view()));

  // The init package's device is the account's first device.
  auto devices = c.list_devices(login->token);
  ASSERT_TRUE(devices.has_value()) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].id, registration->vault.device_id());
  EXPECT_EQ((*devices)[0].name, " Laptop ");

  // Signing in again from the stored unlock secrets needs no password.
  auto secrets =
      account::UnlockSecrets::complete(login->salt, std::move(login_key), core::as_bytes(kPassword),
                                       registration->secret_key.span());
  // complete took login_key by move, so login_key must not be read after this point.
  ASSERT_TRUE(secrets.has_value());
  // The untrimmed email works here too, and the call needs no password argument.
  auto again = c.login_secrets(email, *secrets);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Each sign-in opens its own session, so the second token differs from the first.
  EXPECT_NE(again->token.view(), login->token.view());

  // A wrong password is the service's to find.
  EXPECT_ERROR(c.srp_login(email, core::as_bytes(kPassword + "!"), registration->secret_key.span()),
               "invalid_credentials");

  // Logout closes only login->token; the double then reports it closed, and authenticated calls
  // with it are refused.
  ASSERT_TRUE(c.logout(login->token).has_value());
  EXPECT_FALSE(service_.token_open(login->token.view()));
  EXPECT_ERROR(c.list_devices(login->token), "unauthorized");

  // The ticket was spent.
  EXPECT_ERROR(c.init_account(email, ticket.view(), core::as_bytes(kPassword), "Phone"),
               "register_ticket_used");
}

// Every refused input is caught by the client, so the dummy ticket "t" never reaches the service.
TEST_F(AccountSignIn, InitAccountChecksItsInputBeforeSendingAnything) {
  const auto c = client();
  // Exactly at the name limit; adding one more character gives 101, which is refused.
  const std::string name_100(100, 'n');
  // Refused cases: an 11-byte and a 1025-byte password, a 101-character name, an empty name, and a
  // name of only a space, a tab and U+3000.
  const std::vector<std::tuple<std::string, std::string>> refused = {
      {std::string(11, 'p'), "Laptop"}, {std::string(1025, 'p'), "Laptop"},
      {kPassword, name_100 + "n"},      {kPassword, ""},
      {kPassword, " \t\u3000"},
  };
  // The sizes are streamed so that a failure shows which case it came from.
  for (const auto& [password, name] : refused) {
    EXPECT_EQ(error_text(c.init_account("a@example.com", "t", core::as_bytes(password), name)),
              "invalid_input")
        << password.size() << " " << name.size();
  }
  // An empty log proves that no request went out for any refused case.
  EXPECT_TRUE(service_.log().empty());

  // The longest password and name pass.
  const auto ticket = ticket_for("a@example.com");
  // A 1024-byte password and a 100-character name both pass, so together with the refusals above
  // the upper bounds are inclusive at 1024 and 100.
  auto made = c.init_account("a@example.com", ticket.view(), core::as_bytes(std::string(1024, 'p')),
                             name_100);
  EXPECT_TRUE(made.has_value()) << made.error();
}

TEST_F(AccountSignIn, CodesAndTheInitReplyAreChecked) {
  const auto c = client();
  ASSERT_TRUE(c.request_code("a@example.com").has_value());
  // Any text other than the code the double mailed is refused with invalid_code.
  EXPECT_ERROR(c.verify_code("a@example.com", "000000x"), "invalid_code");
  // ok false drops a ticket that came with it.
  service_.script("POST", "verify", instead(200, R"({"ok":false,"ticket":"t"})"));
  EXPECT_ERROR(c.verify_code("a@example.com", "1"), "invalid_code");
  // The script must be removed, or the verify step inside ticket_for below would also get the
  // scripted failure.
  service_.clear_faults();

  // The service confirms another vault than the one registered.
  const auto ticket = ticket_for("a@example.com");
  // The reply names vault "other" rather than the vault_id the client put in its init package, and
  // the client treats that mismatch as init_failed.
  service_.script("POST", "account/init",
                  replaced_by(200, R"({"account_id":"a","ok":true,"vault_id":"other"})"));
  EXPECT_ERROR(c.init_account("a@example.com", ticket.view(), core::as_bytes(kPassword), "L"),
               "init_failed");

  // Recovery codes give recovery tickets.
  ASSERT_TRUE(c.request_recovery_code("a@example.com").has_value());
  // Recovery codes are kept apart from sign-up codes in the double and read through their own
  // accessor.
  const auto code = service_.recovery_code_for("a@example.com");
  ASSERT_TRUE(code.has_value());
  EXPECT_ERROR(c.verify_recovery_code("a@example.com", "wrong"), "invalid_code");
  auto recovery = c.verify_recovery_code("a@example.com", *code);
  ASSERT_TRUE(recovery.has_value()) << recovery.error();
  // A recovery ticket is a non-empty secret text, the same shape as a sign-up ticket.
  EXPECT_FALSE(recovery->view().empty());
}

// Sign-in edges on one registered account.
TEST_F(AccountSignIn, SignInRefusesBadServiceValues) {
  const auto c = client();
  const auto ticket = ticket_for("a@example.com");
  auto registration =
      c.init_account("a@example.com", ticket.view(), core::as_bytes(kPassword), "Laptop");
  ASSERT_TRUE(registration.has_value()) << registration.error();
  // A span into registration's key, so it is only valid while registration lives, which is the
  // whole test.
  const auto secret_key = registration->secret_key.span();

  // A salt that does not decode: no derivation, no finish request.
  service_.script("POST", "login/srp/start",
                  instead(200, R"({"b_pub":"Ag","id":"x","salt":"AAAAAAAAAAAAAAAAAAAAAA=="})"));
  // The scripted start reply carries a salt the client cannot use, so the call fails before any
  // key is derived.
  EXPECT_ERROR(c.srp_login("a@example.com", core::as_bytes(kPassword), secret_key), "invalid_salt");
  EXPECT_EQ(service_.count("POST", "login/srp/finish"), 0u);
  // From here on, start requests reach the double's real SRP server again.
  service_.clear_faults();

  // Too short a password: the start request goes out first.
  EXPECT_ERROR(c.srp_login("a@example.com", core::as_bytes("elevenbytes"), secret_key),
               "master_password_length");
  // Two starts are counted: one from the invalid-salt call and one from this call. So the length
  // check runs after the start request, and scripted requests are still counted.
  EXPECT_EQ(service_.count("POST", "login/srp/start"), 2u);

  // A wrong server proof fails the sign-in although a token came.
  const std::string zero_proof = core::base64url_encode(std::vector<unsigned char>(32, 0));
  service_.script("POST", "login/srp/finish",
                  replaced_by(200, R"({"account_id":"a","proof":")" + zero_proof +
                                       R"(","token":"tok","vault_id":"v"})"));
  // The client checks the server's proof before it accepts the token, so a reply that carries a
  // token still gives login_failed.
  EXPECT_ERROR(c.srp_login("a@example.com", core::as_bytes(kPassword), secret_key), "login_failed");
  service_.clear_faults();

  // Stored secrets made for another salt, or a salt of another length: stale,
  // and no finish request.
  core::SecretBytes login_key;
  auto login = c.login_password("a@example.com", core::as_bytes(kPassword), secret_key, login_key);
  ASSERT_TRUE(login.has_value()) << login.error();
  auto secrets = account::UnlockSecrets::complete(login->salt, std::move(login_key),
                                                  core::as_bytes(kPassword), secret_key);
  ASSERT_TRUE(secrets.has_value());
  // A baseline rather than zero, because login_password above already sent one finish request.
  const auto finishes = service_.count("POST", "login/srp/finish");
  // Both stale salts run against the same secrets, and each must fail before a finish request is
  // sent.
  for (const std::string salt : {"BwcHBwcHBwcHBwcHBwcHBw", "BwcHBwcHBwc"}) {
    service_.script("POST", "login/srp/start",
                    instead(200, R"({"b_pub":"Ag","id":"x","salt":")" + salt + R"("})"));
    // login_secrets compares the start reply's salt with the salt the secrets were built for, and
    // stops with unlock_secrets_stale when they differ.
    EXPECT_ERROR(c.login_secrets("a@example.com", *secrets), "unlock_secrets_stale");
  }
  // The count is unchanged, so neither stale case sent a finish request.
  EXPECT_EQ(service_.count("POST", "login/srp/finish"), finishes);
}

// The double's pending password change: prepare replaces, abort drops,
// commit applies the new salt and verifier, so the new password signs in.
TEST_F(AccountSignIn, PasswordChangeIsPreparedThenAbortedOrCommitted) {
  const auto c = client();
  const auto ticket = ticket_for("a@example.com");
  auto registration =
      c.init_account("a@example.com", ticket.view(), core::as_bytes(kPassword), "Laptop");
  ASSERT_TRUE(registration.has_value()) << registration.error();
  const auto secret_key = registration->secret_key.span();
  // Only the token from this sign-in is used; the password change below runs under it.
  auto login = c.srp_login("a@example.com", core::as_bytes(kPassword), secret_key);
  ASSERT_TRUE(login.has_value()) << login.error();

  // 23 bytes, inside the accepted range, and different from kPassword.
  const std::string new_password = "another long passphrase";
  // Gives a new SRP salt and verifier for the same identity and secret key, so the secret key
  // stays valid after the change.
  auto values = account::rotation_values("a@example.com", core::as_bytes(new_password), secret_key);
  ASSERT_TRUE(values.has_value());
  // Sends the prepare step as a raw request_ok call with the session token and a body built here,
  // not through a dedicated client method.
  const auto prepare = [&](const std::string& salt, const std::string& verifier) {
    const auto body =
        record::Value::object({client::member("srp_salt", record::Value::text(salt)),
                               client::member("srp_verifier", record::Value::text(verifier))});
    return c.request_ok(account::Method::post, "account/password/prepare", &login->token, &body);
  };
  // abort and commit both take an empty JSON object as their body.
  const auto finish = [&](std::string_view step) {
    const auto empty = record::Value::object();
    return c.request_ok(account::Method::post, "account/password/" + std::string(step),
                        &login->token, &empty);
  };
  // A placeholder change is prepared first so that the next prepare must replace it.
  ASSERT_TRUE(prepare("AAAAAAAAAAAAAAAAAAAAAA", "Ag").has_value());
  ASSERT_TRUE(prepare(values->srp_salt, values->srp_verifier).has_value());
  // The pending salt is the second prepare's, which shows that a later prepare replaces an earlier
  // one.
  EXPECT_EQ(service_.pending_password_change("a@example.com")->srp_salt, values->srp_salt);
  ASSERT_TRUE(finish("abort").has_value());
  EXPECT_FALSE(service_.pending_password_change("a@example.com").has_value());
  // Abort dropped the pending change, so there is nothing left to commit.
  EXPECT_ERROR(finish("commit"), "no_pending_change");

  ASSERT_TRUE(prepare(values->srp_salt, values->srp_verifier).has_value());
  ASSERT_TRUE(finish("commit").has_value());
  // After commit the old password no longer matches the stored verifier.
  EXPECT_ERROR(c.srp_login("a@example.com", core::as_bytes(kPassword), secret_key),
               "invalid_credentials");
  // The new password signs in with the unchanged secret key.
  EXPECT_TRUE(c.srp_login("a@example.com", core::as_bytes(new_password), secret_key).has_value());
}

}  // namespace
