// The devices of the open cloud vault: listing them, revoking another one
// after an alert that names it, and adding a new device whose file is saved in
// a folder the user picks.
#include "desktop/deep_links.hpp"
#include "desktop/local_commands.hpp"
#include "plan_confirmation_flow.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/cloud_plans.hpp"

namespace desktop {

// Uses the host of the built-in origin when parsing yields one; otherwise the whole origin string
// is returned unchanged.
std::string cloud_service_host() {
  auto origin = parse_url(cloud::built_in_origin());
  return origin && origin->host ? *origin->host : cloud::built_in_origin();
}

namespace {

constexpr std::string_view revoke_alert_title = "撤销云端设备";
constexpr std::string_view add_alert_title = "添加云端设备";

// The alert is built from the plan's device name and id, so the user sees which device the
// confirmation covers.
std::string revoke_alert_text(const client::RevocationPlan& plan) {
  return "撤销设备「" + plan.device.name + "」？\n设备编号：" + plan.device.id +
         "\n此设备将不能再次连接云端，已有离线或复制内容无法收回。\n"
         "确认后保险库会锁定；请重新解锁核对。";
}

// The text includes the new device's id and the service host from cloud_service_host.
std::string add_alert_text(const client::DeviceAdditionPlan& plan) {
  return "为当前云端保险库添加设备「" + plan.name + "」？\n设备编号：" +
         plan.new_vault.device_id() + "\n先保存新设备文件，再向 " + cloud_service_host() +
         " 提交一次登记。\n新设备可解密同一保险库，请只交给你信任的设备。原设备文件不变。\n"
         "完成后锁定，请打开保存的同一新设备核对；结果未确认时不要重新创建。";
}

Answer devices_command(const CommandContext& context, const Args&) {
  auto list = run_engine_job<client::DeviceList>(*context.native,
                                                 [](Native& native, client::Engine& engine) {
                                                   // clear_clipboard_if_locked runs right after the
                                                   // engine call in the same job, whether or not the
                                                   // listing succeeded.
                                                   auto listed = engine.devices();
                                                   clear_clipboard_if_locked(native, engine);
                                                   return listed;
                                                 });
  return answer_outcome(list);
}

Answer revoke_device_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());

  // Revocation has two phases: a plan is prepared in one job, confirmed by the user, then executed
  // in a second job.
  auto plan = run_engine_job<client::RevocationPlan>(
      *context.native, [&](Native& native, client::Engine& engine) {
        auto prepared = engine.prepare_revocation(*id);
        clear_clipboard_if_locked(native, engine);
        return prepared;
      });
  if (!plan) return std::unexpected(plan.error());

  // With no window or a declined alert, the answer is false and the plan is dropped without
  // revoking anything.
  if (!context.window ||
      !context.window->confirm(std::string(revoke_alert_title), revoke_alert_text(*plan))) {
    return answer_record(false);
  }

  auto revoked = run_engine_job<bool>(*context.native,
                                      [&](Native& native, client::Engine& engine) -> Outcome<bool> {
                                        // The confirmed plan is moved into the engine, so it is
                                        // used exactly once.
                                        auto done = engine.revoke_device(std::move(*plan));
                                        clear_clipboard_if_locked(native, engine);
                                        if (!done) return std::unexpected(done.error());
                                        return true;
                                      });
  return answer_outcome(revoked);
}

Answer add_cloud_device_command(const CommandContext& context, const Args& args) {
  // Each argument is read in turn; the first missing or invalid one returns its error before any
  // engine work starts.
  auto password = args.secret("master");
  if (!password) return std::unexpected(password.error());
  auto confirmation = args.secret("confirm");
  if (!confirmation) return std::unexpected(confirmation.error());
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());

  // The secrets and name are moved into the prepare closure. The shared flow is given the prepare
  // step, the alert text builder and the execute step, which receives the chosen folder.
  return run_plan_confirmation<client::DeviceAdditionPlan, client::DeviceAdditionResult>(
      context, {cloud_device_folder_title, add_alert_title},
      [password = std::move(*password), confirmation = std::move(*confirmation),
       name = std::move(*name)](client::Engine& engine) {
        return engine.prepare_device_addition(password, confirmation, name);
      },
      add_alert_text,
      [](client::Engine& engine, client::DeviceAdditionPlan&& plan,
         const std::filesystem::path& folder) {
        return engine.add_cloud_device(std::move(plan), folder);
      });
}

}  // namespace

// Each row gives the command name, a false flag and its handler.
std::vector<Command> cloud_device_commands() {
  return {
      {"devices", false, devices_command},
      {"revoke_device", false, revoke_device_command},
      {"add_cloud_device", false, add_cloud_device_command},
  };
}

}  // namespace desktop
