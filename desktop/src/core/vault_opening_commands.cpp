// Creating, opening and forgetting vaults. The four opening commands first
// end every session, then ask for the folder or file with the state lock
// free, then call the engine; local folders are remembered for the next
// start, cloud device files are not.
#include "desktop/deep_links.hpp"
#include "desktop/local_commands.hpp"
#include "desktop/lock_sweep.hpp"
#include "desktop/recent_vault.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/page_results_local.hpp"

namespace desktop {

namespace {

constexpr std::string_view new_vault_title = "选择新保险库的保存位置";
constexpr std::string_view vault_folder_title = "选择密码管理器保险库目录";
constexpr std::string_view device_file_title = "选择已登记的云端设备包（不选初次设置或应急包）";
constexpr std::string_view setup_file_title = "选择初次设置文件（只读，不选设备包）";
constexpr std::string_view setup_alert_title = "首次云端设置";
// Answer of forget_vault when no data directory is known.
constexpr std::string_view recent_setting_unavailable_text = "最近目录设置不可用，未能清除。";

// The set-up alert's text names the host of the build's cloud service.
std::string setup_alert_text() {
  // cloud_service_host() is put into the text at call time.
  return "将先保存新设备文件，再向 " + cloud_service_host() +
         " 提交一次初始化登记。\n仅用于还没有初始化的空库。已有设备或登记结果不明确时，"
         "请取消并打开原设备核对。";
}

// Both passwords are read before any session is closed, so a missing argument changes nothing.
Answer create_vault_command(const CommandContext& context, const Args& args) {
  auto master = args.secret("master");
  if (!master) return std::unexpected(master.error());
  auto confirm = args.secret("confirm");
  if (!confirm) return std::unexpected(confirm.error());

  // Sessions end before the folder dialog, so the old vault is locked even if the user then
  // cancels.
  if (auto closed = close_sessions(*context.native); !closed) {
    return std::unexpected(closed.error());
  }
  auto parent = pick_folder_job(context, new_vault_title);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return answer_null();

  auto reply = run_engine_job<client::StatusWithWarning>(
      *context.native,
      [&](Native& native, client::Engine& engine) -> Outcome<client::StatusWithWarning> {
        // The passwords live no longer than the job.
        const core::SecretText password = std::move(*master);
        const core::SecretText confirmation = std::move(*confirm);
        // The picked folder is passed to the engine as the parent location of the new vault.
        auto created = engine.create(**parent, password, confirmation);
        if (!created) return std::unexpected(created.error());
        // A failed remember only adds a warning next to the status; the new vault's status is
        // still returned.
        return client::StatusWithWarning{*created, remember_recent_vault(native)};
      });
  return answer_outcome(reply);
}

// Takes no arguments: it only closes sessions, asks for the folder and selects it.
Answer open_vault_command(const CommandContext& context, const Args&) {
  if (auto closed = close_sessions(*context.native); !closed) {
    return std::unexpected(closed.error());
  }
  auto folder = pick_folder_job(context, vault_folder_title);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return answer_null();

  auto reply = run_engine_job<client::StatusWithWarning>(
      *context.native,
      [&](Native& native, client::Engine& engine) -> Outcome<client::StatusWithWarning> {
        // The engine's selection error is the answer; on success the folder is remembered the same
        // way as a new vault.
        auto selected = engine.select(**folder);
        if (!selected) return std::unexpected(selected.error());
        return client::StatusWithWarning{*selected, remember_recent_vault(native)};
      });
  return answer_outcome(reply);
}

Answer open_cloud_command(const CommandContext& context, const Args&) {
  if (auto closed = close_sessions(*context.native); !closed) {
    return std::unexpected(closed.error());
  }
  auto file = pick_json_job(context, device_file_title, "设备文件");
  if (!file) return std::unexpected(file.error());
  if (!*file) return answer_null();

  // A cloud device file is selected without remember_recent_vault, so the remembered local folder
  // stays as it was.
  auto reply = run_engine_job<client::VaultStatus>(
      *context.native,
      [&](Native&, client::Engine& engine) { return engine.select_cloud(**file); });
  return answer_outcome(reply);
}

// Order: arguments, closed sessions, the set-up file, the device folder, then the alert; a cancel
// at any dialog answers null before any engine call.
Answer create_cloud_command(const CommandContext& context, const Args& args) {
  auto master = args.secret("master");
  if (!master) return std::unexpected(master.error());
  auto confirm = args.secret("confirm");
  if (!confirm) return std::unexpected(confirm.error());
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());

  if (auto closed = close_sessions(*context.native); !closed) {
    return std::unexpected(closed.error());
  }
  auto setup = pick_json_job(context, setup_file_title, "设置文件");
  if (!setup) return std::unexpected(setup.error());
  if (!*setup) return answer_null();
  auto directory = pick_folder_job(context, cloud_device_folder_title);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return answer_null();
  // Nothing is written and nothing sent before the user agreed.
  if (!context.window ||
      !context.window->confirm(std::string(setup_alert_title), setup_alert_text())) {
    return answer_null();
  }

  // One job does the whole creation, after the alert has told the user that the device file is
  // saved before the first registration.
  auto reply = run_engine_job<client::CloudSetupResult>(
      *context.native, [&](Native&, client::Engine& engine) {
        // Moved into job locals as in the local create, so the passwords end with the job.
        const core::SecretText password = std::move(*master);
        const core::SecretText confirmation = std::move(*confirm);
        return engine.create_cloud(**setup, **directory, password, confirmation, *name);
      });
  return answer_outcome(reply);
}

Answer forget_vault_command(const CommandContext& context, const Args&) {
  auto reply = run_engine_job<client::VaultStatus>(
      *context.native, [](Native& native, client::Engine& engine) -> Outcome<client::VaultStatus> {
        // Everything is locked first, even when the remembered file cannot be deleted below.
        lock_everything(native);
        // A cloud device file is never remembered, so the remembered folder
        // stays for the next start.
        if (engine.status().local_only) {
          if (!native.data_dir)
            return std::unexpected(std::string(recent_setting_unavailable_text));
          // A failed delete answers with its message before forget_selection, so the vault stays
          // selected but locked.
          if (auto deleted = delete_recent_vault(*native.data_dir); !deleted) {
            return std::unexpected(deleted.error());
          }
        }
        engine.forget_selection();
        // The answer is the status after the selection is gone.
        return engine.status();
      });
  return answer_outcome(reply);
}

}  // namespace

std::vector<Command> vault_opening_commands() {
  return {
      {"create_vault", false, create_vault_command}, {"open_vault", false, open_vault_command},
      {"open_cloud", false, open_cloud_command},     {"create_cloud", false, create_cloud_command},
      {"forget_vault", false, forget_vault_command},
  };
}

}  // namespace desktop
