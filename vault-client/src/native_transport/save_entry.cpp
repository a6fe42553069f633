/*
 * Checks an entry to be saved field by field, in the order title, username, password, URL, and
 * stops at the first field that fails with that field's own sentence. SaveEntry::validate and
 * validate_entry run the same check, one on a built entry and one on the wire form, and from_wire
 * copies each wire field through clone.
 */
#include "text.hpp"
#include "vault_client/link_query.hpp"

namespace browser_account_fill {
namespace {

std::expected<void, std::string> check(std::string_view title, std::string_view username,
                                       std::string_view password, std::string_view url) {
  const auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (native_transport::text::blank(title) || native_transport::text::char_count(title) > 200)
    return refuse("保存条目的名称无效（1..=200 字符）。");
  if (native_transport::text::char_count(username) > 300)
    return refuse("保存条目的账号无效（至多 300 字符）。");
  const std::size_t password_chars = native_transport::text::char_count(password);
  // Both zero characters and more than 32000 fail.
  if (password_chars == 0 || password_chars > 32000)
    return refuse("保存条目的密码无效（1..=32000 字符）。");
  // The URL passes only when browser_fill::parse_origin accepts it.
  if (!browser_fill::parse_origin(url)) return refuse("保存条目的网址必须是 https。");
  return {};
}

}  // namespace

SaveEntry SaveEntry::from_wire(const native_transport::SaveEntryWire& wire) {
  return {wire.title.clone(), wire.username.clone(), wire.password.clone(), wire.url.clone()};
}

std::expected<void, std::string> SaveEntry::validate() const {
  return check(title.view(), username.view(), password.view(), url.view());
}

std::expected<void, std::string> validate_entry(const native_transport::SaveEntryWire& entry) {
  return check(entry.title.view(), entry.username.view(), entry.password.view(), entry.url.view());
}

}  // namespace browser_account_fill
