// Changing the master password of the open cloud device: the same device
// with a rotated package (wrap revision + 1), saved as a new device file and
// verified, then sent to the service and proved by a login with it. The old
// device file stays as it is. Confirming always ends with the vault locked.
#include <algorithm>
#include <chrono>

#include "cloud_common.hpp"
#include "session.hpp"
#include "text.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/device_files.hpp"
#include "vault_core/uuid.hpp"

namespace client {

namespace fs = std::filesystem;
using namespace cloud_steps;

namespace {
constexpr const char* local_vault = "此入口仅更换当前云端设备，本机库请使用本机更换主密码。";
constexpr const char* password_rule =
    "新主密码需为 12 至 1024 字节，两次一致且与原密码不同；未生成或提交轮换。";
constexpr const char* file_text_invalid = "设备文件格式无效。";
constexpr const char* wrong_current = "当前设备主密码不正确，未提交轮换。";
constexpr const char* file_changed = "当前设备文件已改变，请重新解锁核对；未提交轮换。";
constexpr const char* not_registered = "当前身份未登记。";
constexpr const char* rotation_failed = "新设备包生成失败，未提交轮换。";
constexpr const char* rotation_unchecked = "新设备包核对失败，未提交轮换。";
constexpr const char* expired = "轮换确认已过期或保险库已重新解锁；未保存或提交轮换。";
constexpr const char* cloud_closed = "云端设备已关闭，未提交轮换。";
constexpr const char* selection_changed =
    "原设备选择或文件已改变；未保存或提交轮换，请重新解锁核对。";
constexpr const char* not_directory = "请选择真实目录保存轮换后的设备文件。";
constexpr const char* not_confirmed =
    "新设备文件未能确认保存，未提交云端轮换；保留并检查 {}，不要重新更换。";
constexpr const char* read_back_differs = "新设备文件核对失败。";
// How long a rotation plan stays valid on the monotonic clock after it is prepared.
constexpr std::chrono::seconds plan_life{300};
}  // namespace

// Shows the registered package revision next to the rotated vault's new wrap revision.
std::string CloudRotationPlan::description() const {
  return "更换当前云端设备「" + registered.name + "」的主密码？\n设备编号：" + registered.id +
         "\n包版本：" + std::to_string(registered.wrap_revision) + " → " +
         std::to_string(new_vault.wrap_revision()) +
         "\n先保存新设备文件，再提交一次云端轮换并核对新身份。\n"
         "原设备文件保留；成功后须打开新文件。条目密文不变，其他设备不变。\n"
         "旧包与旧密码仍可解密离线密文副本；结果未确认时不要重复更换。";
}

// Re-opens the selected device file with the current password and requires it to match the
// session. It then checks that the service lists the device, rotates a copy, and proves that copy
// opens with the new password and decrypts every item. Nothing is saved or sent yet.
Result<CloudRotationPlan> Engine::prepare_cloud_rotation(const core::SecretText& current,
                                                         const core::SecretText& password,
                                                         const core::SecretText& confirmation) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  // Every refusal locks the vault, a wrong current password included.
  auto refuse = [this](Message message) -> Result<CloudRotationPlan> {
    drop_session();
    return std::unexpected(std::move(message));
  };
  const core::UnlockedVault& vault = (*session)->vault;

  if (!cloud_) return refuse(local_vault);
  // Compares bytes: an 11-byte password is refused and 12 bytes is enough. The new password must
  // also differ from the current one.
  if (password.view() != confirmation.view() || password.size() < min_password_bytes ||
      password.size() > max_password_bytes || password.view() == current.view()) {
    return refuse(password_rule);
  }

  auto bytes = read_file(cloud_->device_file, true);  // wipes itself when dropped
  if (!bytes) return refuse(bytes.error());
  if (!text::valid_utf8(bytes->view())) return refuse(file_text_invalid);
  auto opened = core::UnlockedVault::unlock(current.bytes(), bytes->view());
  // A wrong current password also locks the vault, through refuse.
  if (!opened) return refuse(wrong_current);
  {
    auto opened_file = opened->device_file_json();
    auto session_file = vault.device_file_json();
    if (!opened_file || !session_file) return refuse(format_error());
    // The file on disk must still be the device the session unlocked, compared through both
    // vaults' device JSON.
    if (opened_file->view() != session_file->view()) return refuse(file_changed);
  }

  auto list = cloud_->client.list_devices(vault);
  if (!list) return refuse(list.error());
  // The device must appear in the service's list; its entry goes into the plan for the description
  // and the rotation call.
  const auto entry = std::ranges::find(*list, vault.device_id(), &cloud::RegisteredDevice::id);
  if (entry == list->end()) return refuse(not_registered);

  // The rotation is done on the freshly opened copy, so the session's vault stays as it was.
  if (!opened->rotate_unlock(password.bytes())) return refuse(rotation_failed);
  auto rotated_file = opened->device_file_json();
  if (!rotated_file) return refuse(format_error());
  // Round trip: the rotated file must unlock with the new password, and every session item must
  // then open.
  auto reopened = core::UnlockedVault::unlock(password.bytes(), rotated_file->view());
  if (!reopened) return refuse(rotation_unchecked);
  if (auto index = item_index(*reopened, (*session)->disk.items); !index)
    return refuse(index.error());

  // The digest of the bytes read here lets the confirmation detect a device file changed in the
  // meantime.
  return CloudRotationPlan{cloud_->device_file,   *entry,
                           std::move(*opened),    clock_->uptime_now(),
                           (*session)->unlock_id, sha256(bytes->span())};
}

Result<CloudRotationResult> Engine::rotate_cloud_device(CloudRotationPlan plan,
                                                        const fs::path& directory) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  auto refuse = [this](Message message) -> Result<CloudRotationResult> {
    drop_session();
    return std::unexpected(std::move(message));
  };

  // Refused, and locked, if the vault was unlocked again, the plan is older than plan_life, the
  // cloud selection closed, or the device file's path or bytes changed.
  if (auto ok = check_device_plan(plan, **session, cloud_.get(), clock_->uptime_now(), plan_life,
                                  {expired, cloud_closed, selection_changed});
      !ok) {
    return refuse(ok.error());
  }

  // The new device file is saved under a fresh name in the chosen folder before any network call,
  // so the rotated package exists on disk first.
  auto saved =
      store_new_device_file(directory, "云端轮换-" + core::new_identifier(),
                            {not_directory, not_confirmed, read_back_differs}, plan.new_vault);
  if (!saved) return refuse(saved.error());

  // Sent once, then proved: a login as the rotated device that opens every
  // item. Any failure leaves the outcome open; nothing is retried.
  bool confirmed = false;
  const cloud::CloudClient& client = cloud_->client;
  // The rotation is sent using the session's current device together with the new vault.
  if (client.rotate_device((*session)->vault, plan.new_vault, plan.registered)) {
    if (auto items = client.pull_items(plan.new_vault)) {
      // The rotation is confirmed only if pulling items as the new device succeeds and every item
      // opens.
      confirmed = item_index(plan.new_vault, *items).has_value();
    }
  }
  // The vault is locked whether or not the rotation was confirmed.
  drop_session();
  // Returns the status, the saved file's path as lossy UTF-8 text, and whether the new device was
  // proved.
  return CloudRotationResult{status(), text::lossy_utf8(saved->native()), confirmed};
}

}  // namespace client
