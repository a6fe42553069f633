// The candidates an outside client's pick request offers the user: one object
// per decrypted item, ranked so that the items likeliest to be meant (same
// site, matching title, same kind) come first. Passwords and notes never
// enter a candidate; extra fields only through the subtitle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/account_item.hpp"
#include "vault_core/record.hpp"

namespace account_session {

// What the client says it is looking for; each text trimmed of white space,
// empty when the request does not say.
struct PickHint {
  std::string url;
  std::string title;
  std::string kind;

  // Reads "url", "title" and "kind" of an object; anything else is empty.
  static PickHint from_value(const record::Value& value);
};

// The site of an address: the registrable domain of its host, or the text of
// an IP host. None for an empty text, or one with no host even when read as
// "https://" followed by the text.
std::optional<std::string> site_key(std::string_view address);

// One candidate object: "id", "vault_id", "vault_name", "title", "username",
// "url", "updated_at", "kind" (a kind id; unknown or empty kinds are logins)
// and "subtitle".
record::Value pick_candidate(std::string_view item_id, std::string_view vault_id,
                             std::string_view vault_name, const AccountRecord& record);

// Every candidate given its "score" (site 4, title 2, kind 1), sorted stably
// by score, then later "updated_at", then smaller "title" (both as bytes).
std::vector<record::Value> rank_candidates(const PickHint& hint,
                                           std::vector<record::Value> candidates);

}  // namespace account_session
