// Passkeys of the account for the link: the passkeys of a relying party, an
// assertion signed with one of them for the page it belongs to, and a new
// passkey stored in the personal vault. The cryptography is the core's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/account_vault.hpp"
#include "vault_client/clock.hpp"
#include "vault_client/link_reply_records.hpp"
#include "vault_client/link_target_records.hpp"
#include "vault_core/secret.hpp"

namespace passkey {

inline constexpr std::string_view invalid_request = "通行密钥请求无效。";
inline constexpr std::string_view passkey_changed = "这个通行密钥不存在或已改变；请重新选择。";

// One passkey item as the link offers it.
struct PasskeyRow {
  std::string id;
  std::int32_t revision = 0;
  core::SecretText title;
  core::SecretText user_name;
  std::string user_handle;  // base64url, empty when the item has none
  std::string credential_id;
  std::string rp_id;

  // The row as the reply builder reads it.
  native_transport::PasskeyRowInput input() const;
};

struct AssertionResult {
  std::string credential_id;
  std::string user_handle;
  std::string authenticator_data;  // base64url
  std::string signature;           // base64url, DER
};

struct RegistrationResult {
  std::string id;
  std::string credential_id;       // base64url
  std::string attestation_object;  // base64url
  std::int32_t revision = 0;
};

// The item as a passkey row: a record of kind passkey with a key, a
// credential id and a valid rp_id; else nothing.
std::optional<PasskeyRow> passkey_row(const account_session::AccountItem& item);
// The rows of `rp_id` (and of the allowed credential ids, when any), in
// item order.
std::vector<PasskeyRow> collect_candidates(std::span<const account_session::AccountItem> items,
                                           std::string_view rp_id,
                                           std::span<const std::string> allowed);

// The passkeys of `rp_id`, by title, user name and id as bytes.
std::expected<std::vector<PasskeyRow>, std::string> candidates(
    browser_account_fill::AccountVault& account, std::string_view rp_id,
    std::span<const std::string> allowed);

// Signs the client data hash with the item's key, at exactly that revision,
// when the passkey's relying party may serve the page's `top_origin`.
std::expected<AssertionResult, std::string> assert_passkey(
    browser_account_fill::AccountVault& account, std::string_view id, std::uint64_t revision,
    std::string_view client_data_hash, std::string_view top_origin);

// The relying party's name as given, or its id when the name is blank.
std::string_view relying_party_label(const native_transport::PasskeyRegistration& registration);

// Makes a new passkey and stores it in the personal vault (synchronised at
// once); registering twice makes two items.
std::expected<RegistrationResult, std::string> register_passkey(
    browser_account_fill::AccountVault& account,
    const native_transport::PasskeyRegistration& registration, const platform::Clock& clock);

}  // namespace passkey
