/*
 * Runs the two e-mail code steps as account jobs, each against a fresh client of the configured
 * origin. The caller picks which client call runs and which state slot takes the ticket.
 */
#include "email_codes.hpp"

#include "desktop/local_commands.hpp"

namespace desktop {

Answer request_email_code(const AccountCall& call, const Args& args, SendCode send) {
  // Arguments are read before the job starts, so a missing one fails without taking the state
  // lock.
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  return answer_outcome(call.job<void>([&](AccountJob&) -> Outcome<void> {
    auto client = account_client_for_origin();
    if (!client) return std::unexpected(client.error());
    // The member pointer chosen by the caller picks the client's send call.
    return ((*client).*send)(*email);
  }));
}

Answer verify_email_code(const AccountCall& call, const Args& args, VerifyCode verify,
                         TicketSlot slot) {
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  auto code = args.text("code");
  if (!code) return std::unexpected(code.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    auto client = account_client_for_origin();
    if (!client) return std::unexpected(client.error());
    // A refused code returns before the slot is touched.
    auto ticket = ((*client).*verify)(*email, *code);
    if (!ticket) return std::unexpected(ticket.error());
    // The old ticket is zeroed as it is replaced.
    job.state.*slot = std::move(*ticket);
    // Only success lands here, once the slot holds the new ticket.
    return {};
  }));
}

}  // namespace desktop
