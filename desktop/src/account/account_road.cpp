// Account command rows turned into dispatcher rows: each call carries its
// row's road to the job.
#include "desktop/account_road.hpp"

namespace desktop {

// Each row becomes one command under the row's name; the lambda captures copies of the row's road
// and run, so every call builds an AccountCall from its context and that road before handing it to
// run.
std::vector<Command> account_commands(std::span<const AccountCommand> rows) {
  std::vector<Command> commands;
  commands.reserve(rows.size());
  for (const AccountCommand& row : rows) {
    commands.push_back(
        {row.name, false,
         [road = row.road, run = row.run](const CommandContext& context, const Args& args) {
           return run(AccountCall{context, road}, args);
         }});
  }
  return commands;
}

Outcome<core::SecretText> sync_summary_reply(Outcome<client::SyncSummary> summary) {
  // A failed summary passes its error sentence on unchanged; only a summary that exists is written
  // through record::write.
  if (!summary) return std::unexpected(std::move(summary.error()));
  return record::write(*summary);
}

Outcome<const core::SecretText*> session_token(const account_session::AccountSession& session) {
  auto grant = session.auth_grant();
  if (!grant) return std::unexpected(std::move(grant.error()));
  // The answer points at the grant's token instead of copying it; a failed auth_grant passes its
  // error on.
  return &(*grant)->token;
}

}  // namespace desktop
