// Selecting, creating, unlocking, expiring and locking a local vault.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "session.hpp"
#include "text.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/engine.hpp"
#include "vault_core/uuid.hpp"

namespace client {

namespace fs = std::filesystem;

namespace {
constexpr const char* unsupported_format = "保险库格式不支持。";
constexpr const char* passwords_differ = "两次主密码不一致。";
constexpr const char* password_length = "主密码需要 12 至 1024 字节。";
constexpr const char* create_failed = "保险库创建失败，没有写入任何文件。";
constexpr const char* device_file_failed = "设备文件无法写出，保险库未创建完成。";
constexpr const char* nothing_selected = "请先选择保险库目录。";
constexpr const char* unlock_failed = "解锁失败，请核对主密码和保险库。";
constexpr const char* mismatch = "设备包与保险库不匹配。";
constexpr const char* too_many = "当前最多支持 1000 条记录。";
constexpr const char* duplicate_id = "存在重复条目编号，未继续操作。";
}  // namespace

// The engine keeps the address of `clock`, so the clock must outlive this engine and any engine
// moved from it.
Engine::Engine(const platform::Clock& clock, std::string service_origin)
    : clock_(&clock), service_origin_(std::move(service_origin)) {}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

std::string Engine::default_service_origin() {
  return cloud::built_in_origin();
}

// ---------------------------------------------------------------- idle rule

bool Engine::session_expired() const {
  // The caller must hold a session, because `session_` is dereferenced unchecked. A wall clock
  // that reads earlier than the last use counts as expired. With `last_use` at t and `now` at t +
  // `idle_limit_seconds`, the idle time equals the limit, and `>=` expires it.
  const auto now = clock_->wall_now();
  if (now < session_->last_use) return true;  // the clock went back
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - session_->last_use);
  return idle.count() >= idle_limit_seconds;
}

void Engine::drop_session() {
  session_.reset();  // the vault's keys and the records wipe themselves
}

// This is the gate for every operation that needs the keys. Each successful call moves `last_use`
// to now and so restarts the idle timer. An expired session is dropped on the spot, so the caller
// sees the same locked message as when nothing was unlocked.
Result<UnlockedSession*> Engine::unlocked() {
  if (!session_) return std::unexpected(messages::locked);
  if (session_expired()) {
    drop_session();
    return std::unexpected(messages::locked);
  }
  session_->last_use = clock_->wall_now();
  return session_.get();
}

// Returns true only when this call actually dropped a session. Unlike `unlocked`, it never
// refreshes `last_use`.
bool Engine::expire() {
  if (!session_ || !session_expired()) return false;
  drop_session();
  return true;
}

VaultStatus Engine::status() {
  // The expiry check comes first, so `unlocked` and `count` never report a session that has timed
  // out. `status` does not refresh `last_use`.
  if (session_ && session_expired()) drop_session();
  VaultStatus s;
  s.selected = folder_.has_value() || cloud_ != nullptr;
  s.unlocked = session_ != nullptr;
  // A local folder wins over a cloud selection for `location`. Any cloud selection makes the
  // status read-only.
  if (folder_) {
    s.location = text::lossy_utf8(folder_->native());
  } else if (cloud_) {
    s.location = text::lossy_utf8(cloud_->device_file.native());
  }
  s.count = session_ ? session_->disk.items.size() : 0;
  s.local_only = cloud_ == nullptr;
  s.read_only = cloud_ != nullptr;
  return s;
}

bool Engine::writable_unlocked() {
  // Going through `status` drops an expired session, so an idle vault reads as not writable.
  const VaultStatus s = status();
  return s.unlocked && !s.read_only;
}

void Engine::lock() {
  drop_session();
}

void Engine::forget_selection() {
  drop_session();
  folder_.reset();
  cloud_.reset();
}

// ---------------------------------------------------------------- select

