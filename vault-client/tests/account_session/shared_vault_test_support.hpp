// Three accounts registered on the account double (an owner, a member and a
// member to remove) and a shared vault of the owner's, with what the tests
// of sharing and rotation check: which key each stored wrap gives, and
// whether every stored item opens with it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_test_support.hpp"

class SharedVaultTest : public AccountSessionTest {
 protected:
  account_session::AccountSession& owner() { return session(owner_, "owner@example.com"); }
  account_session::AccountSession& member() { return session(member_, "member@example.com"); }
  account_session::AccountSession& leaving() { return session(leaving_, "leaving@example.com"); }

  // A vault of the owner's with both others invited for writing.
  account_session::SharedVault shared_with_both(std::string_view name = "Family") {
    member();  // registered, so that the service knows their identity
    leaving();
    auto vault = owner().create_shared_vault(name);
    if (!vault) throw std::runtime_error("create: " + vault.error());
    for (const auto* who : {"member@example.com", "leaving@example.com"}) {
      auto invited = owner().invite_to_vault(vault->vault_id, who, "write");
      if (!invited) throw std::runtime_error("invite: " + invited.error());
    }
    return std::move(*vault);
  }

  // `count` items created by the owner in the vault.
  void add_items(account_session::SharedVault& vault, int count) {
    for (int i = 0; i < count; ++i) {
      auto id = owner().shared_create(vault, login_record("item " + std::to_string(i)));
      if (!id) throw std::runtime_error("create item: " + id.error());
    }
  }

  // The key the stored wrap of `who` gives, opened with their identity.
  std::optional<account::DerivedVaultKey> wrapped_key(account_session::AccountSession& who,
                                                      std::string_view vault_id) {
    const auto wrap = service_.wrap_of(vault_id, who.account_id());
    if (!wrap || !who.identity()) return std::nullopt;
    auto key = account::sharing::unwrap_vault_key(who.identity()->private_key(), vault_id,
                                                  who.account_id(), wrap->wrapped_key);
    if (!key) return std::nullopt;
    return account::DerivedVaultKey::from_bytes(key->span()).value();
  }

  // How many stored items (not deleted) open with the key.
  std::size_t opening_with(const account::DerivedVaultKey& key, std::string_view vault_id) {
    std::size_t opened = 0;
    for (const auto& item : service_.items(vault_id)) {
      if (item.envelope &&
          key.decrypt_item(vault_id, item.id, static_cast<std::uint64_t>(item.revision),
                           *item.envelope)) {
        ++opened;
      }
    }
    return opened;
  }

  std::size_t stored_count(std::string_view vault_id) {
    std::size_t live = 0;
    for (const auto& item : service_.items(vault_id)) live += item.envelope.has_value();
    return live;
  }

  // Every stored item opens with the key that each listed account's wrap
  // gives (and so all those wraps give one key).
  void expect_all_open_for(std::string_view vault_id,
                           std::vector<account_session::AccountSession*> accounts) {
    for (auto* who : accounts) {
      const auto key = wrapped_key(*who, vault_id);
      ASSERT_TRUE(key) << who->email() << " has a wrap that opens";
      EXPECT_EQ(opening_with(*key, vault_id), stored_count(vault_id)) << who->email();
    }
  }

  const core::SecretText& token_of(account_session::AccountSession& who) {
    return who.auth_grant().value()->token;
  }

 private:
  account_session::AccountSession& session(std::optional<account_session::Registered>& slot,
                                           std::string_view email) {
    if (!slot) slot.emplace(registered(email));
    return slot->session;
  }

  std::optional<account_session::Registered> owner_, member_, leaving_;
};
