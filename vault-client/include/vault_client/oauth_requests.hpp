// What an outside client's device requests are made of on this side: the
// change an update request proposes, the review a user saw last, and the
// payloads sealed to the client (an item list without secrets, or one whole
// item). Payloads are compact JSON with every object's keys in byte order.
//
// The operations that carry requests out are AccountSession's
// (account_session.hpp); these are the pieces they share.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/account_item.hpp"
#include "vault_client/page_results_account.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace account_session {

inline constexpr std::string_view request_incomplete = "request_incomplete";
inline constexpr std::string_view patch_invalid = "patch_invalid";
inline constexpr std::string_view vault_not_in_grant = "vault_not_in_grant";
inline constexpr std::string_view grant_not_found = "grant_not_found";
inline constexpr std::string_view client_seal_key_missing = "client_seal_key_missing";
inline constexpr std::string_view oauth_conflict = "conflict";

// The most members a proposed change may have.
inline constexpr std::size_t max_patch_members = 64;

// An update request's change: field name -> new text, in field-name order.
using Patch = std::map<std::string, core::SecretText>;

// The update request a user reviewed last: a save of the same request and
// item at another revision is refused.
struct OAuthReview {
  std::string request_id;
  std::string item_id;
  std::int32_t revision = 0;

  bool operator==(const OAuthReview&) const = default;
};

// The new item's id and whether its vault lies within the grant (then the
// client received it; otherwise only a receipt).
struct OAuthCreated {
  std::string item_id;
  bool in_scope = false;
};

// The opened patch of an update request: JSON {"patch": {field: text, ...}}
// with 1 to 64 string members; anything else "patch_invalid".
std::expected<Patch, std::string> read_patch(std::span<const unsigned char> plaintext);

// The strings of a request's "fields" (other elements skipped). Its other
// keys are read with client::text_member: missing or mistyped is empty.
std::vector<std::string> request_fields(const record::Value& request);

// A listed item as the client sees it: {"id", "meta": {"kind", "title",
// "updated_at", "url", "username"}}, never a password, notes or extra field.
// None for an item whose record did not open.
std::optional<record::Value> oauth_item_summary(const client::AccountItem& item);
// The item's metadata sent in the clear beside a sealed result: {"id",
// "kind", "title", "url"}.
record::Value oauth_item_metadata(std::string_view id, const AccountRecord& record);
// {"item": {"id", "record", "revision"}}; none when the record cannot be
// written as JSON.
std::optional<record::Value> oauth_item_payload(std::string_view id, std::int64_t revision,
                                                const AccountRecord& record);
// {"items": [summary, ...], "v": 2}.
record::Value oauth_list_payload(std::vector<record::Value> summaries);

// The record with the patch applied: the five common texts replaced (an
// empty text stays empty), any other field set in extra, or removed from it
// by an empty text. updated_at is the caller's.
AccountRecord apply_patch(AccountRecord record, const Patch& patch, std::string_view updated_at);

}  // namespace account_session