Result<VaultStatus> Engine::select(const fs::path& folder) {
  // The old selection and session are cleared before any check runs, so a failed select leaves
  // nothing selected.
  forget_selection();
  if (auto ok = check_vault_folder(folder); !ok) return std::unexpected(ok.error());
  for (const char* name : {"device.json", "write.lock"}) {
    if (auto fd = open_private_file(folder / name, false); !fd) return std::unexpected(fd.error());
  }
  auto disk = read_items(folder);
  if (!disk) return std::unexpected(disk.error());
  // The vault is accepted only with the single supported items format and a vault id that is UUID
  // text. `folder_` is set only after every check has passed.
  if (disk->format != disk_format || !core::is_uuid_text(disk->vault_id))
    return std::unexpected(unsupported_format);
  folder_ = folder;
  return status();
}

// ---------------------------------------------------------------- create

Result<VaultStatus> Engine::create(const fs::path& parent, const core::SecretText& password,
                                   const core::SecretText& confirmation) {
  drop_session();
  cloud_.reset();
  // The two entries are compared before any key is derived.
  if (password.view() != confirmation.view()) return std::unexpected(passwords_differ);

  auto vault = core::UnlockedVault::create(password.bytes(), service_origin_);
  if (!vault) {
    // Only the length error gets its own message. Every other failure from vault creation gets the
    // generic one.
    if (vault.error().code == "master_password_length") return std::unexpected(password_length);
    return std::unexpected(create_failed);
  }

  // The folder name carries the new vault id. `mkdir` fails if the folder already exists, so an
  // existing folder is never written into.
  const fs::path folder = parent / fs::path("密码管理器-" + vault->vault_id());
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(file_error());

  // A new vault starts at generation 1 with no items. `unlock` refuses generation 0.
  Disk disk;
  disk.format = disk_format;
  disk.vault_id = vault->vault_id();
  disk.generation = 1;

  auto device = vault->device_file_json();
  if (!device) return std::unexpected(device_file_failed);
  if (auto ok = write_new(folder / "device.json", device->bytes()); !ok)
    return std::unexpected(ok.error());
  auto items = serialize_items(disk);
  if (!items) return std::unexpected(items.error());
  if (auto ok = write_new(folder / "items.json",
                          {reinterpret_cast<const unsigned char*>(items->data()), items->size()});
      !ok)
    return std::unexpected(ok.error());
  // `write.lock` is written empty. `select` insists that it exists.
  if (auto ok = write_new(folder / "write.lock", {}); !ok) return std::unexpected(ok.error());
  // The user is told the vault exists only once its folder entry is durable.
  if (auto ok = flush_directory(folder); !ok) return std::unexpected(ok.error());
  if (auto ok = flush_directory(parent); !ok) return std::unexpected(ok.error());

  // The digest comes from the in-memory `disk`, which matches what was just serialised to
  // items.json.
  auto digest = expected_items_digest(disk);
  if (!digest) return std::unexpected(digest.error());
  folder_ = folder;
  session_ = std::make_unique<UnlockedSession>(UnlockedSession{
      std::move(*vault), std::move(disk), clock_->wall_now(), core::new_identifier(), *digest});
  return status();
}

// ---------------------------------------------------------------- unlock

