// What every local command shares beyond the dispatcher and the job runner:
// the engine inside `Native`, closing every session before a vault changes,
// and the activity ping.
#include "desktop/local_commands.hpp"
#include "desktop/lock_sweep.hpp"

namespace desktop {

client::Engine* local_engine(Native& native) {
  return native.engine ? native.engine->full_engine() : nullptr;
}

client::VaultStatus vault_status(Native& native) {
  expire_idle_vault(native);
  client::Engine* engine = local_engine(native);
  return engine != nullptr ? engine->status() : client::VaultStatus{};
}

Outcome<void> close_sessions(SharedNative& shared) {
  return run_native_job<void>(shared, [](Native& native) -> Outcome<void> {
    lock_everything(native);
    return {};
  });
}

Outcome<void> touch_session(SharedNative& shared) {
  return run_engine_job<void>(shared, [](Native&, client::Engine& engine) -> Outcome<void> {
    // The preamble has dropped an idle session already; what is left is
    // either a live session or none.
    if (!engine.unlocked()) return std::unexpected(std::string(session_locked_text));
    return {};
  });
}

Outcome<ChosenPath> pick_folder_job(const CommandContext& context, std::string_view title) {
  return run_dialog_job<ChosenPath>([&]() -> Outcome<ChosenPath> {
    if (!context.window) return std::nullopt;
    return context.window->pick_folder(std::string(title));
  });
}

Outcome<ChosenPath> pick_json_job(const CommandContext& context, std::string_view title,
                                  std::string_view filter_name) {
  return run_dialog_job<ChosenPath>([&]() -> Outcome<ChosenPath> {
    if (!context.window) return std::nullopt;
    return context.window->pick_file(std::string(title), {{std::string(filter_name), {"*.json"}}});
  });
}

}  // namespace desktop
