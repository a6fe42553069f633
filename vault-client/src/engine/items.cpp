// Items of a local vault: validation, opening, listing, reading, and the three
// writers on one protocol (validate, idle guard, exclusive write.lock, fresh
// read, digest check, change, generation, atomic commit, session update).
#include <algorithm>
#include <array>
#include <limits>

#include "replace_file.hpp"
#include "session.hpp"
#include "text.hpp"
#include "vault_client/engine.hpp"
#include "vault_core/uuid.hpp"

namespace client {

namespace {
constexpr const char* bad_revision = "条目版本无效。";
constexpr const char* decrypt_failed = "解密失败；密文可能被篡改，未继续操作。";
constexpr const char* no_item = "条目不存在。";
constexpr const char* save_conflict = "条目已改变，请重新查看。";
constexpr const char* delete_conflict = "条目已改变，未删除。";
constexpr const char* new_item_invalid = "条目数量或初始版本无效。";
constexpr const char* exhausted = "版本已耗尽。";
constexpr const char* cloud_read_only = "云端快照当前只读，未提交任何修改。";
constexpr const char* no_folder = "未选择保险库。";
constexpr const char* writer_busy = "另一个进程正在写入保险库；本次未写入，没有等待或自动重试。";
constexpr const char* changed_elsewhere =
    "另一个窗口已修改保险库；请锁定并重新解锁后核对，未覆盖任何内容。";
constexpr const char* import_too_many = "导入后超过 1000 条上限；没有保存任何条目。";
constexpr const char* too_long_sealed =
    "条目内容过长：控制字符等特殊字符写入后占用更多空间，加密后超过单条上限；未保存，请缩短字段。";
constexpr const char* encrypt_failed = "条目加密失败，未保存。";

// Stored revisions must lie in 1..this value. open_item enforces it on reading, and save refuses a
// bump that would pass it.
constexpr std::uint64_t max_revision = 2'147'483'647;

// The only accepted values of a record's kind; the comparison is exact and case-sensitive.
constexpr std::array<std::string_view, 4> kinds = {"login", "note", "ssh", "api_key"};

// The compact JSON plaintext sealed into an item's envelope.
core::SecretText plaintext_of(const Record& record) {
  // validate_record measures this same text, so its size check matches exactly the bytes seal
  // encrypts.
  return record::write(record);
}

// The item id and revision go to encrypt here, and open_item passes the stored id and revision to
// decrypt. An envelope is therefore always sealed with the revision its item will carry.
Result<core::Envelope> seal(const core::UnlockedVault& vault, const std::string& id,
                            std::uint64_t revision, const Record& record) {
  core::SecretText plain = plaintext_of(record);
  auto envelope = vault.encrypt(id, revision, plain.bytes());
  if (!envelope) return std::unexpected(encrypt_failed);
  return std::move(*envelope);
}

}  // namespace

namespace {

// The item rules: kind, a title that is not blank, field lengths in code points.
Result<void> check_fields(const Record& record) {
  const auto invalid = [] { return std::unexpected(Message(messages::invalid_record)); };
  if (std::find(kinds.begin(), kinds.end(), record.kind.view()) == kinds.end()) return invalid();
  if (text::blank(record.title.view())) return invalid();
  // Limits are counted in code points, not bytes. A 200-code-point title passes and 201 fails,
  // however many bytes each character takes.
  if (text::code_points(record.title.view()) > 200 || text::code_points(record.url.view()) > 1000 ||
      text::code_points(record.username.view()) > 300 ||
      text::code_points(record.secret.view()) > 32000 ||
      text::code_points(record.notes.view()) > 32000)
    return invalid();
  return {};
}

}  // namespace

// save and append_records call this before write takes the lock, so an invalid record never
// touches the folder.
Result<void> validate_record(const Record& record) {
  if (auto ok = check_fields(record); !ok) return ok;
  // Within the limits a record can still be too large to seal: each control
  // character is written as six bytes of JSON.
  if (plaintext_of(record).size() > core::kMaxPlaintextBytes)
    return std::unexpected(too_long_sealed);
  return {};
}

Result<Record> Engine::open_item(const core::UnlockedVault& vault, const Item& item) {
  // A revision outside 1..max_revision is refused before any decryption is tried.
  if (item.revision < 1 || item.revision > max_revision) return std::unexpected(bad_revision);
  auto plain = vault.decrypt(item.id, item.revision, item.envelope);  // wipes itself
  if (!plain) return std::unexpected(decrypt_failed);
  auto record = record::read<Record>(plain->span());
  if (!record) return std::unexpected(format_error());
  // A record that came out of an envelope fits in one: the field rules suffice.
  if (auto ok = check_fields(*record); !ok) return std::unexpected(ok.error());
  return std::move(*record);
}

// ---------------------------------------------------------------- readers

Result<std::vector<EntrySummary>> Engine::list(std::string_view query, std::string_view kind) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  // The query is lowercased once. An empty query skips the text filter, and an empty kind skips
  // the kind filter.
  const core::SecretText q = text::lower(query);
  struct Row {
    core::SecretText sort_key;
    EntrySummary summary;
  };
  std::vector<Row> rows;
  // Every item is decrypted, so a single item that fails to open fails the whole listing.
  for (const Item& item : (*session)->disk.items) {
    auto record = open_item((*session)->vault, item);
    if (!record) return std::unexpected(record.error());
    if (!kind.empty() && record->kind.view() != kind) continue;
    core::SecretText lowered_title = text::lower(record->title.view());
    const auto contains = [&](std::string_view field) {
      return text::lower(field).view().find(q.view()) != std::string_view::npos;
    };
    // A nonempty query matches as a substring of the lowercased title, URL or username; the title
    // is tried first.
    if (!q.empty() && lowered_title.view().find(q.view()) == std::string_view::npos &&
        !contains(record->url.view()) && !contains(record->username.view()))
      continue;
    rows.push_back(
        Row{std::move(lowered_title),
            EntrySummary{item.id, item.revision, std::move(record->kind), std::move(record->title),
                         std::move(record->url), std::move(record->username)}});
  }
  // stable_sort keeps disk order among items whose lowercased titles are equal.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.sort_key.view() < b.sort_key.view();  // byte order, shorter prefix first
  });
  std::vector<EntrySummary> out;
  out.reserve(rows.size());
  for (Row& row : rows) out.push_back(std::move(row.summary));
  return out;
}

