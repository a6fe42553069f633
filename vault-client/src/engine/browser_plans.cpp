// The engine's side of browser fills: a read-only snapshot of the open local
// vault, and the two plans (a candidates query, the release of one login)
// made before the user decides and checked again, against a fresh snapshot,
// before anything is released.
#include <algorithm>
#include <utility>
#include <vector>

#include "cloud_common.hpp"
#include "replace_file.hpp"
#include "session.hpp"
#include "vault_client/browser_fill.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_reply.hpp"
#include "vault_client/password_change.hpp"

namespace client {

namespace texts = browser_fill::texts;

namespace {

// The largest revision accepted, 2^31 − 1.
constexpr std::uint64_t max_revision = 2'147'483'647;

// Needs both the id and the revision to match, so an item edited since the plan was made, which
// has a new revision, is not found.
const Item* find_item(const UnlockedSession& session, std::string_view id, std::uint64_t revision) {
  const auto& items = session.disk.items;
  const auto it = std::find_if(items.begin(), items.end(), [&](const Item& item) {
    return item.id == id && item.revision == revision;
  });
  return it == items.end() ? nullptr : &*it;
}

// The plan was made in this session, on this folder, over these files.
template <class Plan>
bool same_vault(const Plan& plan, const BrowserSnapshot& snapshot) {
  return snapshot.session->unlock_id == plan.unlock_id &&
         snapshot.session->items_digest == plan.items_digest &&
         cloud_steps::same_path(snapshot.path, plan.path) &&
         snapshot.device_digest == plan.device_digest;
}

// The first steps of a confirmation: the idle rule, the target, the plan's
// expiry and page, then a fresh snapshot of the vault the plan was made on.
template <class Plan, class CheckExpiry>
Result<BrowserSnapshot> snapshot_for(Engine& engine, const Plan& plan,
                                     const browser_fill::BrowserTarget& target,
                                     CheckExpiry check_expiry, const char* void_text) {
  engine.expire();
  if (auto ok = target.validate(); !ok) return std::unexpected(ok.error());
  if (auto ok = check_expiry(); !ok) return std::unexpected(ok.error());
  // The target is compared only after it has been validated and the plan's expiry checked.
  if (target != plan.target) return std::unexpected(void_text);
  auto snapshot = engine.browser_snapshot();
  // On success, the snapshot keeps holding the write lock while the caller finishes its checks and
  // reply.
  if (!snapshot) return snapshot;
  if (!same_vault(plan, *snapshot)) return std::unexpected(void_text);
  return snapshot;
}

}  // namespace

// Succeeds only for an unlocked local vault with a folder. It takes the write lock, checks that
// the items on disk still match the session's digest and that device.json equals the session's
// device file, then applies the idle rule.
Result<BrowserSnapshot> Engine::browser_snapshot() {
  if (cloud_) return std::unexpected(texts::cloud_selected);
  if (!session_) return std::unexpected(messages::locked);
  if (!folder_) return std::unexpected(texts::no_local_folder);
  const std::filesystem::path& folder = *folder_;
  if (auto ok = check_vault_folder(folder); !ok) return std::unexpected(ok.error());
  // Dropping the descriptor on any failure below releases the lock.
  auto lock = take_write_lock(folder, true, texts::writer_busy);
  if (!lock) return std::unexpected(lock.error());

  auto device = read_file(folder / "device.json", true);  // wipes itself when dropped
  if (!device) return std::unexpected(device.error());
  auto device_digest = device_file_digest(device->view());
  if (!device_digest) return std::unexpected(device_digest.error());

  // A false result means the item files changed since unlock, which voids any plan.
  auto items = items_digest_matches(folder, session_->items_digest);
  if (!items) return std::unexpected(items.error());
  if (!*items) return std::unexpected(texts::fill_plan_void);

  // The session's in-memory device file and the file on disk are hashed the same way and must be
  // equal.
  auto own = device_file_digest(session_->vault.device_file());
  if (!own) return std::unexpected(own.error());
  if (*own != *device_digest) return std::unexpected(texts::fill_plan_void);

  // The idle rule is checked last, so time spent reading files counts.
  if (auto ok = browser_fill::check_unlock_age(session_->last_use, clock_->wall_now()); !ok)
    return std::unexpected(ok.error());
  // The snapshot points at the session without owning it, and it carries the lock.
  return BrowserSnapshot{session_.get(), folder, std::move(*lock), *device_digest};
}

// ---------------------------------------------------------------- fill

Result<BrowserFillPlan> Engine::prepare_browser_fill(const browser_fill::BrowserTarget& target,
                                                     std::string_view id, std::uint64_t revision) {
  // The creation time is read before any work, so the plan's life counts from the start of the
  // request.
  const platform::Uptime created = clock_->uptime_now();
  expire();
  if (auto ok = target.validate(); !ok) return std::unexpected(ok.error());
  // The id must be a canonical UUID and the revision must be between 1 and max_revision.
  if (!browser_fill::is_canonical_uuid(id) || revision < 1 || revision > max_revision)
    return std::unexpected(texts::fill_plan_void);

  auto snapshot = browser_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  const UnlockedSession& session = *snapshot->session;
  // The deadline is now plus the idle time left. For example, 40 s left at uptime 100 s gives a
  // deadline of 140 s, so the plan can never outlive the unlock's idle limit.
  const auto left = browser_fill::idle_time_left(session.last_use, clock_->wall_now());
  if (!left) return std::unexpected(texts::fill_plan_void);
  const platform::Uptime deadline = clock_->uptime_now() + *left;

  const Item* item = find_item(session, id, revision);
  if (item == nullptr) return std::unexpected(texts::fill_plan_void);
  // The item is decrypted only to check its site; the plan keeps the candidate and not the secret.
  auto record = open_item(session.vault, *item);  // the secret wipes itself when dropped
  if (!record) return std::unexpected(record.error());
  auto candidate = browser_fill::login_matches_site(id, revision, *record, target);
  if (!candidate) return std::unexpected(texts::wrong_site);
  // The idle rule is checked again after the decryption.
  if (auto ok = browser_fill::check_unlock_age(session.last_use, clock_->wall_now()); !ok)
    return std::unexpected(ok.error());

  BrowserFillPlan plan{snapshot->path,
                       session.unlock_id,
                       session.items_digest,
                       snapshot->device_digest,
                       target,
                       std::move(*candidate),
                       created,
                       deadline};
  // A plan that has already expired by the time it is built is refused instead of returned.
  if (auto ok = browser_fill::check_fill_expiry(plan, clock_->uptime_now()); !ok)
    return std::unexpected(ok.error());
  return plan;
}

// Repeats every check against a fresh snapshot, decrypts the item again, and only then moves the
// username and secret into the reply to the live request.
Result<void> Engine::confirm_browser_fill(BrowserFillPlan plan,
                                          const browser_fill::BrowserTarget& target,
                                          native_transport::unix_transport::LocalRequest request) {
  auto snapshot = snapshot_for(
      *this, plan, target,
      [&] { return browser_fill::check_fill_expiry(plan, clock_->uptime_now()); },
      texts::fill_plan_void);
  if (!snapshot) return std::unexpected(snapshot.error());
  const UnlockedSession& session = *snapshot->session;

  const Item* item = find_item(session, plan.candidate.id.view(), plan.candidate.revision);
  if (item == nullptr) return std::unexpected(texts::fill_plan_void);
  auto record = open_item(session.vault, *item);
  if (!record) return std::unexpected(record.error());
  // The site match is checked again on the freshly opened record, in case the item changed.
  if (!browser_fill::login_matches_site(item->id, item->revision, *record, target))
    return std::unexpected(texts::fill_plan_void);
  if (auto ok = browser_fill::check_unlock_age(session.last_use, clock_->wall_now()); !ok)
    return std::unexpected(ok.error());
  if (auto ok = browser_fill::check_fill_expiry(plan, clock_->uptime_now()); !ok)
    return std::unexpected(ok.error());

  // The request is checked for liveness last, after all vault checks, just before the secret is
  // moved into the reply.
  if (auto ok = request.check_live(); !ok) return std::unexpected(ok.error());
  auto reply = native_transport::fill::credentials_reply(
      request.query(), std::move(record->username), std::move(record->secret));
  if (!reply) return std::unexpected(reply.error());
  return std::move(request).reply(std::move(*reply));
}

// ---------------------------------------------------------------- query

Result<BrowserQueryPlan> Engine::prepare_browser_query(const browser_fill::BrowserTarget& target) {
  // The creation time is read first here as well, so expiry counts from the start of the request.
  const platform::Uptime created = clock_->uptime_now();
  expire();
  if (auto ok = target.validate(); !ok) return std::unexpected(ok.error());

  auto snapshot = browser_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  const UnlockedSession& session = *snapshot->session;
  const auto left = browser_fill::idle_time_left(session.last_use, clock_->wall_now());
  if (!left) return std::unexpected(texts::query_plan_void);
  const platform::Uptime deadline = clock_->uptime_now() + *left;

  // The query plan stores no candidates; they are gathered from a fresh snapshot at confirmation.
  BrowserQueryPlan plan{
      snapshot->path, session.unlock_id, session.items_digest, snapshot->device_digest, target,
      created,        deadline};
  if (auto ok = browser_fill::check_unlock_age(session.last_use, clock_->wall_now()); !ok)
    return std::unexpected(ok.error());
  if (auto ok = browser_fill::check_query_expiry(plan, clock_->uptime_now()); !ok)
    return std::unexpected(ok.error());
  return plan;
}

Result<void> Engine::confirm_browser_query(BrowserQueryPlan plan,
                                           const browser_fill::BrowserTarget& target,
                                           native_transport::unix_transport::LocalRequest request) {
  auto snapshot = snapshot_for(
      *this, plan, target,
      [&] { return browser_fill::check_query_expiry(plan, clock_->uptime_now()); },
      texts::query_plan_void);
  if (!snapshot) return std::unexpected(snapshot.error());
  const UnlockedSession& session = *snapshot->session;

  // Run before each item is decrypted, so a long item list cannot carry the query past its expiry
  // or the idle limit.
  const auto still_valid = [&]() -> Result<void> {
    if (auto ok = browser_fill::check_query_expiry(plan, clock_->uptime_now()); !ok) return ok;
    return browser_fill::check_unlock_age(session.last_use, clock_->wall_now());
  };
  std::vector<browser_fill::FillCandidate> candidates;
  for (const Item& item : session.disk.items) {
    if (auto ok = still_valid(); !ok) return std::unexpected(ok.error());
    auto record = open_item(session.vault, item);
    // Any item that fails to open aborts the whole query, so no partial list is sent.
    if (!record) return std::unexpected(record.error());
    if (auto c = browser_fill::login_matches_site(item.id, item.revision, *record, target))
      candidates.push_back(std::move(*c));
  }
  // The candidates are put in a fixed order by title, username and id before the reply.
  browser_fill::sort_candidates(candidates);
  if (auto ok = browser_fill::check_unlock_age(session.last_use, clock_->wall_now()); !ok)
    return std::unexpected(ok.error());
  if (auto ok = browser_fill::check_query_expiry(plan, clock_->uptime_now()); !ok)
    return std::unexpected(ok.error());

  if (auto ok = request.check_live(); !ok) return std::unexpected(ok.error());
  auto reply = native_transport::Reply::candidates(request.query(), candidates);
  if (!reply) return std::unexpected(reply.error());
  return std::move(request).reply(std::move(*reply));
}

}  // namespace client
