// Changing the master password of a local vault folder: its device package is
// wrapped again (new device secret and salt, wrap revision + 1) and the
// folder's device.json replaced; the items are not touched. The new device
// file is first saved as a copy in a directory the user chooses, because the
// replacement destroys the only copy of the old package. Prepared, then
// confirmed within 300 s under write.lock; confirming always locks the vault.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vault_client/clock.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/page_results_local.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace client {

using DeviceDigest = std::array<unsigned char, 32>;

// How long a prepared change stays valid (monotonic clock).
inline constexpr std::chrono::seconds password_change_window{300};

// A change the user has yet to confirm. Holds the re-wrapped vault's keys;
// they are zeroed when it is dropped.
struct PasswordChangePlan {
  std::filesystem::path path;  // the selected vault folder at preparation
  core::UnlockedVault new_vault;
  platform::Uptime created{};
  std::string unlock_id;
  ItemsDigest items_digest{};
  DeviceDigest device_digest{};  // of the session's device file at preparation

  // The confirmation text shown to the user.
  std::string description() const;
};

// SHA-256 of the device file written again in its record form (compact, its
// fields in order), so that two files that differ only in layout have the same
// digest: the text of device.json (which must read as a device file, only white
// space after it; else the format sentence) or an open vault's own record.
// The written text, which holds the device secret, is wiped.
Result<DeviceDigest> device_file_digest(std::string_view device_file_text);
Result<DeviceDigest> device_file_digest(const core::DeviceFile& file);

// items.json and device.json still have the given digests.
Result<void> check_vault_unchanged(const std::filesystem::path& folder,
                                   const ItemsDigest& items_digest,
                                   const DeviceDigest& device_digest);

// folder/device.json replaced through a temporary file and a rename, the
// folder flushed, and the file read back and compared.
Result<void> replace_device_file(const std::filesystem::path& folder,
                                 std::span<const unsigned char> bytes);

}  // namespace client