Result<Record> Engine::get(std::string_view id) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  const auto& items = (*session)->disk.items;
  const auto it =
      std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  if (it == items.end()) return std::unexpected(no_item);
  return open_item((*session)->vault, *it);
}

// ---------------------------------------------------------------- writers

Result<void> Engine::write(
    const std::function<Result<void>(Disk&, const core::UnlockedVault&)>& apply) {
  // Refusals come in order: locked, cloud snapshot, no folder, folder check, busy lock. Only then
  // are the items read fresh from disk, never taken from the session copy.
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  if (cloud_) return std::unexpected(cloud_read_only);
  if (!folder_) return std::unexpected(no_folder);
  const std::filesystem::path folder = *folder_;
  if (auto ok = check_vault_folder(folder); !ok) return std::unexpected(ok.error());
  // Held until this function returns, after the session update.
  auto lock = take_write_lock(folder, false, writer_busy);
  if (!lock) return std::unexpected(lock.error());

  auto read = read_items_with_digest(folder);
  if (!read) return std::unexpected(read.error());
  Disk* fresh = &read->disk;
  // The canonical digest, skipping the rewrite when the bytes are our own.
  if (read->raw_digest != (*session)->items_digest) {
    auto digest = expected_items_digest(*fresh);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != (*session)->items_digest) return std::unexpected(changed_elsewhere);
  }

  // apply changes only the fresh copy. If it fails, nothing is committed and the session keeps its
  // old items.
  if (auto ok = apply(*fresh, (*session)->vault); !ok) return ok;
  if (fresh->generation == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(exhausted);
  fresh->generation += 1;

  // The session takes the new items and digest only after the commit succeeds, so a failed commit
  // leaves the session matching the previous file.
  auto committed = commit_items_digest(folder, *fresh);
  if (!committed) return std::unexpected(committed.error());
  (*session)->disk = std::move(*fresh);
  (*session)->items_digest = *committed;
  return {};
}

// With an id, the stored revision must equal revision, and the item is resealed at revision+1 (5
// becomes 6). Without an id, revision must be 0, and the new item starts at revision 1 under a
// fresh identifier.
Result<std::string> Engine::save(const std::optional<std::string>& id, std::uint64_t revision,
                                 const Record& record) {
  if (auto ok = validate_record(record); !ok) return std::unexpected(ok.error());
  std::string result;
  auto ok = write([&](Disk& disk, const core::UnlockedVault& vault) -> Result<void> {
    if (id) {
      const auto it = std::find_if(disk.items.begin(), disk.items.end(),
                                   [&](const Item& i) { return i.id == *id; });
      if (it == disk.items.end()) return std::unexpected(no_item);
      if (it->revision != revision) return std::unexpected(save_conflict);
      // At revision max_revision the bump would leave the stored range, so it is refused before
      // sealing.
      if (revision > max_revision - 1) return std::unexpected(exhausted);
      auto envelope = seal(vault, *id, revision + 1, record);
      if (!envelope) return std::unexpected(envelope.error());
      it->revision = revision + 1;
      it->envelope = std::move(*envelope);
      result = *id;
      return {};
    }
    if (disk.items.size() >= max_items || revision != 0) return std::unexpected(new_item_invalid);
    std::string new_id = core::new_identifier();
    auto envelope = seal(vault, new_id, 1, record);
    if (!envelope) return std::unexpected(envelope.error());
    disk.items.push_back(Item{new_id, 1, std::move(*envelope)});
    result = std::move(new_id);
    return {};
  });
  // result is set only inside apply, so it is read only after write succeeded.
  if (!ok) return std::unexpected(ok.error());
  return result;
}

// The item must still carry the revision the caller saw. Otherwise nothing is removed and
// delete_conflict is returned.
Result<void> Engine::delete_item(std::string_view id, std::uint64_t revision) {
  return write([&](Disk& disk, const core::UnlockedVault&) -> Result<void> {
    const auto it = std::find_if(disk.items.begin(), disk.items.end(),
                                 [&](const Item& i) { return i.id == id; });
    if (it == disk.items.end()) return std::unexpected(no_item);
    if (it->revision != revision) return std::unexpected(delete_conflict);
    disk.items.erase(it);
    return {};
  });
}

// All records are validated before the lock is taken. The count limit is checked against the fresh
// items, and a seal failure aborts the whole import, so either every record is committed or none
// is.
Result<std::size_t> Engine::append_records(std::span<const Record> records) {
  for (const Record& record : records)
    if (auto ok = validate_record(record); !ok) return std::unexpected(ok.error());
  auto ok = write([&](Disk& disk, const core::UnlockedVault& vault) -> Result<void> {
    if (records.size() + disk.items.size() > max_items) return std::unexpected(import_too_many);
    for (const Record& record : records) {
      std::string new_id = core::new_identifier();
      auto envelope = seal(vault, new_id, 1, record);
      if (!envelope) return std::unexpected(envelope.error());
      disk.items.push_back(Item{std::move(new_id), 1, std::move(*envelope)});
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return records.size();
}

}  // namespace client
