// Changing the master password of the open vault: a local folder's device
// file replaced, or the current cloud device rotated. Both save the new device
// file in a folder the user picks, after an alert that says what will happen.
#include "desktop/local_commands.hpp"
#include "desktop/lock_sweep.hpp"
#include "plan_confirmation_flow.hpp"
#include "vault_client/cloud_plans.hpp"
#include "vault_client/password_change.hpp"

namespace desktop {

void clear_clipboard_if_locked(Native& native, client::Engine& engine) {
  if (!engine.status().unlocked) clear_clipboard_if_due(native, true);
}

namespace {

// Both commands: the three texts in the page's order (current, new,
// confirmation), the engine's prepare call with them, its plan's own text in
// the alert, and the engine's confirm call with the plan and the folder.
template <class Plan, class Reply>
Answer change_master_password(
    const CommandContext& context, const Args& args, PlanDialogs dialogs,
    client::Result<Plan> (client::Engine::*prepare)(const core::SecretText&,
                                                    const core::SecretText&,
                                                    const core::SecretText&),
    client::Result<Reply> (client::Engine::*confirm)(Plan, const std::filesystem::path&)) {
  auto current = args.secret("current");
  if (!current) return std::unexpected(current.error());
  auto password = args.secret("new");
  if (!password) return std::unexpected(password.error());
  auto confirmation = args.secret("confirm");
  if (!confirmation) return std::unexpected(confirmation.error());
  return run_plan_confirmation<Plan, Reply>(
      context, dialogs,
      [prepare, current = std::move(*current), password = std::move(*password),
       confirmation = std::move(*confirmation)](client::Engine& engine) {
        return (engine.*prepare)(current, password, confirmation);
      },
      [](const Plan& plan) { return plan.description(); },
      [confirm](client::Engine& engine, Plan&& plan, const std::filesystem::path& folder) {
        return (engine.*confirm)(std::move(plan), folder);
      });
}

Answer change_password_command(const CommandContext& context, const Args& args) {
  return change_master_password(context, args, {"选择新设备文件的备份位置", "更换本机主密码"},
                                &client::Engine::prepare_password_change,
                                &client::Engine::change_password);
}

Answer change_cloud_password_command(const CommandContext& context, const Args& args) {
  return change_master_password(
      context, args, {"保存轮换后的云端设备文件", "更换当前云端设备主密码"},
      &client::Engine::prepare_cloud_rotation, &client::Engine::rotate_cloud_device);
}

}  // namespace

std::vector<Command> password_change_commands() {
  return {
      {"change_password", false, change_password_command},
      {"change_cloud_password", false, change_cloud_password_command},
  };
}

}  // namespace desktop
