// A registered account on the account service double whose personal vault
// holds realistic items sealed with its own vault key, and the journal of a
// session that has seen them all, for the account benchmarks.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "account_items.hpp"
#include "account_service_double.hpp"
#include "temp_dir.hpp"
#include "vault_client/account_session.hpp"
#include "vault_core/secret_key.hpp"

namespace bench_support {

using account_session::AccountSession;

inline const std::string kPassword = "correct horse battery staple";
inline const std::string kOtherPassword = "another horse battery staple";
inline const std::string kEmail = "bench@example.com";

// A registered account whose personal vault holds `count` items sealed with
// its own vault key, and a journal of a session that has seen them all.
struct AccountFixture {
  testing_doubles::AccountServiceDouble service;
  testing_support::TempDir dir;
  core::SecretBytes secret_key;
  std::optional<account::UnlockSecrets> secrets;
  std::string vault_id;
  std::filesystem::path journal;
  bool ok = false;

  explicit AccountFixture(int count) {
    auto made = register_account(service, kEmail, kPassword);
    if (!made) return;
    secret_key = core::SecretBytes(account::SecretKey::parse(made->secret_key.view())->bytes());
    AccountSession& s = made->session;
    vault_id = s.vault_id();
    secrets.emplace(s.secrets()->clone());
    seed_account_items(service, vault_id,
                       account::DerivedVaultKey::from_bytes(s.secrets()->vault_key()).value(),
                       count);
    if (!s.sync()) return;
    journal = dir.path() / "account-journal.json";
    ok = account_session::save_journal(journal, s.journal()).has_value();
  }

  account::AccountClient client() const {
    return account::AccountClient::with_origin(service.origin()).value();
  }
};

}  // namespace bench_support
