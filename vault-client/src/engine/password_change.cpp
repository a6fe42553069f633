// The local master-password change: prepare (re-wrap in memory, check every
// item opens), confirm (save the copy, replace device.json, lock).
#include "vault_client/password_change.hpp"

#include "cloud_common.hpp"
#include "replace_file.hpp"
#include "session.hpp"
#include "text.hpp"
#include "vault_client/device_files.hpp"
#include "vault_core/uuid.hpp"

namespace client {

namespace fs = std::filesystem;

namespace {

constexpr const char* local_only_entry = "此入口仅更换本机库主密码，未修改云端设备。";
constexpr const char* passwords_differ = "两次新主密码不一致，未修改任何文件。";
constexpr const char* password_rule = "新主密码需为 12 至 1024 字节，并与当前密码不同。";
constexpr const char* device_file_unwritable = "设备文件无法写出，未修改任何文件。";
constexpr const char* wrong_current = "当前主密码不正确，未修改任何文件。";
constexpr const char* rewrap_failed = "新设备包生成失败，未修改任何文件。";
constexpr const char* rewrap_unchecked = "新设备包核对失败，未修改任何文件。";
constexpr const char* no_local_folder = "未选择本机库。";
constexpr const char* plan_void = "保险库已改变、重新解锁或确认已过期；未修改设备文件。";
constexpr const char* selection_changed = "所选保险库已改变；未修改设备文件。";
constexpr const char* writer_busy =
    "另一个进程正在写入保险库；本次未修改设备文件，没有等待或重试。";
constexpr const char* changed_elsewhere =
    "保险库或设备文件已被其他进程修改；未覆盖，请重新解锁核对。";
constexpr const char* replace_failed = "设备文件替换失败，没有自动重试。";
constexpr const char* replace_unconfirmed = "设备文件替换核对失败。";

constexpr NewDeviceFileTexts new_file_texts{
    "请选择真实目录保存新设备文件。",
    "新设备文件未能确认保存，原设备文件未替换；保留并核对 {}，不要重复更换。",
    "新设备文件保存核对失败。",
};

}  // namespace

std::string PasswordChangePlan::description() const {
  return "更换此本机保险库的主密码？\n" + text::lossy_utf8(path.native()) +
         "\n先在所选位置保存新设备文件，再替换本机库的设备文件；条目密文不变。\n"
         "完成后锁定，请用新主密码重新解锁并更新备份。旧设备文件与旧密码仍可解密旧密文副本。";
}

// The digest is taken over the re-serialised device file rather than raw bytes. Two texts that
// parse to the same file therefore compare equal. A throwing writer becomes `format_error`.
Result<DeviceDigest> device_file_digest(const core::DeviceFile& file) {
  try {
    const core::SecretText text = record::write(file);  // holds the device secret
    return cloud_steps::sha256(text.bytes());
  } catch (const std::exception&) {
    return std::unexpected(format_error());
  }
}

// A text that does not parse as a device file gives `format_error`, not a digest.
Result<DeviceDigest> device_file_digest(std::string_view device_file_text) {
  auto file = record::read<core::DeviceFile>(device_file_text);  // wipes its secret
  if (!file) return std::unexpected(format_error());
  return device_file_digest(*file);
}

Result<void> check_vault_unchanged(const fs::path& folder, const ItemsDigest& items_digest,
                                   const DeviceDigest& device_digest) {
  // items.json is checked first, where equal bytes settle the match cheaply, and device.json
  // second. A mismatch in either returns the same changed-elsewhere message.
  auto items = items_digest_matches(folder, items_digest);
  if (!items) return std::unexpected(items.error());
  if (!*items) return std::unexpected(changed_elsewhere);
  auto device = read_file(folder / "device.json", true);  // wipes itself when dropped
  if (!device) return std::unexpected(device.error());
  auto digest = device_file_digest(device->view());
  if (!digest) return std::unexpected(digest.error());
  if (*digest != device_digest) return std::unexpected(changed_elsewhere);
  return {};
}

Result<void> replace_device_file(const fs::path& folder, std::span<const unsigned char> bytes) {
  if (auto ok = replace_file(folder, "device.json", bytes); !ok) {
    // The shared replacement speaks of items.json; say it for device.json.
    if (ok.error() == messages::rename_failed) return std::unexpected(replace_failed);
    if (ok.error() == messages::dir_flush_failed) return std::unexpected(file_error());
    // Any other replacement error is passed through unchanged.
    return ok;
  }
  // The file is read back and compared byte for byte, so a rename that reports success but leaves
  // other bytes is still refused.
  auto back = read_file(folder / "device.json", true);
  if (!back) return std::unexpected(back.error());
  if (!back->equals(bytes)) return std::unexpected(replace_unconfirmed);
  return {};
}

Result<PasswordChangePlan> Engine::prepare_password_change(const core::SecretText& current,
                                                           const core::SecretText& password,
                                                           const core::SecretText& confirmation) {
  // A locked or expired vault returns here without the extra drop that the `refuse` path adds.
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  // A refused preparation locks the vault.
  const auto refuse = [this](Message message) -> Result<PasswordChangePlan> {
    drop_session();
    return std::unexpected(std::move(message));
  };
  if (cloud_) return refuse(local_only_entry);
  if (password.view() != confirmation.view()) return refuse(passwords_differ);
  // Lengths are counted in bytes, not characters.
  if (password.size() < cloud_steps::min_password_bytes ||
      password.size() > cloud_steps::max_password_bytes || password.view() == current.view())
    return refuse(password_rule);

  // The device file as unlocked; nothing is read from disk.
  auto current_text = (*session)->vault.device_file_json();
  if (!current_text) return refuse(device_file_unwritable);
  // Unlocking the in-memory text with the current password checks that password and gives a
  // separate vault to rotate. The session's vault is left untouched.
  auto rewrapped = core::UnlockedVault::unlock(current.bytes(), current_text->view());
  if (!rewrapped) return refuse(wrong_current);
  if (!rewrapped->rotate_unlock(password.bytes())) return refuse(rewrap_failed);
  auto new_text = rewrapped->device_file_json();
  if (!new_text) return refuse(device_file_unwritable);
  // The new text must unlock with the new password before the plan exists.
  if (!core::UnlockedVault::unlock(password.bytes(), new_text->view()))
    return refuse(rewrap_unchecked);
  // Every item must still open under the rotated vault, whose item ciphertext is unchanged.
  if (auto records = item_index(*rewrapped, (*session)->disk.items); !records)
    return refuse(records.error());
  if (!folder_) return refuse(no_local_folder);
  // This digest is taken from the unlocked vault, not from disk. If device.json on disk serialises
  // differently, confirmation later refuses it as changed elsewhere.
  auto device_digest = device_file_digest(current_text->view());
  if (!device_digest) return refuse(device_digest.error());

  // The plan's time is taken from `uptime_now`, not wall time, for the expiry window. `unlock_id`
  // and the items digest tie the plan to this unlock and this version of items.json.
  return PasswordChangePlan{*folder_,
                            std::move(*rewrapped),
                            clock_->uptime_now(),
                            (*session)->unlock_id,
                            (*session)->items_digest,
                            *device_digest};
}

Result<PasswordChangeResult> Engine::change_password(PasswordChangePlan plan,
                                                     const fs::path& directory) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  // Every confirmation ends with the vault locked, refused or not.
  const auto refuse = [this](Message message) -> Result<PasswordChangeResult> {
    drop_session();
    return std::unexpected(std::move(message));
  };
  // A re-unlock gives a new `unlock_id`, and any commit changes the items digest. Either one, or a
  // plan older than the window, voids the plan.
  if ((*session)->unlock_id != plan.unlock_id || (*session)->items_digest != plan.items_digest ||
      cloud_steps::plan_expired(plan.created, clock_->uptime_now(), password_change_window))
    return refuse(plan_void);
  if (cloud_ || !folder_ || !cloud_steps::same_path(*folder_, plan.path))
    return refuse(selection_changed);
  const fs::path folder = *folder_;
  if (auto ok = check_vault_folder(folder); !ok) return refuse(ok.error());

