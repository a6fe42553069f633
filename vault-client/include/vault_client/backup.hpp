// Backups of a local vault and their restore. A backup carries the items as
// stored (ciphertext) and a manifest that seals the digest of its body under
// a key of the vault, so only the same vault opens it. A restore is prepared
// (read, authenticated, decrypted) and then confirmed within 300 s; it appends
// the records as new items and never replaces anything.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vault_client/clock.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"

namespace client {

inline constexpr std::uint32_t backup_format = 1;
// How long a prepared restore stays valid (monotonic clock).
inline constexpr std::chrono::seconds restore_window{300};

// A restore that the user has yet to confirm. It holds the decrypted records
// (they zero themselves when dropped), so keep it only for the confirmation.
struct RestorePlan {
  std::filesystem::path path;  // the backup file as given
  std::vector<Record> records;
  platform::Uptime created{};
  std::string unlock_id;
  ItemsDigest items_digest{};
  std::array<unsigned char, 32> file_digest{};  // SHA-256 of the file's bytes
  bool authenticated = false;  // a whole-backup manifest verified (not the older form)
};

}  // namespace client
