// The vault engine of local mode: at most one selected vault and at most one
// unlocked session with its last-use time (wall clock, injected), and the item
// operations on it. Every failure is a complete sentence for the user; the
// desktop program shows it unchanged.
//
// The engine has no lock of its own: the desktop program calls it under the
// lock of its shared state. Other processes are kept apart by write.lock and
// by the change-detecting digest of items.json.
//
// Later concerns (backups, password change, cloud device vaults, device
// management, browser plans) extend this class in source files of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/clock.hpp"
#include "vault_client/vault_files.hpp"
#include "vault_core/secret.hpp"

namespace core {
class UnlockedVault;
}
namespace cloud {
class CloudClient;
struct RegisteredDevice;
}  // namespace cloud
namespace browser_fill {
struct BrowserTarget;
}
namespace native_transport {
namespace unix_transport {
class LocalRequest;
}
}  // namespace native_transport

namespace client {

// The status reply of the page's local-mode commands.
struct VaultStatus {
  bool selected = false;
  bool unlocked = false;
  std::optional<std::string> location;  // folder or device-file path as text
  std::uint64_t count = 0;
  bool local_only = true;
  bool read_only = false;
};

// One row of a listing: never the secret or the notes.
struct EntrySummary {
  std::string id;
  std::uint64_t revision = 0;
  core::SecretText kind;
  core::SecretText title;
  core::SecretText url;
  core::SecretText username;
};

// The unlocked state (defined in the engine's private headers): the open
// vault, the items.json document it works on, last use, unlock id, digest.
struct UnlockedSession;
// A selected cloud device file (defined by the cloud concern).
struct CloudSelection;
// Cloud device vaults: results (page_results_local.hpp) and plans (cloud_plans.hpp).
struct CloudSetupResult;
struct DeviceAdditionPlan;
struct DeviceAdditionResult;
struct CloudRotationPlan;
struct CloudRotationResult;
struct DeviceList;
struct RevocationPlan;

// Backups, Bitwarden files and the local master-password change: the plans
// in backup.hpp and password_change.hpp, the result in page_results_local.hpp.
struct RestorePlan;
struct PasswordChangePlan;
struct PasswordChangeResult;

// Browser fills from the open local vault (browser_fill.hpp).
struct BrowserSnapshot;
struct BrowserQueryPlan;
struct BrowserFillPlan;

// Checks a decrypted local item: kind, a title that is not blank, and the
// field lengths in code points; also that it fits sealed in one item.
Result<void> validate_record(const Record& record);

class Engine {
 public:
  static constexpr int idle_limit_seconds = 300;
  static constexpr std::size_t max_items = 1000;

  // `service_origin` is recorded in new device files (a setting of the build).
  explicit Engine(const platform::Clock& clock = platform::system_clock(),
                  std::string service_origin = default_service_origin());
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static std::string default_service_origin();

  // ---- lifecycle
  // Forgets everything, then selects the folder when it holds a usable vault.
  Result<VaultStatus> select(const std::filesystem::path& folder);
  // Creates "密码管理器-<vault id>" inside `parent` and unlocks it.
  Result<VaultStatus> create(const std::filesystem::path& parent, const core::SecretText& password,
                             const core::SecretText& confirmation);
  // Unlocks the selected vault; a failure leaves it locked.
  Result<VaultStatus> unlock(const core::SecretText& password);
  // Drops an expired session first; never refreshes the last use.
  VaultStatus status();
  // True when it dropped an idle session (300 s, or the clock went back).
  bool expire();
  // The idle guard: the session, with its last use refreshed.
  Result<UnlockedSession*> unlocked();
  // Whether a writable (local) vault is unlocked; drops an expired session
  // like status() and never refreshes the last use.
  bool writable_unlocked();
  void lock();
  void forget_selection();

  const std::optional<std::filesystem::path>& folder() const noexcept { return folder_; }
  bool cloud_selected() const noexcept { return cloud_ != nullptr; }

  // ---- items
  Result<std::vector<EntrySummary>> list(std::string_view query, std::string_view kind);
  Result<Record> get(std::string_view id);
  // No id and revision 0 create an item; an id and the revision last seen
  // update it. Returns the item's id.
  Result<std::string> save(const std::optional<std::string>& id, std::uint64_t revision,
                           const Record& record);
  Result<void> delete_item(std::string_view id, std::uint64_t revision);
  // Appends every record as a new item (import, restore); all or nothing.
  Result<std::size_t> append_records(std::span<const Record> records);

