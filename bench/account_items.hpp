// What the account benchmarks share: an account registered on the double as
// a user would, and realistic items (about 300 bytes of record JSON each,
// distinct per index) stored in one of its vaults under a vault key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "account_service_double.hpp"
#include "vault_client/account_session.hpp"
#include "vault_core/uuid.hpp"

namespace bench_support {

inline std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

inline std::string account_record_text(int i) {
  return R"({"title":"Login )" + std::to_string(i) + R"(","username":"user)" + std::to_string(i) +
         R"(@example.com","password":"x7#Kq9!vLm2@Pz4$Wn8&","url":"https://accounts.example.com/)"
         R"(signin","notes":"Recovery codes are in the safe; rotate every spring. Shared with )"
         R"(the family plan.","kind":"login","updated_at":"2026-05-01T10:00:00.000Z"})";
}

// Code, ticket and registration; none when any step fails.
inline std::optional<account_session::Registered> register_account(
    const testing_doubles::AccountServiceDouble& service, const std::string& email,
    const std::string& password) {
  auto client = account::AccountClient::with_origin(service.origin());
  if (!client || !client->request_code(email)) return std::nullopt;
  auto ticket = client->verify_code(email, service.code_for(email).value_or(""));
  if (!ticket) return std::nullopt;
  auto made = account_session::AccountSession::register_account(
      std::move(*client), email, ticket->view(), bytes_of(password), "Bench");
  if (!made) return std::nullopt;
  return std::move(*made);
}

// `count` items at revision 1, sealed with the vault's key.
inline void seed_account_items(testing_doubles::AccountServiceDouble& service,
                               const std::string& vault_id, const account::DerivedVaultKey& key,
                               int count) {
  std::vector<testing_doubles::AccountServiceDouble::StoredItem> items;
  for (int i = 0; i < count; ++i) {
    const std::string id = core::new_identifier();
    const std::string text = account_record_text(i);
    auto envelope = key.encrypt_item(vault_id, id, 1, bytes_of(text));
    if (envelope) items.push_back({id, 1, std::move(*envelope)});
  }
  service.seed_items(vault_id, std::move(items));
}

}  // namespace bench_support
