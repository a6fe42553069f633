// The engine's private state, shared by the source files of its concerns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "vault_client/clock.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_client/vault_files.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace client {

struct UnlockedSession {
  core::UnlockedVault vault;
  Disk disk;  // items.json as read at unlock and as last committed
  platform::WallTime last_use;
  std::string unlock_id;     // a fresh random UUID per create and unlock
  ItemsDigest items_digest;  // digest of `disk`, for change detection
};

struct CloudSelection {
  std::filesystem::path device_file;  // as the caller gave it
  cloud::CloudClient client;          // built for this selection
};

// The one items.json format this engine reads and writes (backups carry it too).
inline constexpr std::uint32_t disk_format = 2;

namespace messages {
inline constexpr const char* device_text_invalid = "设备包格式无效。";
inline constexpr const char* locked = "保险库已锁定，请重新解锁。";
inline constexpr const char* invalid_record = "条目类型、名称或字段长度不符合要求。";
}  // namespace messages

}  // namespace client
