// A registered account on the account service double whose personal vault
// holds realistic items sealed with its own vault key, and the journal of a
// session that has seen them all, for the benchmarks of the account session
// and of what the desktop program does with it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "account_service_double.hpp"
#include "temp_dir.hpp"
#include "vault_client/account_session.hpp"
#include "vault_core/secret_key.hpp"
#include "vault_core/uuid.hpp"

namespace bench_support {

using account_session::AccountSession;

inline const std::string kPassword = "correct horse battery staple";
inline const std::string kOtherPassword = "another horse battery staple";
inline const std::string kEmail = "bench@example.com";

inline std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

inline std::string record_text(int i) {
  return R"({"title":"Login )" + std::to_string(i) + R"(","username":"user)" + std::to_string(i) +
         R"(@example.com","password":"x7#Kq9!vLm2@Pz4$Wn8&","url":"https://accounts.example.com/)"
         R"(signin","notes":"Recovery codes are in the safe; rotate every spring. Shared with )"
         R"(the family plan.","kind":"login","updated_at":"2026-05-01T10:00:00.000Z"})";
}

// The account with `count` items; its journal is account-journal.json in
// `dir`, where the desktop program's data directory keeps it.
struct AccountFixture {
  testing_doubles::AccountServiceDouble service;
  testing_support::TempDir dir;
  core::SecretBytes secret_key;
  std::optional<account::UnlockSecrets> secrets;
  std::string vault_id;
  std::filesystem::path journal;
  bool ok = false;

  explicit AccountFixture(int count) {
    auto client = account::AccountClient::with_origin(service.origin());
    if (!client || !client->request_code(kEmail)) return;
    auto ticket = client->verify_code(kEmail, service.code_for(kEmail).value_or(""));
    if (!ticket) return;
    auto made = AccountSession::register_account(std::move(*client), kEmail, ticket->view(),
                                                 bytes_of(kPassword), "Bench");
    if (!made) return;
    secret_key = core::SecretBytes(account::SecretKey::parse(made->secret_key.view())->bytes());
    AccountSession& s = made->session;
    vault_id = s.vault_id();
    secrets.emplace(s.secrets()->clone());
    seed(count, account::DerivedVaultKey::from_bytes(s.secrets()->vault_key()).value());
    if (!s.sync()) return;
    journal = dir.path() / "account-journal.json";
    ok = account_session::save_journal(journal, s.journal()).has_value();
  }

  void seed(int count, const account::DerivedVaultKey& key) {
    std::vector<testing_doubles::AccountServiceDouble::StoredItem> items;
    for (int i = 0; i < count; ++i) {
      const std::string id = core::new_identifier();
      const std::string text = record_text(i);
      auto envelope = key.encrypt_item(vault_id, id, 1, bytes_of(text));
      if (envelope) items.push_back({id, 1, std::move(*envelope)});
    }
    service.seed_items(vault_id, std::move(items));
  }

  account::AccountClient client() const {
    return account::AccountClient::with_origin(service.origin()).value();
  }
};

}  // namespace bench_support
