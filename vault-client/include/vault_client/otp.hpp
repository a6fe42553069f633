// One-time codes of the account's logins for the link and the window: which
// logins of the personal vault carry a code secret for a page, and the
// current code of one of them. Stateless: each call reads the account afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/account_vault.hpp"
#include "vault_client/clock.hpp"
#include "vault_client/link_reply_records.hpp"
#include "vault_core/totp.hpp"

namespace otp {

inline constexpr std::string_view session_closed = "账号会话未登录或已锁定；请先去桌面端登录解锁。";
inline constexpr std::string_view invalid_site = "站点无效。";
inline constexpr std::string_view item_gone =
    "这个条目不存在、已改变或没有验证码密钥；请重新选择。";

using Candidate = native_transport::Candidate;

// The logins whose URL is of `origin` (an https origin in its serialised
// form) and which hold a code secret, by title, username and id as bytes.
std::expected<std::vector<Candidate>, std::string> candidates(
    browser_account_fill::AccountVault& account, std::string_view origin);

// The current code of the item at exactly that revision, when its URL is of
// `origin`; the item's kind plays no part.
std::expected<totp::Code, std::string> code(browser_account_fill::AccountVault& account,
                                            std::string_view id, std::uint64_t revision,
                                            std::string_view origin);

// The current code of any item with a secret, whatever its site, kind or
// revision (the window's own code command), at the clock's wall time.
std::expected<totp::Code, std::string> code_any_site(
    browser_account_fill::AccountVault& account, std::string_view id,
    const platform::Clock& clock = platform::system_clock());

}  // namespace otp
