// A fixture with the account service double and clients of its origin.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "account_service_double.hpp"
#include "expect_error.hpp"
#include "vault_client/account_client.hpp"
#include "waiting.hpp"

// The error of a result, or "" for a success.
template <class R>
std::string error_text(const R& result) {
  return result.has_value() ? std::string() : std::string(result.error());
}

// Faults, written without designated initialisers (Fault has many members).
inline testing_doubles::Fault replaced_by(int status, std::string body,
                                          std::optional<std::size_t> size = std::nullopt) {
  testing_doubles::Fault f;
  f.status = status;
  f.body = std::move(body);
  f.size = size;
  return f;
}
// The same, answered without the service doing anything.
inline testing_doubles::Fault instead(int status, std::string body) {
  testing_doubles::Fault f = replaced_by(status, std::move(body));
  f.before_change = true;
  return f;
}

class AccountTest : public ::testing::Test {
 protected:
  // A client of the double's origin with a generous request time; a short
  // one only where a test waits for a reply the double holds back.
  account::AccountClient client(
      std::chrono::milliseconds request_time = testing_support::generous_bound,
      const std::string& origin = {}) const {
    auto made = account::AccountClient::with_origin(origin.empty() ? service_.origin() : origin,
                                                    {std::chrono::seconds(3), request_time});
    if (!made) throw std::runtime_error("client: " + made.error());
    return std::move(*made);
  }

  // An account made directly in the double and a token for it.
  core::SecretText signed_in(std::string_view email) {
    service_.create_account(email);
    return core::SecretText(service_.issue_token(email));
  }

  const testing_doubles::LoggedRequest& last_request() {
    log_ = service_.log();
    if (log_.empty()) throw std::runtime_error("no request logged");
    return log_.back();
  }

  testing_doubles::AccountServiceDouble service_;
  std::vector<testing_doubles::LoggedRequest> log_;
};
