// Adding a device to the open cloud vault: a plan built and checked in memory,
// then, once the user confirmed and chose a directory, the new device file
// saved and verified before the service is asked to register it. Confirming
// always ends with the vault locked.
#include <chrono>

#include "cloud_common.hpp"
#include "session.hpp"
#include "text.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/device_files.hpp"

namespace client {

namespace fs = std::filesystem;
using namespace cloud_steps;

namespace {
constexpr const char* local_vault = "请先解锁已登记的云端设备，本机库不能添加云端设备。";
constexpr const char* password_rule =
    "新设备主密码需为 12 至 1024 字节，且两次输入一致；未生成或登记设备。";
constexpr const char* file_changed = "原设备文件已改变，请重新解锁核对；未生成设备。";
constexpr const char* list_full = "当前客户端设备数量上限为 256，未生成或登记新设备。";
constexpr const char* device_unchecked = "新设备核对失败，未提交登记。";
constexpr const char* expired = "添加设备确认已过期或保险库已重新解锁；未保存或登记新设备。";
constexpr const char* cloud_closed = "云端设备已关闭，未登记。";
constexpr const char* selection_changed =
    "原设备选择或文件已改变，请重新解锁核对；未保存或登记新设备。";
constexpr const char* not_directory = "请选择真实目录保存新设备文件。";
constexpr const char* not_confirmed =
    "新设备文件未能确认保存，未提交登记；保留并检查 {}，不要重新创建。";
constexpr std::size_t max_devices = 256;
constexpr std::chrono::seconds plan_life{300};
}  // namespace

// Checks run in this order: unlocked session, cloud selection, password, name, on-disk file
// against the unlocked one, service list size. Only then is the new device made. The plan carries
// the SHA-256 of the device-file bytes read here, along with the current uptime and unlock_id.
// add_cloud_device passes the plan to check_device_plan.
Result<DeviceAdditionPlan> Engine::prepare_device_addition(const core::SecretText& password,
                                                           const core::SecretText& confirmation,
                                                           std::string_view name) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  // Every refusal locks the vault, a mistyped confirmation included.
  auto refuse = [this](Message message) -> Result<DeviceAdditionPlan> {
    drop_session();
    return std::unexpected(std::move(message));
  };
  const core::UnlockedVault& vault = (*session)->vault;

  if (!cloud_) return refuse(local_vault);
  if (password.view() != confirmation.view() || password.size() < min_password_bytes ||
      password.size() > max_password_bytes) {
    return refuse(password_rule);
  }
  const std::string_view trimmed = trim_white_space(name);
  if (!device_name_ok(trimmed)) return refuse(name_rule);

  auto bytes = read_file(cloud_->device_file, true);  // wipes itself when dropped
  if (!bytes) return refuse(bytes.error());
  // Both sides pass through record::write. Files that parse to the same record compare equal
  // whatever their original layout; any parsed difference refuses with file_changed.
  auto on_disk = normalised_device_file(bytes->view());
  if (!on_disk) return refuse(format_error());
  auto unlocked_file = vault.device_file_json();
  if (!unlocked_file) return refuse(format_error());
  if (on_disk->view() != unlocked_file->view()) return refuse(file_changed);

  auto list = cloud_->client.list_devices(vault);
  if (!list) return refuse(list.error());
  // Uses >= so there is room for one more device. A list of 255 entries passes and ends at 256; a
  // list of 256 is refused. Revoked entries count too.
  if (list->size() >= max_devices) return refuse(list_full);

  auto added = vault.add_device(password.bytes());
  if (!added) return refuse(device_failed);
  auto added_file = added->device_file_json();
  if (!added_file) return refuse(format_error());
  // The new device file is reopened from its own JSON with the new password. item_index then runs
  // over the session's items, so a new device that cannot read the current items is refused before
  // anything reaches disk.
  auto reopened = core::UnlockedVault::unlock(password.bytes(), added_file->view());
  if (!reopened) return refuse(device_unchecked);
  if (auto index = item_index(*reopened, (*session)->disk.items); !index)
    return refuse(index.error());

  return DeviceAdditionPlan{cloud_->device_file,  std::string(trimmed),  std::move(*added),
                            clock_->uptime_now(), (*session)->unlock_id, sha256(bytes->span())};
}

Result<DeviceAdditionResult> Engine::add_cloud_device(DeviceAdditionPlan plan,
                                                      const fs::path& directory) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  auto refuse = [this](Message message) -> Result<DeviceAdditionResult> {
    drop_session();
    return std::unexpected(std::move(message));
  };

  // The plan's age is measured on the uptime clock against a life of 300 s. The three texts are
  // the refusals check_device_plan may return, and each of them locks the vault.
  if (auto ok = check_device_plan(plan, **session, cloud_.get(), clock_->uptime_now(), plan_life,
                                  {expired, cloud_closed, selection_changed});
      !ok) {
    return refuse(ok.error());
  }

  // The folder name comes from the new device id. store_new_device_file refuses if that folder
  // already exists, so a second confirm of the same plan cannot overwrite the first file.
  auto saved =
      store_new_device_file(directory, "云端设备-" + plan.new_vault.device_id(),
                            {not_directory, not_confirmed, new_file_differs}, plan.new_vault);
  if (!saved) return refuse(saved.error());

  // Whether the service registered it is reported, never retried: the file
  // stays for the user to open and check.
  const bool acknowledged =
      cloud_->client.add_device((*session)->vault, plan.new_vault, plan.name).has_value();
  // Locks whether or not the service acknowledged. The caller learns the outcome only from the
  // returned flag.
  drop_session();
  // The saved path is converted lossily to UTF-8 for display only.
  return DeviceAdditionResult{status(), text::lossy_utf8(saved->native()), acknowledged};
}

}  // namespace client