namespace {

// Runs `work` on a thread of its own where one can be had, else when its
// result is asked for.
template <class Work>
std::future<std::invoke_result_t<Work>> start_beside(Work work) {
  // `std::async` takes `work` by copy, so the original is still available to move into the
  // deferred fallback. The `system_error` comes when no thread can be started. The deferred task
  // then runs on the caller's thread at `get()`.
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

}  // namespace

Result<VaultStatus> Engine::unlock(const core::SecretText& password) {
  // The session is dropped first, so any failed unlock leaves the vault locked.
  drop_session();
  if (cloud_) return unlock_cloud(password);
  if (!folder_) return std::unexpected(nothing_selected);
  const fs::path folder = *folder_;

  auto device = read_file(folder / "device.json", true);  // wipes itself when dropped
  if (!device) return std::unexpected(device.error());
  if (!text::valid_utf8(device->view())) return std::unexpected(messages::device_text_invalid);
  // The items file needs no key: it is read and parsed while the key is
  // derived, which keeps it off the time a user waits for.
  auto reading = start_beside([folder] { return read_items(folder); });
  auto vault = core::UnlockedVault::unlock(password.bytes(), device->view());
  // `get()` runs before the vault result is inspected, so the read always finishes first. A wrong
  // password is still reported ahead of any items.json error.
  auto disk = reading.get();
  if (!vault) return std::unexpected(unlock_failed);
  if (!disk) return std::unexpected(disk.error());
  // The items must carry the supported format, the same vault id as the device package, and a
  // nonzero generation.
  if (disk->format != disk_format || disk->vault_id != vault->vault_id() || disk->generation == 0)
    return std::unexpected(mismatch);
  // The opened records are thrown away. This call only proves that every item opens with this key.
  if (auto records = item_index(*vault, disk->items); !records)
    return std::unexpected(records.error());

  auto digest = expected_items_digest(*disk);
  if (!digest) return std::unexpected(digest.error());
  session_ = std::make_unique<UnlockedSession>(UnlockedSession{
      std::move(*vault), std::move(*disk), clock_->wall_now(), core::new_identifier(), *digest});
  return status();
}

// ---------------------------------------------------------------- item index

namespace {

// Opening is the unlock's own work after the key: a long list is opened on
// a few threads. Below this many items a thread costs more than it saves.
constexpr std::size_t items_per_thread = 250;
constexpr std::size_t max_threads = 4;

}  // namespace

Result<std::vector<Record>> Engine::item_index(const core::UnlockedVault& vault,
                                               std::span<const Item> items) {
  // The item count is capped before any work is done.
  if (items.size() > max_items) return std::unexpected(too_many);
  // The first repeated id, which fails the list where the loop reaches it.
  std::optional<std::size_t> duplicate;
  // The `string_view` keys point into `items`, which outlives the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (std::size_t i = 0; i < items.size() && !duplicate; ++i)
    if (!seen.insert(items[i].id).second) duplicate = i;
  // `checked` is the index of the first repeat, or the full size when there is none. Only items
  // before it are opened. With 5 items and index 3 repeating an earlier id, items 0–2 are opened.
  // A failure among them wins; otherwise `duplicate_id` is returned.
  const std::size_t checked = duplicate.value_or(items.size());

  // `hardware_concurrency` may return 0, so it is raised to at least 1.
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  // With 1000 items on 8 cores, 1000/250 = 4, clamped to [1, 4], gives 4 parts. 600 items give 2
  // parts. 100 items give 0, which is raised to 1, so everything runs on the calling thread.
  const std::size_t parts =
      std::clamp<std::size_t>(checked / items_per_thread, 1, std::min(max_threads, hardware));
  // Opens one part of the items before the repeat; stops at the first that fails.
  auto open_part = [&](std::size_t part) -> Result<std::vector<Record>> {
    // With 1000 items in 4 parts the ranges are 0–250, 250–500, 500–750 and 750–1000. Each part's
    // end is the next part's begin, so the parts cover every item with no gaps or overlap.
    const std::size_t begin = checked * part / parts, end = checked * (part + 1) / parts;
    std::vector<Record> records;
    records.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      auto record = open_item(vault, items[i]);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    return records;
  };
  std::vector<std::future<Result<std::vector<Record>>>> beside;
  for (std::size_t part = 1; part < parts; ++part)
    beside.push_back(start_beside([&open_part, part] { return open_part(part); }));
  std::vector<Result<std::vector<Record>>> opened;
  // Part 0 runs on the calling thread while the other parts run beside it.
  opened.push_back(open_part(0));
  for (auto& part : beside) opened.push_back(part.get());

  // The same answer as opening one by one: the earliest failing item, where
  // a repeated id counts before its own opening.
  for (auto& part : opened)
    if (!part) return std::unexpected(std::move(part.error()));
  if (duplicate) return std::unexpected(duplicate_id);
  std::vector<Record> records;
  records.reserve(checked);
  // The parts are appended in order, so records keep the order of the items.
  for (auto& part : opened) std::move(part->begin(), part->end(), std::back_inserter(records));
  return records;
}

}  // namespace client
