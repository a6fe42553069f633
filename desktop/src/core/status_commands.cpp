// Start-up, status and the activity ping: where the local vault stands, and
// the remembered folder reopened once per process.
#include "desktop/local_commands.hpp"
#include "desktop/recent_vault.hpp"
#include "vault_client/page_results_local.hpp"

namespace desktop {

namespace {

Answer startup_command(const CommandContext& context, const Args&) {
  auto reply = run_engine_job<client::StatusWithWarning>(
      *context.native,
      [](Native& native, client::Engine& engine) -> Outcome<client::StatusWithWarning> {
        // A reloaded page calls again: the folder is reopened only once.
        if (!native.restored) {
          restore_recent_vault(native);
          native.restored = true;
        }
        return client::StatusWithWarning{engine.status(),
                                         std::exchange(native.startup_warning, std::nullopt)};
      });
  return answer_outcome(reply);
}

Answer status_command(const CommandContext& context, const Args&) {
  auto reply = run_engine_job<client::VaultStatus>(
      *context.native, [](Native&, client::Engine& engine) -> Outcome<client::VaultStatus> {
        return engine.status();
      });
  return answer_outcome(reply);
}

Answer touch_command(const CommandContext& context, const Args&) {
  auto touched = touch_session(*context.native);
  return answer_outcome(touched);
}

}  // namespace

std::vector<Command> status_commands() {
  return {
      {"startup", false, startup_command},
      {"status", false, status_command},
      {"touch", false, touch_command},
  };
}

}  // namespace desktop