  PasswordChangeResult result;
  {
    // Held until the replacement is done; closing the descriptor releases it.
    auto lock = take_write_lock(folder, false, writer_busy);
    if (!lock) return refuse(lock.error());
    // This is the first check under the write lock, before anything is written.
    if (auto ok = check_vault_unchanged(folder, plan.items_digest, plan.device_digest); !ok)
      return refuse(ok.error());
    // The new device file is saved to the caller's directory before device.json is touched. If the
    // replacement then fails, that copy remains.
    auto saved = store_new_device_file(directory, "主密码更换-" + core::new_identifier(),
                                       new_file_texts, plan.new_vault);
    if (!saved) return refuse(saved.error());
    result.saved_device = text::lossy_utf8(saved->native());

    // The same bytes as the saved copy: the writer is deterministic.
    auto bytes = plan.new_vault.device_file_json();
    // The vault is checked again right before the replacement. A failure here does not fail the
    // call: the result is still returned, because the copy was saved, with `replacement_confirmed`
    // false.
    result.replacement_confirmed =
        bytes && check_vault_unchanged(folder, plan.items_digest, plan.device_digest) &&
        replace_device_file(folder, bytes->bytes());
  }
  // The vault ends locked in every case, so `status` reports it locked.
  drop_session();
  result.status = status();
  return result;
}

}  // namespace client
