// The session's account vault view for the browser link.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vault_client/account_vault.hpp"

namespace browser_account_fill {

namespace {

// Looks at one code point beside `at`, reading forward from it or backward toward `begin`; on
// white space `at` moves past that code point and the function returns true, otherwise `at` is
// left unchanged. Ill-formed UTF-8 counts as not white space, which stops the trim.
bool white_space(std::string_view utf8, std::int32_t& at, bool forward, std::int32_t begin) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t next = at;
  UChar32 c;
  if (forward) {
    U8_NEXT(s, next, length, c);
  } else {
    U8_PREV(s, begin, next, c);
  }
  if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  at = next;
  return true;
}

// The listed name trimmed of white space and cut to its first 100
// characters; the generic name when nothing is left.
std::string destination_name(const std::optional<std::string>& listed) {
  if (!listed) return std::string(shared_vault_name);
  const std::string_view text = *listed;
  std::int32_t begin = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  // The loop body is empty because white_space itself advances begin.
  while (begin < length && white_space(text, begin, true, 0)) {
  }
  std::int32_t end = length;
  // Trims from the end but never past begin, so a name made only of white space ends with begin
  // equal to end.
  while (end > begin && white_space(text, end, false, begin)) {
  }
  if (begin == end) return std::string(shared_vault_name);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t cut = begin;
  // U8_FWD_1 steps over whole code points, so the cut never splits a multibyte character; for
  // example "  Team  " comes out as "Team".
  for (std::size_t n = 0; n < max_destination_name && cut < end; ++n) U8_FWD_1(s, cut, end);
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(cut - begin)));
}

}  // namespace

std::string SessionAccountVault::vault_identity() const {
  // Joins email, account id, vault id and server origin with "|", so the same account reached
  // through another origin gives a different identity.
  return session_.email() + "|" + session_.account_id() + "|" + session_.vault_id() + "|" +
         session_.client().origin();
}

Result<void> SessionAccountVault::update_record(const std::string& id,
                                                const AccountRecord& record) {
  // The change is staged first and then synced, and a staging failure returns before any sync is
  // attempted.
  if (auto staged = session_.update_item_pending(id, record); !staged) return staged;
  if (auto synced = session_.sync(); !synced) return std::unexpected(std::move(synced.error()));
  return {};
}

Result<std::vector<SaveDestination>> SessionAccountVault::save_destinations() {
  // The personal vault always comes first and is the only entry flagged true.
  std::vector<SaveDestination> list{{session_.vault_id(), std::string(personal_vault_name), true}};
  auto auth = session_.auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto vaults = session_.client().list_vaults((*auth)->token);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& v : *vaults) {
    // Adds only shared vaults this account can write to, and skips the session's own vault if the
    // list contains it.
    if (v.vault_id == session_.vault_id() || v.kind != "shared" || v.access != "write") continue;
    list.push_back({v.vault_id, destination_name(v.name), false});
  }
  return list;
}

Result<std::string> SessionAccountVault::create_record_in(std::string_view vault_id,
                                                          const AccountRecord& record) {
  // Shared vaults are opened by the shared-vault operations, not here yet.
  if (vault_id != session_.vault_id()) return std::unexpected(account::Code("vault_not_found"));
  return session_.create_item(record);
}

}  // namespace browser_account_fill
