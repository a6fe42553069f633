#include <sodium.h>

#include "vault_client/link_target_records.hpp"
#include "vault_core/device_package.hpp"

namespace browser_fill {

std::expected<DeviceFingerprint, std::string> plan_fingerprint(
    std::span<const unsigned char> device_json) {
  // The device file's device_key and the written text are zeroing buffers.
  auto file = record::read<core::DeviceFile>(device_json);
  if (!file) return std::unexpected(std::string("文件格式不支持或已经损坏。"));
  const core::SecretText text = record::write(*file);
  DeviceFingerprint digest{};
  crypto_hash_sha256(digest.data(), text.bytes().data(), text.size());
  return digest;
}

}  // namespace browser_fill
