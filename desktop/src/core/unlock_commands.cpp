// Unlocking the selected vault with the master password, and locking
// everything: the vault session, the account session and our clipboard copy.
#include "desktop/local_commands.hpp"
#include "desktop/lock_sweep.hpp"
#include "vault_client/page_results_local.hpp"

namespace desktop {

namespace {

Answer unlock_command(const CommandContext& context, const Args& args) {
  auto master = args.secret("master");
  if (!master) return std::unexpected(master.error());
  // The password is zeroed when the job ends, also on a poisoned state.
  auto reply = run_engine_job<client::VaultStatus>(
      *context.native, [password = std::move(*master)](Native&, client::Engine& engine) {
        return engine.unlock(password);
      });
  return answer_outcome(reply);
}

Answer lock_command(const CommandContext& context, const Args&) {
  auto reply = run_engine_job<client::VaultStatus>(
      *context.native, [](Native& native, client::Engine& engine) -> Outcome<client::VaultStatus> {
        lock_everything(native);
        return engine.status();
      });
  return answer_outcome(reply);
}

}  // namespace

std::vector<Command> unlock_commands() {
  return {
      {"unlock", false, unlock_command},
      {"lock", false, lock_command},
  };
}

}  // namespace desktop
