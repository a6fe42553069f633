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

// The three password texts of both commands, read in the page's order.
struct PasswordChange {
  core::SecretText current;
  core::SecretText password;
  core::SecretText confirmation;
};

Outcome<PasswordChange> read_password_change(const Args& args) {
  auto current = args.secret("current");
  if (!current) return std::unexpected(current.error());
  auto password = args.secret("new");
  if (!password) return std::unexpected(password.error());
  auto confirmation = args.secret("confirm");
  if (!confirmation) return std::unexpected(confirmation.error());
  return PasswordChange{std::move(*current), std::move(*password), std::move(*confirmation)};
}

Answer change_password_command(const CommandContext& context, const Args& args) {
  auto texts = read_password_change(args);
  if (!texts) return std::unexpected(texts.error());
  return run_plan_confirmation<client::PasswordChangePlan, client::PasswordChangeResult>(
      context, {"选择新设备文件的备份位置", "更换本机主密码"},
      [texts = std::move(*texts)](client::Engine& engine) {
        return engine.prepare_password_change(texts.current, texts.password, texts.confirmation);
      },
      [](const client::PasswordChangePlan& plan) { return plan.description(); },
      [](client::Engine& engine, client::PasswordChangePlan&& plan,
         const std::filesystem::path& folder) {
        return engine.change_password(std::move(plan), folder);
      });
}

Answer change_cloud_password_command(const CommandContext& context, const Args& args) {
  auto texts = read_password_change(args);
  if (!texts) return std::unexpected(texts.error());
  return run_plan_confirmation<client::CloudRotationPlan, client::CloudRotationResult>(
      context, {"保存轮换后的云端设备文件", "更换当前云端设备主密码"},
      [texts = std::move(*texts)](client::Engine& engine) {
        return engine.prepare_cloud_rotation(texts.current, texts.password, texts.confirmation);
      },
      [](const client::CloudRotationPlan& plan) { return plan.description(); },
      [](client::Engine& engine, client::CloudRotationPlan&& plan,
         const std::filesystem::path& folder) {
        return engine.rotate_cloud_device(std::move(plan), folder);
      });
}

}  // namespace

std::vector<Command> password_change_commands() {
  return {
      {"change_password", false, change_password_command},
      {"change_cloud_password", false, change_cloud_password_command},
  };
}

}  // namespace desktop
