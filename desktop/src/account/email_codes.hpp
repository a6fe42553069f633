// The two e-mail code steps that registration and recovery share: a code
// mailed to the address, then the verified code's ticket kept in the account
// state until the one command that spends it.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/account_road.hpp"

namespace desktop {

using SendCode = account::Result<void> (account::AccountClient::*)(std::string_view) const;
using VerifyCode = account::Result<core::SecretText> (account::AccountClient::*)(
    std::string_view, std::string_view) const;
using TicketSlot = std::optional<core::SecretText> AccountState::*;

// `email`: the client of the configured origin sends the code.
Answer request_email_code(const AccountCall& call, const Args& args, SendCode send);
// `email`, `code`: a verified code's ticket replaces the one in `slot`; a
// refused code leaves it.
Answer verify_email_code(const AccountCall& call, const Args& args, VerifyCode verify,
                         TicketSlot slot);

}  // namespace desktop
