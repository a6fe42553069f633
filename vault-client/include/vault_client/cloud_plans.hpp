// The two-step plans of a cloud device vault: adding a device, rotating this
// device's master password and revoking another device. The engine prepares
// a plan, the caller shows it to the user (a native dialog lies between the
// two steps) and hands it back, consumed, to confirm. A plan records the
// unlock it was made in and its monotonic creation time, and is refused once
// the vault was unlocked again or the plan is too old.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "vault_client/clock.hpp"
#include "vault_client/cloud_records.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/page_results_local.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace client {

using FileDigest = std::array<unsigned char, 32>;

// A new device of the open cloud vault, built in memory and not yet saved or
// registered. Holds the new device's keys; they are zeroed when it is dropped.
struct DeviceAdditionPlan {
  std::filesystem::path path;  // the selected device file at preparation
  std::string name;            // trimmed
  core::UnlockedVault new_vault;
  platform::Uptime created{};
  std::string unlock_id;
  FileDigest file_digest{};  // of the device file's bytes at preparation
};

// This device with a new master password (same device, wrap revision + 1).
struct CloudRotationPlan {
  std::filesystem::path path;
  cloud::RegisteredDevice registered;  // this device as the service listed it
  core::UnlockedVault new_vault;
  platform::Uptime created{};
  std::string unlock_id;
  FileDigest file_digest{};

  // The confirmation text shown to the user.
  std::string description() const;
};

// Another device of the vault, as listed when the revocation was prepared.
struct RevocationPlan {
  cloud::RegisteredDevice device;
  platform::Uptime created{};
  std::string unlock_id;
};

}  // namespace client
