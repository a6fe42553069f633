// The Secret Key of each account registered on this device, kept in the
// system's protected store (the Secret Service) and nowhere else: without a
// Secret Service nothing is stored and the device counts as unregistered.
// The page reaches it through four commands; one entry per account, named
// "quillet.desktop.v1.secret." followed by the e-mail trimmed and in lower case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/dispatch.hpp"
#include "vault_core/secret.hpp"

namespace desktop {

inline constexpr std::string_view secret_key_entry_prefix = "quillet.desktop.v1.secret.";

inline constexpr std::string_view secret_key_email_text = "请填写邮箱。";
inline constexpr std::string_view secret_key_empty_text = "Secret Key 不能为空。";
inline constexpr std::string_view secret_key_store_failed_text =
    "系统钥匙串不可用，本机没有记住 Secret Key。";
inline constexpr std::string_view secret_key_remove_failed_text =
    "系统钥匙串不可用，本机的 Secret Key 没有清除。";

namespace secret_keys {

// The entry name of an e-mail; none for an e-mail that is blank once trimmed.
std::optional<std::string> entry_name(std::string_view email);

// Replaces the account's Secret Key.
Outcome<void> store(std::string_view email, const core::SecretText& secret_key);
// The stored Secret Key, or none (also when no Secret Service answers).
Outcome<std::optional<core::SecretText>> read(std::string_view email);
// Removes the account's Secret Key; removing one that is not there succeeds.
Outcome<void> remove(std::string_view email);
// The e-mails (lower case) that have a stored Secret Key, sorted; empty when
// no Secret Service answers.
std::vector<std::string> emails();

}  // namespace secret_keys

// secret_key_store, secret_key_read, secret_key_remove, secret_key_emails.
std::vector<Command> secret_key_commands();

}  // namespace desktop
