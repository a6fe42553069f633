// Rules that the link's account requests share: the session test, the
// origin of an item's URL, a query's unsigned revision against an item's
// signed one, and deep copies of account records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vault_client/account_vault.hpp"
#include "vault_client/link_query.hpp"

namespace browser_account_fill::rules {

inline bool session_open(const AccountVault& account) {
  return account.signed_in() && account.unlocked();
}

// Whether the URL reads as an origin equal to `origin` byte for byte.
inline bool url_of_origin(std::string_view url, std::string_view origin) {
  auto parsed = browser_fill::parse_origin(url);
  return parsed && *parsed == origin;
}

inline bool same_revision(std::int32_t stored, std::uint64_t asked) {
  return stored >= 0 && static_cast<std::uint64_t>(stored) == asked;
}

// A signed revision as the reply rows carry it.
inline std::uint64_t widened(std::int32_t revision) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(revision));
}

inline std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace browser_account_fill::rules
