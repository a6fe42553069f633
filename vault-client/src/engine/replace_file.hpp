// Atomic replacement of one file of a vault folder, shared by items.json and
// (later) device.json.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "vault_client/vault_files.hpp"

namespace client {

// folder/name replaced through a temporary ".tmp" + 6 letters or digits file:
// write, flush, rename over the old file, flush the folder. Before the rename
// every failure leaves the old file as it was and removes the temporary file.
Result<void> replace_file(const std::filesystem::path& folder, const std::string& name,
                          std::span<const unsigned char> bytes);

// commit_items that also gives the digest of what it wrote (one serialisation).
Result<ItemsDigest> commit_items_digest(const std::filesystem::path& folder, const Disk& disk);

}  // namespace client
