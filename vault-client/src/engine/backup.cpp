// Writing backups of the open local vault and restoring them into it.
#include "vault_client/backup.hpp"

#include <exception>

#include "cloud_common.hpp"
#include "session.hpp"
#include "vault_core/uuid.hpp"

namespace client {

namespace fs = std::filesystem;

namespace {

// Refusal messages handed to the caller; each one says that no file was created or nothing was
// restored.
constexpr const char* backup_of_cloud = "云端只读快照尚不支持备份，未创建文件。";
constexpr const char* backup_too_large = "备份超过当前 8 MiB 上限，未创建文件。";
constexpr const char* manifest_failed = "备份认证信息生成失败，未创建文件。";
constexpr const char* restore_into_cloud = "云端快照只读，未开始恢复。";
constexpr const char* whole_backup_refused = "整份备份认证失败或格式不支持，未恢复任何条目。";
constexpr const char* legacy_mismatch = "备份与当前保险库不匹配，未恢复。";
constexpr const char* plan_void = "恢复确认已过期、保险库已重新解锁或条目已改变，未恢复。";
constexpr const char* file_changed = "所选备份文件已改变，请重新选择并核对，未恢复。";

using cloud_steps::sha256;
using Digest = std::array<unsigned char, 32>;

// The digest the manifest seals: the body written again from the record, so
// it covers values, not the file's white space.
Result<Digest> body_digest(const core::Backup& backup) {
  try {
    // An exception thrown while writing the body becomes a format error instead of propagating.
    const core::SecretText body = core::backup_body(backup);
    return sha256(body.bytes());
  } catch (const std::exception&) {
    return std::unexpected(format_error());
  }
}

}  // namespace

// Builds a backup record from the session's items, seals a manifest over its id and body digest,
// serialises it and writes it as a new file, then flushes its folder.
Result<void> Engine::backup(const fs::path& destination) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  // Refused before anything is read: only a local vault can be backed up.
  if (cloud_) return std::unexpected(backup_of_cloud);
  const core::UnlockedVault& vault = (*session)->vault;

  core::Backup backup;
  backup.backup_format = backup_format;
  backup.format = disk_format;
  backup.vault_id = vault.vault_id();
  // A fresh id for every backup; the manifest binds this id to the digest, and prepare_restore
  // checks both together.
  backup.backup_id = core::new_identifier();
  backup.items = (*session)->disk.items;  // as last read or committed; no lock

  // The digest is taken before backup.manifest is filled in.
  auto digest = body_digest(backup);
  if (!digest) return std::unexpected(digest.error());
  // The manifest is sealed by the open vault, so only the same vault can verify it in
  // prepare_restore.
  auto manifest = vault.seal_backup_manifest(backup.backup_id, *digest);
  if (!manifest) return std::unexpected(manifest_failed);
  backup.manifest = std::move(*manifest);

  core::SecretText text;
  try {
    text = record::write(backup);
  } catch (const std::exception&) {
    return std::unexpected(format_error());
  }
  // The size limit is checked after serialising and before writing, so an oversized backup never
  // creates a file.
  if (text.size() > max_file_bytes) return std::unexpected(backup_too_large);
  if (auto ok = write_new(destination, text.bytes()); !ok) return ok;
  // A backup reported written must survive a power cut: its folder entry too.
  return flush_folder_of(destination);
}

// Reads and checks a backup and opens every item into records, but writes nothing. The plan it
// returns fixes the unlock, the items digest, the time and the file's digest for
// restore_confirmed.
Result<RestorePlan> Engine::prepare_restore(const fs::path& backup_file) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  if (cloud_) return std::unexpected(restore_into_cloud);
  const core::UnlockedVault& vault = (*session)->vault;

  // true applies the private-file rules, unlike a user-picked import file.
  auto bytes = read_file(backup_file, true);  // wipes itself when dropped
  if (!bytes) return std::unexpected(bytes.error());

  RestorePlan plan;
  // The current format is tried first, then the legacy one; a file that matches neither is refused
  // as a whole.
  if (auto backup = record::read<core::Backup>(bytes->span())) {
    if (backup->backup_format != backup_format || backup->format != disk_format ||
        backup->vault_id != vault.vault_id())
      return std::unexpected(whole_backup_refused);
    auto digest = body_digest(*backup);
    if (!digest) return std::unexpected(digest.error());
    if (!vault.verify_backup_manifest(backup->backup_id, *digest, backup->manifest))
      return std::unexpected(whole_backup_refused);
    // item_index opens every item, and any item that fails refuses the whole backup, so a restore
    // never adds only some of the items.
    auto records = item_index(vault, backup->items);
    if (!records) return std::unexpected(records.error());
    plan.records = std::move(*records);
    // Tells the caller whether the manifest was verified or the file is a legacy backup.
    plan.authenticated = true;
  } else if (auto legacy = record::read<core::LegacyBackup>(bytes->span())) {
    if (legacy->format != disk_format || legacy->vault_id != vault.vault_id())
      return std::unexpected(legacy_mismatch);
    // Without a manifest each item is still checked by its own envelope.
    auto records = item_index(vault, legacy->items);
    if (!records) return std::unexpected(records.error());
    plan.records = std::move(*records);
    plan.authenticated = false;
  } else {
    return std::unexpected(whole_backup_refused);
  }

  // These fields are what restore_confirmed compares against the live session and the file on
  // disk.
  plan.path = backup_file;
  plan.created = clock_->uptime_now();
  plan.unlock_id = (*session)->unlock_id;
  plan.items_digest = (*session)->items_digest;
  plan.file_digest = sha256(bytes->span());
  return plan;
}

// The plan is void if the vault was unlocked again, the items changed, or restore_window has
// passed on the monotonic clock. The file is then hashed again.
Result<std::size_t> Engine::restore_confirmed(RestorePlan plan) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  if ((*session)->unlock_id != plan.unlock_id || (*session)->items_digest != plan.items_digest ||
      cloud_steps::plan_expired(plan.created, clock_->uptime_now(), restore_window))
    return std::unexpected(plan_void);

  auto file_digest = cloud_steps::file_digest(plan.path);  // private-file rules
  if (!file_digest) return std::unexpected(file_digest.error());
  // A file swapped or edited after the preview is refused, even though the records to append come
  // from the plan.
  if (*file_digest != plan.file_digest) return std::unexpected(file_changed);
  // Appends the records decoded at prepare time and returns the count from append_records.
  return append_records(plan.records);
}

}  // namespace client
