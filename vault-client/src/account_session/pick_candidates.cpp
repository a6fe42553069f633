/*
 * Builds candidate objects from account items for an outside client's pick and orders them against
 * a hint of url, title and kind. pick_candidate fills each candidate's members. rank_candidates
 * scores each candidate (4 for the same site, 2 for a title containing the hint, 1 for the same
 * kind), writes the score into the candidate, then orders by score, newest updated_at, then title.
 * site_key reduces an address to an IP text, a registrable domain or a host, so that different
 * pages of one site compare equal.
 */
#include "vault_client/pick_candidates.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "../engine/text.hpp"
#include "../items/text.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_client/item_types.hpp"
#include "vault_client/url_hosts.hpp"

namespace account_session {
namespace {

using client::text_member;

std::string trimmed_member(const record::Value& object, std::string_view key) {
  // A copy of the member's text with surrounding whitespace trimmed.
  return std::string(migrate::text::trim(text_member(object, key)));
}

// The first member of that key takes the value and any later one goes.
void set_member(record::Value& object, std::string_view key, record::Value value) {
  auto& members = object.members();
  const auto is_key = [key](const record::Value::Member& m) {
    return std::string_view(m.key.data(), m.key.size()) == key;
  };
  const auto first = std::find_if(members.begin(), members.end(), is_key);
  if (first == members.end()) {
    members.push_back(client::member(key, std::move(value)));
    return;
  }
  first->value = std::move(value);
  // Later members with the same key are erased, so the object holds the key once.
  members.erase(std::remove_if(first + 1, members.end(), is_key), members.end());
}

// What the ordering reads of one candidate, so the sort compares views.
struct RankKey {
  std::uint64_t score = 0;
  // This is a view into the candidate's members, and is filled only after the score is stored.
  std::string_view updated_at;
  std::string_view title;
};

}  // namespace

// Each hint value is trimmed, so a hint of only spaces counts as empty.
PickHint PickHint::from_value(const record::Value& value) {
  return PickHint{.url = trimmed_member(value, "url"),
                  .title = trimmed_member(value, "title"),
                  .kind = trimmed_member(value, "kind")};
}

std::optional<std::string> site_key(std::string_view address) {
  const std::string_view text = migrate::text::trim(address);
  if (text.empty()) return std::nullopt;
  auto host = browser_fill::url_host(text);
  if (!host) host = browser_fill::url_host("https://" + std::string(text));
  if (!host) return std::nullopt;
  // Trailing dots first: "192.0.2.1." is still an address.
  while (!host->empty() && host->back() == '.') host->pop_back();
  if (host->empty()) return std::nullopt;
  // An IP host is kept as its text form, and only other hosts are reduced to a registrable domain.
  // When neither applies, the bare host is returned.
  if (auto ip = browser_fill::ip_host_text(*host)) return ip;
  if (auto domain = browser_fill::registrable_domain_of(*host)) return domain;
  return host;
}

record::Value pick_candidate(std::string_view item_id, std::string_view vault_id,
                             std::string_view vault_name, const AccountRecord& record) {
  using client::member;
  using record::Value;
  const core::SecretText subtitle = item_types::record_subtitle(
      record.kind.view(), record.username.view(), record.url.view(), record.extra);
  std::vector<Value::Member> members;
  members.reserve(10);  // room for the score that ranking adds
  members.push_back(member("id", Value::text(item_id)));
  members.push_back(member("vault_id", Value::text(vault_id)));
  members.push_back(member("vault_name", Value::text(vault_name)));
  members.push_back(member("title", Value::text(record.title.view())));
  members.push_back(member("username", Value::text(record.username.view())));
  members.push_back(member("url", Value::text(record.url.view())));
  members.push_back(member("updated_at", Value::text(record.updated_at.view())));
  // The stored kind is the definition's id, which is the same form rank_candidates compares the
  // hint's kind against.
  members.push_back(member("kind", Value::text(item_types::kind_def(record.kind.view()).id)));
  members.push_back(member("subtitle", Value::text(subtitle.view())));
  return Value::object(std::move(members));
}

std::vector<record::Value> rank_candidates(const PickHint& hint,
                                           std::vector<record::Value> candidates) {
  // An empty or unparsable hint url gives no site, so no candidate gains the site points.
  const std::optional<std::string> hint_site = site_key(hint.url);
  // Titles are compared in lower case as a substring. For example, the hint "Mail" matches the
  // title "Work mail".
  const core::SecretText hint_title = client::text::lower(hint.title);
  const std::string_view hint_kind =
      hint.kind.empty() ? std::string_view() : item_types::kind_def(hint.kind).id;

  std::vector<RankKey> keys(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const record::Value& candidate = candidates[i];
    std::uint64_t score = 0;
    // Points add up. A candidate matching the site and the title scores 6, and one matching all
    // three scores 7.
    if (hint_site && hint_site == site_key(text_member(candidate, "url"))) score += 4;
    if (!hint_title.empty() &&
        client::text::lower(text_member(candidate, "title")).view().find(hint_title.view()) !=
            std::string_view::npos)
      score += 2;
    if (!hint_kind.empty() && text_member(candidate, "kind") == hint_kind) score += 1;
    keys[i].score = score;
  }
  // Scores are stored once the views are taken: adding a member may move the
  // others.
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].is_object())
      set_member(candidates[i], "score", record::Value::unsigned_integer(keys[i].score));
  // The views are taken only after every score is stored, so they point into the final members.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    keys[i].updated_at = text_member(candidates[i], "updated_at");
    keys[i].title = text_member(candidates[i], "title");
  }

  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Higher score comes first. Ties go to the greater updated_at text, then to the smaller title.
  // The stable sort keeps input order when all three are equal.
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
    const RankKey& x = keys[a];
    const RankKey& y = keys[b];
    if (x.score != y.score) return x.score > y.score;
    if (x.updated_at != y.updated_at) return x.updated_at > y.updated_at;
    return x.title < y.title;
  });
  std::vector<record::Value> ranked;
  ranked.reserve(candidates.size());
  // Candidates are moved into their ranked order, so the input vector's values are left
  // moved-from.
  for (const std::size_t i : order) ranked.push_back(std::move(candidates[i]));
  return ranked;
}

}  // namespace account_session
