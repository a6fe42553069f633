// The page's form for an item an outside client asks to create, the record it
// becomes, and which fields an outside client's update may change.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "vault_client/account_item.hpp"
#include "vault_client/clock.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace account_session {

// The form as the page sent it; texts untrimmed.
struct CreateCardForm {
  core::SecretText title;
  core::SecretText url;
  core::SecretText username;
  core::SecretText password;
  core::SecretText notes;
  std::string vault_id;  // the destination vault
  std::string kind;
  std::map<std::string, core::SecretText> extra;  // in field-id order

  // Missing or mistyped members read as empty; never fails.
  static CreateCardForm from_json(const record::Value& value);

  // The new item's record stamped with the clock's time: "unsupported_kind"
  // (not a kind id, or a passkey), "card_incomplete" (no title, a login
  // without a password, a required field blank).
  std::expected<AccountRecord, std::string> to_record(
      const platform::Clock& clock = platform::system_clock()) const;
};

// Whether an outside client's update may set this field of an item of this
// kind: the common texts and the kind's own fields (unknown kinds are logins).
bool is_patchable_field(std::string_view kind, std::string_view field);

// The clock's time in UTC as YYYY-MM-DDTHH:MM:SS.mmmZ; before 1970 the epoch.
std::string current_timestamp(const platform::Clock& clock = platform::system_clock());

}  // namespace account_session
