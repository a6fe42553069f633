// The decrypted content of one account-vault item: the plaintext sealed into
// the item's envelope and the record the page sends and receives in account
// mode. Every key may be missing (an empty object is the empty record) and
// unknown keys are skipped; null is never a value. Every text may hold a
// secret and wipes itself when dropped.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace account_session {

struct AccountRecord {
  core::SecretText title;
  core::SecretText username;
  core::SecretText password;
  core::SecretText url;
  core::SecretText notes;
  core::SecretText kind;  // an item kind id; empty means a login
  // The kind's further fields by field id, in byte order of the ids.
  std::map<std::string, core::SecretText> extra;
  core::SecretText updated_at;

  bool operator==(const AccountRecord&) const = default;
};

}  // namespace account_session

template <>
struct record::Schema<account_session::AccountRecord> {
  using R = account_session::AccountRecord;
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::title>("title").or_default(),
      field<&R::username>("username").or_default(),
      field<&R::password>("password").or_default(),
      field<&R::url>("url").or_default(),
      field<&R::notes>("notes").or_default(),
      field<&R::kind>("kind").or_default().omit_when_empty(),
      field<&R::extra>("extra").or_default().omit_when_empty(),
      field<&R::updated_at>("updated_at").or_default(),
  };
};
