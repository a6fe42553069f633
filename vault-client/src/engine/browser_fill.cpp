// The rules of browser fills from the local vault: idle time, plan expiry,
// which logins a page is offered and in what order.
#include "vault_client/browser_fill.hpp"

#include <algorithm>
#include <utility>

#include "text.hpp"
#include "vault_client/link_query.hpp"
#include "vault_client/local_vault_records.hpp"

namespace browser_fill {

// Uses wall time. A clock reading earlier than the last use gives no time left, and so does an
// idle time of exactly idle_limit or more. Otherwise it returns the rest of idle_limit.
std::optional<platform::Uptime> idle_time_left(platform::WallTime last_use,
                                               platform::WallTime now) {
  if (now < last_use) return std::nullopt;
  const auto idle = std::chrono::duration_cast<platform::Uptime>(now - last_use);
  if (idle >= idle_limit) return std::nullopt;
  return platform::Uptime(idle_limit) - idle;
}

client::Result<void> check_unlock_age(platform::WallTime last_use, platform::WallTime now) {
  // Any case with no idle time left is reported as an expired unlock.
  if (!idle_time_left(last_use, now)) return std::unexpected(texts::unlock_expired);
  return {};
}

// The plan lasts plan_life from its creation, cut short by the deadline when that comes first.
platform::Uptime plan_expiry(platform::Uptime created, platform::Uptime deadline) {
  return std::min(created + platform::Uptime(plan_life), deadline);
}

client::Result<void> check_fill_expiry(const client::BrowserFillPlan& plan, platform::Uptime now) {
  // Reaching the expiry instant exactly already voids the plan.
  if (now >= fill_plan_expiry(plan)) return std::unexpected(texts::fill_plan_void);
  return {};
}

client::Result<void> check_query_expiry(const client::BrowserQueryPlan& plan,
                                        platform::Uptime now) {
  // Reaching the expiry exactly already voids the query plan.
  if (now >= plan_expiry(plan.created, plan.deadline))
    return std::unexpected(texts::query_plan_void);
  return {};
}

// Only a login record with a non-empty secret qualifies, and the origin parsed from its URL must
// equal the target's top origin exactly. The candidate copies the id, title, username, origin and
// revision, never the secret.
std::optional<FillCandidate> login_matches_site(std::string_view id, std::uint64_t revision,
                                                const core::Record& record,
                                                const BrowserTarget& target) {
  if (record.kind.view() != "login" || record.secret.empty()) return std::nullopt;
  auto origin = parse_origin(record.url.view());
  if (!origin || *origin != target.top_origin) return std::nullopt;
  return FillCandidate{core::SecretText(id), core::SecretText(record.title.view()),
                       core::SecretText(record.username.view()), core::SecretText(*origin),
                       revision};
}

namespace {

// The order once each title is lower-cased.
bool order_less(std::string_view lower_a, const FillCandidate& a, std::string_view lower_b,
                const FillCandidate& b) {
  // Orders by lower-cased title, then by username bytes, then by id. For example, "Bank"/"zoe"
  // sorts before "bank"/"zz", and a full tie on both falls back to the id.
  if (lower_a != lower_b) return lower_a < lower_b;
  if (a.username.view() != b.username.view()) return a.username.view() < b.username.view();
  return a.id.view() < b.id.view();
}

}  // namespace

bool candidate_order(const FillCandidate& a, const FillCandidate& b) {
  // Lower-cases both titles on every comparison.
  return order_less(client::text::lower(a.title.view()).view(), a,
                    client::text::lower(b.title.view()).view(), b);
}

// Lower-cases each title once instead of on every comparison, then sorts stably and moves the
// candidates back in order.
void sort_candidates(std::vector<FillCandidate>& candidates) {
  struct Keyed {
    core::SecretText lower_title;
    FillCandidate candidate;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  for (FillCandidate& c : candidates) {
    core::SecretText lower = client::text::lower(c.title.view());
    keyed.push_back(Keyed{std::move(lower), std::move(c)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return order_less(a.lower_title.view(), a.candidate, b.lower_title.view(), b.candidate);
  });
  candidates.clear();
  for (Keyed& k : keyed) candidates.push_back(std::move(k.candidate));
}

}  // namespace browser_fill
