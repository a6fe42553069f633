// The account's plans for a page: listing its logins, releasing one, saving
// a login and checking a save beforehand; each checked again, against the
// page, the account and the clock, after the user's decision.
#include "vault_client/account_fill.hpp"

#include <algorithm>
#include <utility>

#include "account_rules.hpp"
#include "vault_client/item_types.hpp"
#include "vault_client/migrate.hpp"

namespace browser_account_fill {

namespace {

using rules::fail;

// The deadline is creation time plus the shorter of plan_life and the session's remaining time:
// with 30 s left and a longer plan_life, the plan dies 30 s after creation, never outliving the
// session.
platform::Uptime plan_deadline(platform::Uptime created, std::chrono::nanoseconds left) {
  return created + std::min<platform::Uptime>(plan_life, left);
}

// Session test, then the account's identity and the time left.
struct Opened {
  // The vault identity at planning time; confirmations compare it with the live one, so a plan
  // made in one account is void once another is open.
  std::string identity;
  std::chrono::nanoseconds left;
};
// The session test comes first, so a closed session reports session_closed even when the time left
// is also absent.
std::expected<Opened, std::string> open_account(AccountVault& account, TimeLeft left) {
  if (!rules::session_open(account)) return fail(texts::session_closed);
  std::string identity = account.vault_identity();
  auto time = require_time_left(left);
  if (!time) return std::unexpected(std::move(time.error()));
  return Opened{std::move(identity), *time};
}

// The checks every confirmation starts with: the target, the plan's life and
// page, the session, the account's identity, the time left.
std::expected<void, std::string> recheck(AccountVault& account,
                                         const browser_fill::BrowserTarget& target,
                                         const browser_fill::BrowserTarget& planned,
                                         std::string_view identity, platform::Uptime deadline,
                                         TimeLeft left, const platform::Clock& clock,
                                         std::string_view void_text) {
  // An invalid target returns its own error; expiry, a changed target and a changed identity all
  // give void_text; a closed session or no time left give session_closed.
  if (auto ok = target.validate(); !ok) return ok;
  if (clock.uptime_now() >= deadline || target != planned) return fail(void_text);
  if (!rules::session_open(account)) return fail(texts::session_closed);
  if (account.vault_identity() != identity) return fail(void_text);
  if (auto time = require_time_left(left); !time) return std::unexpected(std::move(time.error()));
  return {};
}

// Compares the id of the kind's definition, not the stored kind text itself.
bool is_login(const AccountRecord& record) {
  return item_types::kind_def(record.kind.view()).id == "login";
}

// Only title, username, password, URL and a current timestamp are set; notes, kind and extra keep
// their defaults.
AccountRecord new_record(const SaveEntry& entry, const platform::Clock& clock) {
  AccountRecord record;
  record.title = entry.title.clone();
  record.username = entry.username.clone();
  record.password = entry.password.clone();
  record.url = entry.url.clone();
  record.updated_at = core::SecretText(utc_timestamp_now(clock));
  return record;
}

// Falls back to 1 when the just-written item cannot be read back.
std::int32_t revision_now(AccountVault& account, const std::string& id) {
  auto item = account.get_item(id);
  return item ? item->revision : 1;
}

}  // namespace

// Every field, each extra entry included, is cloned one by one, so a field added to AccountRecord
// has to be added here as well.
AccountRecord copy_record(const AccountRecord& from) {
  AccountRecord record;
  record.title = from.title.clone();
  record.username = from.username.clone();
  record.password = from.password.clone();
  record.url = from.url.clone();
  record.notes = from.notes.clone();
  record.kind = from.kind.clone();
  for (const auto& [key, value] : from.extra) record.extra.emplace(key, value.clone());
  record.updated_at = from.updated_at.clone();
  return record;
}

std::string utc_timestamp_now(const platform::Clock& clock) {
  return migrate::utc_timestamp(clock.wall_now());
}

// ------------------------------------------------------------------ rules

std::optional<AccountCandidate> account_login_matches_site(const AccountItem& item,
                                                           std::string_view top_origin) {
  if (!item.record) return std::nullopt;
  const AccountRecord& record = *item.record;
  // Items without a record, non-logins and logins with an empty password are never offered; the
  // URL must belong to the top-level origin.
  if (!is_login(record) || record.password.empty()) return std::nullopt;
  if (!rules::url_of_origin(record.url.view(), top_origin)) return std::nullopt;
  return AccountCandidate{core::SecretText(item.id), record.title.clone(), record.username.clone(),
                          core::SecretText(top_origin), rules::widened(item.revision)};
}

std::vector<AccountCandidate> collect_account_candidates(AccountVault& account,
                                                         std::string_view top_origin) {
  std::vector<AccountCandidate> out;
  for (const AccountItem& item : account.list_items())
    if (auto candidate = account_login_matches_site(item, top_origin))
      out.push_back(std::move(*candidate));
  return out;
}

// No value and a non-positive duration both count as a closed session.
std::expected<std::chrono::nanoseconds, std::string> require_time_left(TimeLeft left) {
  if (!left || *left <= std::chrono::nanoseconds::zero()) return fail(texts::session_closed);
  return *left;
}

std::expected<void, std::string> check_query_deadline(const AccountQueryPlan& plan,
                                                      platform::Uptime now) {
  // A plan is already void at its deadline exactly, not only after it.
  if (now >= plan.deadline) return fail(texts::query_plan_void);
  return {};
}

std::expected<void, std::string> check_fill_deadline(platform::Uptime deadline,
                                                     platform::Uptime now) {
  if (now >= deadline) return fail(texts::fill_plan_void);
  return {};
}

// With a vault_id the destination must carry that id; without one, the first personal destination
// is taken. destination_gone means no live destination fits.
std::expected<SaveDestination, std::string> choose_destination(
    AccountVault& account, std::optional<std::string_view> vault_id) {
  auto destinations = account.save_destinations();
  if (!destinations) return std::unexpected(std::move(destinations.error()));
  for (SaveDestination& destination : *destinations) {
    if (vault_id ? destination.vault_id == *vault_id : destination.personal)
      return std::move(destination);
  }
  return fail(texts::destination_gone);
}

// The entry URL must parse to an origin, or the parse error is returned. The first login of that
// origin whose username matches byte for byte is reported, so a username differing only in case
// counts as another login.
std::expected<std::optional<ExistingLogin>, std::string> find_existing_login(
    AccountVault& account, const SaveEntry& entry) {
  auto origin = browser_fill::parse_origin(entry.url.view());
  if (!origin) return std::unexpected(std::move(origin.error()));
  for (const AccountItem& item : account.list_items()) {
    if (!item.record || !is_login(*item.record)) continue;
    const AccountRecord& record = *item.record;
    if (!rules::url_of_origin(record.url.view(), *origin)) continue;
    if (record.username.view() != entry.username.view()) continue;
    return ExistingLogin{item.id, record.title.clone(), item.revision};
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ query

std::expected<AccountQueryPlan, std::string> prepare_account_query(
    AccountVault& account, const browser_fill::BrowserTarget& target, TimeLeft left,
    const platform::Clock& clock) {
  // Taken before validation, so the deadline counts from the start of preparation.
  const platform::Uptime created = clock.uptime_now();
  if (auto ok = target.validate(); !ok) return std::unexpected(std::move(ok.error()));
  auto opened = open_account(account, left);
  if (!opened) return std::unexpected(std::move(opened.error()));
  AccountQueryPlan plan{std::move(opened->identity), target, created,
                        plan_deadline(created, opened->left)};
  // Checked once more after the work, so a plan made with almost no time left is refused rather
  // than handed out already void.
  if (auto ok = check_query_deadline(plan, clock.uptime_now()); !ok)
    return std::unexpected(std::move(ok.error()));
  return plan;
}

std::expected<std::vector<AccountCandidate>, std::string> confirm_account_query(
    AccountVault& account, AccountQueryPlan plan, const browser_fill::BrowserTarget& target,
    TimeLeft left, const platform::Clock& clock) {
  if (auto ok = recheck(account, target, plan.target, plan.vault_identity, plan.deadline, left,
                        clock, texts::query_plan_void);
      !ok)
    return std::unexpected(std::move(ok.error()));
  // Candidates come from the live vault at confirmation time, not from anything stored in the
  // plan.
  std::vector<AccountCandidate> candidates = collect_account_candidates(account, target.top_origin);
  sort_candidates(candidates);
  // Deadline and remaining time are tested again after listing and sorting, which can take a while
  // on a large vault.
  if (auto ok = check_query_deadline(plan, clock.uptime_now()); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto time = require_time_left(left); !time) return std::unexpected(std::move(time.error()));
  return candidates;
}

// ------------------------------------------------------------------- fill

std::expected<AccountFillPlan, std::string> prepare_account_fill(
    AccountVault& account, const browser_fill::BrowserTarget& target, std::string_view id,
    std::uint64_t revision, TimeLeft left, const platform::Clock& clock) {
  const platform::Uptime created = clock.uptime_now();
  if (auto ok = target.validate(); !ok) return std::unexpected(std::move(ok.error()));
  // An empty id or revision 0 never refers to an item.
  if (id.empty() || revision == 0) return fail(texts::fill_plan_void);
  auto opened = open_account(account, left);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto item = account.get_item(id);
  // The caller's revision must still be the item's, so a login edited since it was listed cannot
  // be planned.
  if (!item || !rules::same_revision(item->revision, revision)) return fail(texts::fill_plan_void);
  auto candidate = account_login_matches_site(*item, target.top_origin);
  if (!candidate) return fail(texts::fill_plan_void);
  AccountFillPlan plan{std::move(opened->identity), target, std::move(*candidate), created,
                       plan_deadline(created, opened->left)};
  if (auto ok = check_fill_deadline(plan.deadline, clock.uptime_now()); !ok)
    return std::unexpected(std::move(ok.error()));
  return plan;
}

std::expected<ReleasedLogin, std::string> release_account_fill(
    AccountVault& account, AccountFillPlan plan, const browser_fill::BrowserTarget& target,
    TimeLeft left, const platform::Clock& clock) {
  if (auto ok = recheck(account, target, plan.target, plan.vault_identity, plan.deadline, left,
                        clock, texts::fill_plan_void);
      !ok)
    return std::unexpected(std::move(ok.error()));
  // The item is read again: its revision must still equal the one in the plan and it must still
  // match the page, so an edit between planning and release voids the fill.
  auto item = account.get_item(plan.candidate.id.view());
  if (!item || rules::widened(item->revision) != plan.candidate.revision ||
      !account_login_matches_site(*item, target.top_origin))
    return fail(texts::fill_plan_void);
  if (auto time = require_time_left(left); !time) return std::unexpected(std::move(time.error()));
  if (auto ok = check_fill_deadline(plan.deadline, clock.uptime_now()); !ok)
    return std::unexpected(std::move(ok.error()));
  // Username and password move out of the item just read, only after the last check, so nothing is
  // released when any check fails.
  return ReleasedLogin{std::move(item->record->username), std::move(item->record->password)};
}

// ------------------------------------------------------------------- save

bool AccountSavePlan::of_page() const {
  return rules::url_of_origin(entry.url.view(), target.top_origin);
}

core::SecretText AccountSavePlan::description() const {
  core::SecretText text;
  text.append("「");
  text.append(entry.title.view());
  text.append("」 · ");
  text.append(entry.username.view());
  text.append("\n");
  text.append(target.top_origin);
  text.append(" → 「");
  text.append(destination.name);
  text.append("」");
  if (!of_page()) {
    // The login is for another site than the page asking: say which.
    text.append("\n");
    text.append(browser_fill::parse_origin(entry.url.view()).value_or(""));
  }
  if (existing) {
    text.append("\n已有「");
    text.append(existing->title.view());
    text.append("」，可更新或另存");
  }
  return text;
}

std::expected<AccountSavePlan, std::string> prepare_account_save(
    AccountVault& account, const browser_fill::BrowserTarget& target, SaveEntry entry,
    std::optional<std::string_view> vault_id, TimeLeft left, const platform::Clock& clock) {
  const platform::Uptime created = clock.uptime_now();
  if (auto ok = target.validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = entry.validate(); !ok) return std::unexpected(std::move(ok.error()));
  auto opened = open_account(account, left);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto destination = choose_destination(account, vault_id);
  if (!destination) return std::unexpected(std::move(destination.error()));
  std::optional<ExistingLogin> existing;
  // Existing logins are looked up only for a personal destination; a plan for another vault always
  // creates a new item.
  if (destination->personal) {
    auto found = find_existing_login(account, entry);
    if (!found) return std::unexpected(std::move(found.error()));
    existing = std::move(*found);
  }
  AccountSavePlan plan{std::move(opened->identity),
                       target,
                       std::move(entry),
                       std::move(*destination),
                       std::move(existing),
                       created,
                       plan_deadline(created, opened->left)};
  if (auto ok = check_fill_deadline(plan.deadline, clock.uptime_now()); !ok)
    return std::unexpected(std::move(ok.error()));
  return plan;
}

// Needs no plan and keeps no deadline; the clock is not consulted. A login for another site than
// the page is refused here with other_site.
std::expected<SaveCheck, std::string> check_account_save(AccountVault& account,
                                                         const browser_fill::BrowserTarget& target,
                                                         const SaveEntry& entry, TimeLeft left,
                                                         const platform::Clock&) {
  if (auto ok = target.validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = entry.validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (!rules::session_open(account)) return fail(texts::session_closed);
  if (auto time = require_time_left(left); !time) return std::unexpected(std::move(time.error()));
  if (!rules::url_of_origin(entry.url.view(), target.top_origin)) return fail(texts::other_site);
  auto existing = find_existing_login(account, entry);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // No matching login gives a default SaveCheck.
  if (!*existing) return SaveCheck{};
  // same_password starts false and stays so when the stored item or its record cannot be read.
  SaveCheck check{std::move((*existing)->title), false};
  // The stored item (its password with it) wipes itself when it drops.
  if (auto item = account.get_item((*existing)->id); item && item->record)
    check.same_password = item->record->password.view() == entry.password.view();
  return check;
}

std::expected<SaveOutcome, std::string> confirm_account_save(
    AccountVault& account, AccountSavePlan plan, const browser_fill::BrowserTarget& target,
    TimeLeft left, bool update, const platform::Clock& clock) {
  if (auto ok = recheck(account, target, plan.target, plan.vault_identity, plan.deadline, left,
                        clock, texts::fill_plan_void);
      !ok)
    return std::unexpected(std::move(ok.error()));
  // The destination is chosen again by the planned vault id and must still be personal or not as
  // planned, so a vault that vanished or changed kind voids the save.
  auto destination = choose_destination(account, plan.destination.vault_id);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (destination->personal != plan.destination.personal) return fail(texts::fill_plan_void);

  if (!destination->personal) {
    // Items in other vaults are only ever created; their revision is reported as 1 without reading
    // it back.
    if (update) return fail(texts::fill_plan_void);
    auto id = account.create_record_in(destination->vault_id, new_record(plan.entry, clock));
    if (!id) return std::unexpected(std::move(id.error()));
    return SaveOutcome{std::move(*id), 1, false};
  }

  // The lookup runs again before either branch, so an entry URL that fails to parse fails creation
  // too.
  auto now = find_existing_login(account, plan.entry);
  if (!now) return std::unexpected(std::move(now.error()));
  if (!update) {
    auto id = account.create_record(new_record(plan.entry, clock));
    if (!id) return std::unexpected(std::move(id.error()));
    const std::int32_t revision = revision_now(account, *id);
    return SaveOutcome{std::move(*id), revision, false};
  }
  const std::optional<ExistingLogin>& planned = plan.existing;
  // An update needs the login found at planning and the one found now to be the same item at the
  // same revision; anything else, including no login now, voids the plan.
  if (!planned || !*now || planned->id != (*now)->id || planned->revision != (*now)->revision)
    return fail(texts::fill_plan_void);
  auto item = account.get_item(planned->id);
  if (!item || !item->record) return fail(texts::fill_plan_void);
  // The stored record is copied whole, so title, username, URL, notes, kind and extra survive;
  // only password and timestamp change.
  AccountRecord record = copy_record(*item->record);
  record.password = plan.entry.password.clone();
  record.updated_at = core::SecretText(utc_timestamp_now(clock));
  if (auto ok = account.update_record(planned->id, record); !ok)
    return std::unexpected(std::move(ok.error()));
  // The revision is read back after the update rather than derived from the planned one.
  return SaveOutcome{planned->id, revision_now(account, planned->id), true};
}

}  // namespace browser_account_fill
