// Steps shared by the cloud device operations of the engine.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "session.hpp"
#include "text.hpp"
#include "vault_client/clock.hpp"
#include "vault_client/cloud_plans.hpp"
#include "vault_client/vault_files.hpp"

namespace client::cloud_steps {

inline constexpr std::size_t min_password_bytes = 12;
inline constexpr std::size_t max_password_bytes = 1024;
inline constexpr std::size_t max_name_bytes = 100;
inline constexpr std::size_t max_name_chars = 50;

// Sentences of both ways to make a new device: the first one at set-up and a
// further one added from an open device.
inline constexpr const char* name_rule =
    "设备名称需为 1 至 50 字符、最多 100 字节，不能包含控制字符。";
inline constexpr const char* device_failed = "新设备生成失败，未提交登记。";
inline constexpr const char* new_file_differs = "设备文件保存核对失败。";

using text::trim_white_space;
// U+0000–U+001F or U+007F–U+009F anywhere, or ill-formed UTF-8.
bool has_control_or_ill_formed(std::string_view utf8);
// A device name after trimming: 1 to 100 bytes, at most 50 code points, no
// control character. (The service's device list refuses any other name.)
bool device_name_ok(std::string_view trimmed);

FileDigest sha256(std::span<const unsigned char> bytes);
// SHA-256 of the file's bytes, read with the private-file rules.
Result<FileDigest> file_digest(const std::filesystem::path& path);
// Equal bytes, or the same sequence of components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True once `limit` or more has passed since `created` on the monotonic
// clock; a reading earlier than `created` counts as no time passed.
bool plan_expired(platform::Uptime created, platform::Uptime now, std::chrono::seconds limit);

// What a device plan's confirmation says when the plan no longer holds.
struct PlanTexts {
  const char* expired;  // another unlock, or the plan is `life` old
  const char* closed;   // no cloud device selected any more
  const char* changed;  // another device file selected, or its bytes changed
};

// The checks before a device addition or rotation is carried out: the same
// unlock within the plan's life, the same device file selected, and that
// file's bytes unchanged since the plan was made.
template <class Plan>
Result<void> check_device_plan(const Plan& plan, const UnlockedSession& session,
                               const CloudSelection* cloud, platform::Uptime now,
                               std::chrono::seconds life, const PlanTexts& texts) {
  if (session.unlock_id != plan.unlock_id || plan_expired(plan.created, now, life))
    return std::unexpected(texts.expired);
  if (cloud == nullptr) return std::unexpected(texts.closed);
  if (!same_path(cloud->device_file, plan.path)) return std::unexpected(texts.changed);
  auto digest = file_digest(cloud->device_file);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != plan.file_digest) return std::unexpected(texts.changed);
  return {};
}

// Reads a device file's text and writes it again in its record form
// (fields in order, compact); empty on a parse or write error.
std::optional<core::SecretText> normalised_device_file(std::string_view text);

}  // namespace client::cloud_steps
