// Atomic replacement of one file of a vault folder, shared by items.json and
// device.json.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "vault_client/local_vault_records.hpp"
#include "vault_client/vault_files.hpp"

namespace client {

// folder/name replaced through a temporary ".tmp" + 6 letters or digits file:
// write, flush, rename over the old file, flush the folder. Before the rename
// every failure leaves the old file as it was and removes the temporary file.
Result<void> replace_file(const std::filesystem::path& folder, const std::string& name,
                          std::span<const unsigned char> bytes);

// read_items that also gives SHA-256 of the file's raw bytes: when the file
// holds exactly what this engine last wrote, that equals the canonical digest
// and the document need not be written out again to compare.
struct ReadItems {
  Disk disk;
  ItemsDigest raw_digest;
};
Result<ReadItems> read_items_with_digest(const std::filesystem::path& folder);

// Whether folder/items.json still holds the document whose canonical digest
// is `expected`. The raw bytes are hashed first: the engine writes exactly its
// serialisation, so equal bytes settle it without parsing; only other bytes
// are parsed and written again to compare (a file that does not parse gives
// the format sentence).
Result<bool> items_digest_matches(const std::filesystem::path& folder, const ItemsDigest& expected);

// commit_items that also gives the digest of what it wrote (one serialisation).
Result<ItemsDigest> commit_items_digest(const std::filesystem::path& folder, const Disk& disk);

}  // namespace client
