// One-time codes of the account's logins: which logins of a page carry a code
// secret, and the code of one of them now.
#include "vault_client/otp.hpp"

#include <algorithm>
#include <tuple>

#include "account_rules.hpp"
#include "text.hpp"
#include "vault_client/item_types.hpp"
#include "vault_client/link_query.hpp"

namespace otp {

namespace {

using account_session::AccountItem;
using account_session::AccountRecord;
using browser_account_fill::AccountVault;

using browser_account_fill::rules::fail;
using browser_account_fill::rules::session_open;

// The record's code secret, when it holds one that is not blank.
const core::SecretText* secret_of(const AccountRecord& record) {
  // The map's own value is returned by address, so the pointer stays valid only while this record
  // lives; a key that is missing and a value that is blank are treated alike, as no secret.
  auto it = record.extra.find("totp");
  if (it == record.extra.end() || native_transport::text::blank(it->second.view())) return nullptr;
  return &it->second;
}

// Whether the record's URL reads as exactly this origin.
bool of_origin(const AccountRecord& record, std::string_view origin) {
  // The URL is parsed as an origin and compared byte for byte, so a URL that does not parse never
  // matches.
  return browser_account_fill::rules::url_of_origin(record.url.view(), origin);
}

std::expected<totp::Code, std::string> code_of(const core::SecretText& secret,
                                               const platform::Clock& clock) {
  // A secret that does not parse gives its parse error back unchanged.
  auto parsed = totp::Totp::parse(secret.view());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A clock before 1970 counts as time 0.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return parsed->code_at(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

}  // namespace

std::expected<std::vector<Candidate>, std::string> candidates(AccountVault& account,
                                                              std::string_view origin) {
  // The session test comes first, so a closed or locked account answers session_closed before the
  // origin is even looked at.
  if (!session_open(account)) return fail(session_closed);
  auto parsed = browser_fill::parse_origin(origin);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The origin must already be in the form parse_origin returns: any input it would rewrite is
  // refused as invalid_site, not normalised.
  if (*parsed != origin) return fail(invalid_site);

  std::vector<Candidate> rows;
  for (AccountItem& item : account.list_items()) {
    if (!item.record) continue;
    AccountRecord& record = *item.record;
    // The kind goes through kind_def, so a record counts as a login whenever its kind resolves to
    // the "login" definition.
    if (item_types::kind_def(record.kind.view()).id != "login") continue;
    if (secret_of(record) == nullptr || !of_origin(record, origin)) continue;
    // Fields are moved out of the listed items, which are not used again. A negative stored
    // revision is sign-extended here, so -1 becomes 18446744073709551615.
    rows.push_back({std::move(item.id), browser_account_fill::rules::widened(item.revision),
                    std::move(record.title), std::move(record.username), std::string(origin)});
  }
  // Ordering is by title, then username, then id, each compared as bytes; stable_sort keeps list
  // order for rows whose three keys are equal.
  std::ranges::stable_sort(rows, {}, [](const Candidate& row) {
    return std::tuple(row.title.view(), row.username.view(), std::string_view(row.id));
  });
  return rows;
}

std::expected<totp::Code, std::string> code(AccountVault& account, std::string_view id,
                                            std::uint64_t revision, std::string_view origin) {
  if (!session_open(account)) return fail(session_closed);
  auto item = account.get_item(id);
  // A missing item, a revision that differs or is negative, a record-less item and an origin
  // mismatch all give the same item_gone answer.
  if (!item || !browser_account_fill::rules::same_revision(item->revision, revision) ||
      !item->record || !of_origin(*item->record, origin))
    return fail(item_gone);
  const core::SecretText* secret = secret_of(*item->record);
  if (secret == nullptr) return fail(item_gone);
  // This path always reads the system clock, while code_any_site uses the clock it is given.
  return code_of(*secret, platform::system_clock());
}

// Unlike code, this checks neither a revision nor an origin: any item of the open account with a
// non-blank code secret answers.
std::expected<totp::Code, std::string> code_any_site(AccountVault& account, std::string_view id,
                                                     const platform::Clock& clock) {
  if (!session_open(account)) return fail(session_closed);
  auto item = account.get_item(id);
  const core::SecretText* secret = item && item->record ? secret_of(*item->record) : nullptr;
  if (secret == nullptr) return fail(item_gone);
  return code_of(*secret, clock);
}

}  // namespace otp
