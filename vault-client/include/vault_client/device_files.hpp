// Saving a new device file: every operation that makes one (cloud set-up,
// device addition, cloud rotation, local password change) writes it as
// "device.json" in a new folder inside a directory the user chose, reads it
// back and flushes both directories before anything else happens, so a device
// that a service or a vault knows always has its file on disk.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vault_client/vault_files.hpp"

namespace core {
class UnlockedVault;
}

namespace client {

// What one operation tells the user when its new file cannot be saved.
struct NewDeviceFileTexts {
  // The chosen location is not a real directory (a symbolic link is not).
  std::string_view not_directory;
  // The file was written but not confirmed; "{}" stands for the new folder.
  std::string_view not_confirmed;
  // The file read back differs from the bytes written.
  std::string_view read_back_differs;
};

// Writes `bytes` as the new private file `file` (which must not exist), reads
// it back, compares, and flushes the new folder and the chosen directory.
Result<void> save_device_file(const std::filesystem::path& file,
                              std::span<const unsigned char> bytes,
                              const std::filesystem::path& new_folder,
                              const std::filesystem::path& chosen,
                              std::string_view read_back_differs);

// Creates `chosen`/`folder_name` (mode 0700, never an existing entry) and
// saves the device file of `vault` in it. Returns the new file's path. A
// folder once created is left for the user, whatever happens next.
Result<std::filesystem::path> store_new_device_file(const std::filesystem::path& chosen,
                                                    const std::string& folder_name,
                                                    const NewDeviceFileTexts& texts,
                                                    const core::UnlockedVault& vault);

}  // namespace client
