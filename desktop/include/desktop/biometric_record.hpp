// biometric-unlock.json: the one file biometric unlock keeps. It binds one
// account (e-mail, service origin) to one biometric key and holds the
// account's unlock secrets sealed under the secret only a match releases.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vault_client/desktop_files.hpp"
#include "vault_core/account.hpp"
#include "vault_core/secret.hpp"

namespace biometric {

inline constexpr std::string_view record_file_name = "biometric-unlock.json";
inline constexpr std::string_view record_temporary_name = "biometric-unlock.json.tmp";
inline constexpr std::size_t record_max_bytes = 64 * 1024;

inline constexpr std::string_view record_read_failed_text =
    "生物识别记录读取失败，请检查应用数据目录权限。";
inline constexpr std::string_view record_damaged_text =
    "生物识别记录已损坏，请用主密码解锁后重新开启。";
inline constexpr std::string_view record_save_failed_text =
    "生物识别记录保存失败，请检查应用数据目录权限。";
inline constexpr std::string_view record_delete_failed_text =
    "生物识别记录删除失败，请检查应用数据目录权限。";

// A sealing failure keeps the core's code.
std::expected<BiometricRecord, std::string> build_biometric_record(
    std::string_view email, std::string_view origin, std::span<const unsigned char> key_blob,
    std::span<const unsigned char> sealed, std::span<const unsigned char> secret,
    const account::UnlockSecrets& secrets);

std::expected<account::UnlockSecrets, std::string> open_biometric_bundle(
    const BiometricRecord& record, std::span<const unsigned char> secret);

std::expected<core::SecretBytes, std::string> decode_key_blob(const BiometricRecord& record);
std::expected<core::SecretBytes, std::string> decode_sealed_secret(const BiometricRecord& record);

// None when there is no record.
std::expected<std::optional<BiometricRecord>, std::string> load_biometric_record(
    const std::filesystem::path& data_dir);
std::expected<void, std::string> save_biometric_record(const std::filesystem::path& data_dir,
                                                       const BiometricRecord& record);
std::expected<void, std::string> delete_biometric_record(const std::filesystem::path& data_dir);

}  // namespace biometric
