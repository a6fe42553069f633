// Cloud device vaults: selecting a device file of this service and unlocking
// it as a read-only snapshot of the service's items.
#include <exception>

#include "cloud_common.hpp"
#include "session.hpp"
#include "text.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_core/device_package.hpp"
#include "vault_core/uuid.hpp"

namespace client {

namespace fs = std::filesystem;

namespace {
// Returned when the file parses but its format tag differs from core::kDeviceFileFormat, its
// origin is not this client's origin, or core::validate_package rejects its package.
constexpr const char* foreign_device_file =
    "设备包格式或服务地址不符合要求；请选择已登记的本机设备文件。";
constexpr const char* unlock_failed = "解锁失败，请核对主密码和设备包。";
}  // namespace

// An empty maker is allowed: make_cloud_client then falls back to cloud::CloudClient::create.
void Engine::set_cloud_client_maker(CloudClientMaker make) {
  cloud_client_maker_ = std::move(make);
}

// Both paths get the engine's clock. Any failure, whatever its cause, becomes the single text
// cloud::messages::failure, so the caller never sees the maker's own error.
std::expected<cloud::CloudClient, std::string> Engine::make_cloud_client() const {
  auto made =
      cloud_client_maker_ ? cloud_client_maker_(*clock_) : cloud::CloudClient::create(*clock_);
  if (!made) return std::unexpected(std::string(cloud::messages::failure));
  return made;
}

// The client is built before forget_selection runs, so failing to build one leaves the current
// selection as it was. Every later refusal returns with nothing selected.
Result<VaultStatus> Engine::select_cloud(const fs::path& device_file) {
  auto client = make_cloud_client();
  if (!client) return std::unexpected(client.error());  // the open vault stays as it was
  forget_selection();

  auto bytes = read_file(device_file, true);  // wipes itself when dropped
  if (!bytes) return std::unexpected(bytes.error());
  // Starts out as a format error, so a parse that yields nothing and one that throws end in the
  // same refusal.
  Result<core::DeviceFile> file = std::unexpected(format_error());
  try {
    if (auto read = record::read<core::DeviceFile>(bytes->span())) file = std::move(*read);
  } catch (const std::exception&) {
  }
  if (!file) return std::unexpected(file.error());
  if (file->format != core::kDeviceFileFormat || file->origin != client->origin() ||
      !core::validate_package(file->package)) {
    return std::unexpected(foreign_device_file);
  }
  // Only the path is kept. unlock_cloud reads the file again from disk, so the unlock checks the
  // bytes present at that moment.
  cloud_ = std::make_unique<CloudSelection>(CloudSelection{device_file, std::move(*client)});
  return status();
}

// Requires a prior successful select_cloud: cloud_ is dereferenced here without a check.
Result<VaultStatus> Engine::unlock_cloud(const core::SecretText& password) {
  auto device = read_file(cloud_->device_file, true);  // wipes itself when dropped
  if (!device) return std::unexpected(device.error());
  if (!text::valid_utf8(device->view())) return std::unexpected(messages::device_text_invalid);
  auto vault = core::UnlockedVault::unlock(password.bytes(), device->view());
  if (!vault) return std::unexpected(unlock_failed);

  // Items are pulled with the unlocked vault and indexed before any session exists. If either step
  // fails, nothing is kept and the vault stays locked.
  auto items = cloud_->client.pull_items(*vault);
  if (!items) return std::unexpected(items.error());
  if (auto records = item_index(*vault, *items); !records) return std::unexpected(records.error());

  Disk disk;
  disk.format = disk_format;
  disk.vault_id = vault->vault_id();
  // Engine::write refuses whenever cloud_ is set, so this generation is never bumped or committed.
  disk.generation = 0;  // a snapshot, never written
  disk.items = std::move(*items);
  // Stored as the session's items digest, derived from the pulled items rather than from any file.
  auto digest = expected_items_digest(disk);
  if (!digest) return std::unexpected(digest.error());
  session_ = std::make_unique<UnlockedSession>(UnlockedSession{
      std::move(*vault), std::move(disk), clock_->wall_now(), core::new_identifier(), *digest});
  return status();
}

}  // namespace client
