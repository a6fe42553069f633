// The account's passkeys for the link: listing a relying party's passkeys,
// signing an assertion, and storing a new passkey.
#include <algorithm>
#include <tuple>
#include <utility>

#include "account_rules.hpp"
#include "text.hpp"
#include "vault_client/account_fill.hpp"
#include "vault_client/item_types.hpp"
#include "vault_client/link_passkeys.hpp"
#include "vault_client/link_query.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/passkey.hpp"

namespace passkey {

namespace {

using account_session::AccountItem;
using account_session::AccountRecord;
using browser_account_fill::AccountVault;
using browser_account_fill::rules::fail;

// A missing key and an empty value both come back as an empty view.
std::string_view extra_of(const AccountRecord& record, const std::string& key) {
  auto it = record.extra.find(key);
  return it == record.extra.end() ? std::string_view() : it->second.view();
}

// What a registration must hold before a key is made.
bool registration_valid(const native_transport::PasskeyRegistration& r) {
  using native_transport::text::char_count;
  // Lengths are counted with char_count rather than as bytes: at most 200 for the relying-party
  // name and 300 for each user name.
  if (!valid_rp_id(r.rp_id) || char_count(r.rp_name) > 200 || char_count(r.user_name) > 300 ||
      char_count(r.user_display_name) > 300 || !supports(r.algorithms))
    return false;
  // The user handle must decode to between 1 and 64 bytes, and the client-data hash to exactly
  // kClientDataHashBytes.
  auto handle = b64_decode(r.user_handle);
  if (!handle || handle->size() < 1 || handle->size() > 64) return false;
  auto hash = b64_decode(r.client_data_hash);
  return hash && hash->size() == kClientDataHashBytes;
}

}  // namespace

native_transport::PasskeyRowInput PasskeyRow::input() const {
  return {id, revision, title.view(), user_name.view(), user_handle, credential_id, rp_id};
}

std::optional<PasskeyRow> passkey_row(const AccountItem& item) {
  if (!item.record) return std::nullopt;
  const AccountRecord& record = *item.record;
  // The password field holds the base64 private key, so a passkey record with an empty password
  // gives no row.
  if (item_types::kind_def(record.kind.view()).id != "passkey" || record.password.empty())
    return std::nullopt;
  // Presence is tested on its own because extra_of gives an empty view for a missing key as well
  // as for an empty value.
  if (!record.extra.contains("rp_id") || !record.extra.contains("credential_id"))
    return std::nullopt;
  const std::string_view credential_id = extra_of(record, "credential_id");
  const std::string_view rp_id = extra_of(record, "rp_id");
  if (credential_id.empty() || !valid_rp_id(rp_id)) return std::nullopt;
  // A missing user_handle becomes an empty string rather than dropping the row; title and username
  // are cloned so the row owns its own copies.
  return PasskeyRow{item.id,
                    item.revision,
                    record.title.clone(),
                    record.username.clone(),
                    std::string(extra_of(record, "user_handle")),
                    std::string(credential_id),
                    std::string(rp_id)};
}

std::vector<PasskeyRow> collect_candidates(std::span<const AccountItem> items,
                                           std::string_view rp_id,
                                           std::span<const std::string> allowed) {
  std::vector<PasskeyRow> rows;
  for (const AccountItem& item : items) {
    auto row = passkey_row(item);
    if (!row || row->rp_id != rp_id) continue;
    // An empty allow-list keeps every passkey of the relying party; otherwise the credential id
    // must equal a listed one byte for byte.
    if (!allowed.empty() && std::ranges::find(allowed, row->credential_id) == allowed.end())
      continue;
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<std::vector<PasskeyRow>, std::string> candidates(
    AccountVault& account, std::string_view rp_id, std::span<const std::string> allowed) {
  if (!browser_account_fill::rules::session_open(account))
    return fail(browser_account_fill::texts::session_closed);
  if (!valid_rp_id(rp_id)) return fail(invalid_request);
  // Rows keep list order here; the sort below then orders them by title, user name and id, as otp
  // candidates are.
  std::vector<PasskeyRow> rows = collect_candidates(account.list_items(), rp_id, allowed);
  std::ranges::stable_sort(rows, {}, [](const PasskeyRow& row) {
    return std::tuple(row.title.view(), row.user_name.view(), std::string_view(row.id));
  });
  return rows;
}

std::expected<AssertionResult, std::string> assert_passkey(AccountVault& account,
                                                           std::string_view id,
                                                           std::uint64_t revision,
                                                           std::string_view client_data_hash,
                                                           std::string_view top_origin) {
  if (!browser_account_fill::rules::session_open(account))
    return fail(browser_account_fill::texts::session_closed);
  auto hash = b64_decode(client_data_hash);
  if (!hash || hash->size() != kClientDataHashBytes) return fail(invalid_request);
  auto item = account.get_item(id);
  // A negative stored revision never matches, so it is reported as passkey_changed like any other
  // mismatch.
  if (!item || !browser_account_fill::rules::same_revision(item->revision, revision))
    return fail(passkey_changed);
  // The stored record is checked again as a passkey row, so a record that changed kind or lost its
  // key fields is refused; a row exists only when item->record is non-null, which makes the
  // dereference below sound.
  auto row = passkey_row(*item);
  // A page gets assertions only for its own relying party's passkeys.
  if (!row || !native_transport::rp_id_matches_target(top_origin, row->rp_id))
    return fail(passkey_changed);
  auto key = b64_decode(item->record->password.view());
  if (!key) return fail(passkey_changed);
  // The signature covers the decoded hash and the row's relying party, not the one the page named.
  auto signed_data = sign(std::as_const(*key).span(), row->rp_id, std::as_const(*hash).span());
  if (!signed_data) return std::unexpected(std::move(signed_data.error()));
  return AssertionResult{std::move(row->credential_id), std::move(row->user_handle),
                         core::base64url_encode(signed_data->auth_data),
                         core::base64url_encode(signed_data->signature)};
}

std::string_view relying_party_label(const native_transport::PasskeyRegistration& registration) {
  // A blank name falls back to the id; register_passkey trims the name instead, so its title may
  // differ from this label when the name has surrounding spaces.
  if (native_transport::text::blank(registration.rp_name)) return registration.rp_id;
  return registration.rp_name;
}

std::expected<RegistrationResult, std::string> register_passkey(
    AccountVault& account, const native_transport::PasskeyRegistration& registration,
    const platform::Clock& clock) {
  if (!browser_account_fill::rules::session_open(account))
    return fail(browser_account_fill::texts::session_closed);
  if (!registration_valid(registration)) return fail(invalid_request);
  // A key is made only after the session and the registration pass, so a refused request makes no
  // key.
  auto made = register_credential(registration.rp_id);
  if (!made) return std::unexpected(std::move(made.error()));

  // One timestamp serves both created and updated_at, so a new record reads as never edited.
  const std::string now = browser_account_fill::utc_timestamp_now(clock);
  const std::string credential_id = core::base64url_encode(made->material.credential_id);
  const std::string_view name = native_transport::text::trim(registration.rp_name);
  AccountRecord record;
  record.title = core::SecretText(name.empty() ? registration.rp_id : name);
  record.username = core::SecretText(registration.user_name);
  record.password = core::base64url_encode_secret(std::as_const(made->material.private_key).span());
  record.url = core::SecretText("https://" + registration.rp_id);
  record.kind = core::SecretText("passkey");
  record.extra.emplace("rp_id", core::SecretText(registration.rp_id));
  record.extra.emplace("credential_id", core::SecretText(credential_id));
  record.extra.emplace("user_handle", core::SecretText(registration.user_handle));
  record.extra.emplace("user_display_name", core::SecretText(registration.user_display_name));
  record.extra.emplace("public_key",
                       core::SecretText(core::base64url_encode(made->material.public_key)));
  record.extra.emplace("created", core::SecretText(now));
  record.updated_at = core::SecretText(now);

  auto id = account.create_record(record);
  if (!id) return std::unexpected(std::move(id.error()));
  // The record is read back for its revision; if that read fails, revision 1 is reported for the
  // new record.
  auto stored = account.get_item(*id);
  return RegistrationResult{*id, credential_id, core::base64url_encode(made->attestation_object),
                            stored ? stored->revision : 1};
}

}  // namespace passkey
