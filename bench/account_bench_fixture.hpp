// An account registered at the account service double whose personal vault
// the double already holds `count` realistic items for, sealed with the
// account's own vault key: the start of the account benchmarks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "account_service_double.hpp"
#include "vault_client/account_session.hpp"
#include "vault_core/uuid.hpp"

namespace bench_support {

inline const std::string kAccountPassword = "correct horse battery staple";
inline const std::string kAccountEmail = "bench@example.com";

inline std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The i-th item's plaintext: every field filled.
inline std::string account_record_text(int i) {
  return R"({"title":"Login )" + std::to_string(i) + R"(","username":"user)" + std::to_string(i) +
         R"(@example.com","password":"x7#Kq9!vLm2@Pz4$Wn8&","url":"https://accounts.example.com/)"
         R"(signin","notes":"Recovery codes are in the safe; rotate every spring. Shared with )"
         R"(the family plan.","kind":"login","updated_at":"2026-05-01T10:00:00.000Z"})";
}

struct SeededAccount {
  account_session::Registered made;  // its session has not synced yet
  std::vector<std::string> ids;      // the seeded items, in order
};

inline std::optional<SeededAccount> register_with_items(
    testing_doubles::AccountServiceDouble& service, int count) {
  auto client = account::AccountClient::with_origin(service.origin());
  if (!client || !client->request_code(kAccountEmail)) return std::nullopt;
  auto ticket = client->verify_code(kAccountEmail, service.code_for(kAccountEmail).value_or(""));
  if (!ticket) return std::nullopt;
  auto made = account_session::AccountSession::register_account(
      std::move(*client), kAccountEmail, ticket->view(), bytes_of(kAccountPassword), "Bench");
  if (!made) return std::nullopt;
  const auto& session = made->session;
  auto key = account::DerivedVaultKey::from_bytes(session.secrets()->vault_key());
  if (!key) return std::nullopt;
  SeededAccount seeded{std::move(*made), {}};
  std::vector<testing_doubles::AccountServiceDouble::StoredItem> items;
  for (int i = 0; i < count; ++i) {
    const std::string id = core::new_identifier();
    auto envelope =
        key->encrypt_item(seeded.made.session.vault_id(), id, 1, bytes_of(account_record_text(i)));
    if (!envelope) return std::nullopt;
    items.push_back({id, 1, std::move(*envelope)});
    seeded.ids.push_back(id);
  }
  service.seed_items(seeded.made.session.vault_id(), std::move(items));
  return seeded;
}

}  // namespace bench_support
