// A fixture with the account double and accounts registered through the
// client, as a user would: code, ticket, registration.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "account_test_support.hpp"
#include "vault_client/account_session.hpp"
#include "vault_core/secret_key.hpp"

// A view over the text's own bytes with no copy, valid only while the text lives.
inline std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The username and url are fixed; only the title and password vary between callers.
inline account_session::AccountRecord login_record(std::string_view title,
                                                   std::string_view password = "hunter2") {
  account_session::AccountRecord r;
  r.title = core::SecretText(title);
  r.username = core::SecretText("ada");
  r.password = core::SecretText(password);
  r.url = core::SecretText("https://example.com");
  return r;
}

class AccountSessionTest : public AccountTest {
 protected:
  static constexpr std::string_view password = "correct horse battery";

  // Runs the email-code flow against the double: request a code, read it back from the double,
  // verify it. Any failed step throws, which ends the test with the step's name.
  core::SecretText ticket_for(std::string_view email) {
    auto client_ = client();
    if (!client_.request_code(email)) throw std::runtime_error("request_code");
    auto code = service_.code_for(email);
    if (!code) throw std::runtime_error("no code");
    auto ticket = client_.verify_code(email, *code);
    if (!ticket) throw std::runtime_error("verify: " + ticket.error());
    return std::move(*ticket);
  }

  // Every registered account uses the fixture `password` and the device name "Laptop".
  std::expected<account_session::Registered, account_session::RegisterFailure> register_as(
      std::string_view email) {
    const auto ticket = ticket_for(email);
    return account_session::AccountSession::register_account(client(), email, ticket.view(),
                                                             bytes_of(password), "Laptop");
  }

  // Throws with the failure code when registration fails, so tests that need an account can use
  // the value directly.
  account_session::Registered registered(std::string_view email) {
    auto made = register_as(email);
    if (!made) throw std::runtime_error("register: " + made.error().code);
    return std::move(*made);
  }

  // Converts Secret Key text into its raw bytes, and throws when the text does not parse.
  static core::SecretBytes key_bytes(const core::SecretText& text) {
    auto parsed = account::SecretKey::parse(text.view());
    if (!parsed) throw std::runtime_error("secret key");
    return core::SecretBytes(parsed->bytes());
  }

  // Signs in with the fixture password, using the Secret Key from registration.
  account::Result<account_session::AccountSession> sign_in(std::string_view email,
                                                           const core::SecretText& secret_key) {
    return account_session::AccountSession::login(client(), email, bytes_of(password),
                                                  key_bytes(secret_key).span());
  }
};
