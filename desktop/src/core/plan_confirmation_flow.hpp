// The confirmation flow of the commands that make a new device file (the two
// master-password changes and the addition of a cloud device): a prepare job
// builds a plan, the user picks a folder and confirms an alert on the calling
// window, and a confirm job carries the plan out. Nothing is written before
// both answers; no dialog is shown while the state lock is held. The plan
// lives only here and is moved into its confirmation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/local_commands.hpp"
#include "desktop/lock_sweep.hpp"

namespace desktop {

struct PlanDialogs {
  std::string_view folder_title;
  std::string_view alert_title;
};

// `prepare(Engine&)` gives Outcome<Plan>; it owns the passwords, which go with
// it when the prepare job ends, also when the state was poisoned.
// `describe(const Plan&)` gives the alert's text. `confirm(Engine&, Plan&&,
// folder)` gives Outcome<Result>. The answer is the result record, null when
// the user cancelled, or the first message.
template <class Plan, class Result, class Prepare, class Describe, class Confirm>
Answer run_plan_confirmation(const CommandContext& context, const PlanDialogs& dialogs,
                             Prepare prepare, Describe describe, Confirm confirm) {
  auto plan = [&] {
    Prepare owned = std::move(prepare);
    return run_engine_job<Plan>(*context.native,
                                [&](Native& native, client::Engine& engine) -> Outcome<Plan> {
                                  auto prepared = owned(engine);
                                  clear_clipboard_if_locked(native, engine);
                                  return prepared;
                                });
  }();
  if (!plan) return std::unexpected(plan.error());

  auto folder = pick_folder_job(context, dialogs.folder_title);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return answer_null();

  if (!context.window ||
      !context.window->confirm(std::string(dialogs.alert_title), describe(*plan))) {
    return answer_null();
  }

  auto result = run_engine_job<Result>(
      *context.native, [&](Native& native, client::Engine& engine) -> Outcome<Result> {
        auto done = confirm(engine, std::move(*plan), **folder);
        // The new passwords were in use: our copy goes whatever happened.
        clear_clipboard_if_due(native, true);
        return done;
      });
  return answer_outcome(result);
}

}  // namespace desktop