  // ---- cloud device vaults
  // How the engine builds its client of the cloud device service: the
  // build's service by default; tests hand in a double's.
  using CloudClientMaker =
      std::function<std::expected<cloud::CloudClient, std::string>(const platform::Clock&)>;
  void set_cloud_client_maker(CloudClientMaker make);
  // Forgets everything, then selects the device file when it belongs to
  // this service. Nothing is sent and nothing unlocked.
  Result<VaultStatus> select_cloud(const std::filesystem::path& device_file);
  // The first device of a new cloud vault from the operator's set-up file;
  // leaves the new device file selected and locked.
  Result<CloudSetupResult> create_cloud(const std::filesystem::path& setup_file,
                                        const std::filesystem::path& directory,
                                        const core::SecretText& password,
                                        const core::SecretText& confirmation,
                                        std::string_view name);
  Result<DeviceAdditionPlan> prepare_device_addition(const core::SecretText& password,
                                                     const core::SecretText& confirmation,
                                                     std::string_view name);
  // Saves the new device file in `directory`, registers it, locks the vault.
  Result<DeviceAdditionResult> add_cloud_device(DeviceAdditionPlan plan,
                                                const std::filesystem::path& directory);
  Result<CloudRotationPlan> prepare_cloud_rotation(const core::SecretText& current,
                                                   const core::SecretText& password,
                                                   const core::SecretText& confirmation);
  // Saves the rotated device file, sends and proves the rotation, locks.
  Result<CloudRotationResult> rotate_cloud_device(CloudRotationPlan plan,
                                                  const std::filesystem::path& directory);
  Result<DeviceList> devices();
  Result<RevocationPlan> prepare_revocation(std::string_view device_id);
  // Asks the service to revoke the device, then locks the vault.
  Result<void> revoke_device(RevocationPlan plan);

  // ---- backups, Bitwarden files, local master-password change
  // A new backup file of the open local vault; never over an existing file.
  Result<void> backup(const std::filesystem::path& destination);
  // Reads, authenticates and decrypts a backup; nothing changes yet.
  Result<RestorePlan> prepare_restore(const std::filesystem::path& backup_file);
  // Appends the plan's records as new items; the number appended.
  Result<std::size_t> restore_confirmed(RestorePlan plan);
  // The open vault as a new unencrypted Bitwarden file.
  Result<void> export_bitwarden(const std::filesystem::path& destination);
  // Appends every item of a Bitwarden file, or none; the number appended.
  Result<std::size_t> import_bitwarden(const std::filesystem::path& source);
  // A refused preparation locks the vault.
  Result<PasswordChangePlan> prepare_password_change(const core::SecretText& current,
                                                     const core::SecretText& password,
                                                     const core::SecretText& confirmation);
  // Saves the new device file in `directory`, replaces device.json, locks.
  Result<PasswordChangeResult> change_password(PasswordChangePlan plan,
                                               const std::filesystem::path& directory);

  // ---- browser fills from the open local vault
  // None of these refreshes the last use: a vault used only by the browser
  // locks when its idle time runs out. Each step holds write.lock shared.
  // A read-only view of the open local folder, checked against the session.
  Result<BrowserSnapshot> browser_snapshot();
  // The plan to release one login (id and revision from a candidates reply).
  Result<BrowserFillPlan> prepare_browser_fill(const browser_fill::BrowserTarget& target,
                                               std::string_view id, std::uint64_t revision);
  // Checks everything again, reads the password afresh and writes the
  // credentials reply; any failure closes the request without a reply.
  Result<void> confirm_browser_fill(BrowserFillPlan plan, const browser_fill::BrowserTarget& target,
                                    native_transport::unix_transport::LocalRequest request);
  Result<BrowserQueryPlan> prepare_browser_query(const browser_fill::BrowserTarget& target);
  // Writes the sorted candidates (never a password); any failure closes the
  // request without a reply.
  Result<void> confirm_browser_query(BrowserQueryPlan plan,
                                     const browser_fill::BrowserTarget& target,
                                     native_transport::unix_transport::LocalRequest request);

  // Opens one stored item (revision range, decryption, record, validation).
  static Result<Record> open_item(const core::UnlockedVault& vault, const Item& item);
  // Opens every item (at most 1000, ids unique), in order.
  static Result<std::vector<Record>> item_index(const core::UnlockedVault& vault,
                                                std::span<const Item> items);

 private:
  bool session_expired() const;
  void drop_session();
  // The writers' common protocol around one change of a fresh items.json.
  Result<void> write(const std::function<Result<void>(Disk&, const core::UnlockedVault&)>& apply);

  // ---- cloud device vaults
  Result<VaultStatus> unlock_cloud(const core::SecretText& password);
  Result<std::vector<cloud::RegisteredDevice>> registered_devices();
  std::expected<cloud::CloudClient, std::string> make_cloud_client() const;
  CloudClientMaker cloud_client_maker_;

  const platform::Clock* clock_;
  std::string service_origin_;
  std::optional<std::filesystem::path> folder_;
  std::unique_ptr<CloudSelection> cloud_;
  std::unique_ptr<UnlockedSession> session_;
};

}  // namespace client
