// How the vault engine touches the file system: the checks on a vault folder
// and on each file, bounded reads, new private files, the atomic replacement
// of items.json, its change-detecting digest and the write lock. Every failure
// is a complete sentence for the user.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "vault_client/platform_file.hpp"
#include "vault_core/secret.hpp"

namespace core {
struct Disk;
struct Item;
struct Record;
}  // namespace core

namespace client {

using core::Disk;
using core::Item;
using core::Record;

// A complete sentence that says what was not done.
using Message = std::string;
template <class T>
using Result = std::expected<T, Message>;

// The largest file the engine reads, and the largest items.json it writes.
inline constexpr std::size_t max_file_bytes = 8 * 1024 * 1024;

namespace messages {
inline constexpr const char* file = "文件操作失败，请检查位置与权限；没有自动重试。";
inline constexpr const char* format = "文件格式不支持或已经损坏。";
inline constexpr const char* not_directory = "保险库目录必须为真实目录。";
inline constexpr const char* open_folder = "保险库目录权限必须为 0700。";
inline constexpr const char* not_regular = "请选择普通文件，不能使用符号链接。";
inline constexpr const char* not_private = "保险库私有文件权限必须为 0600。";
inline constexpr const char* foreign_owner = "保险库私有文件必须属于当前用户。";
inline constexpr const char* too_large = "文件超过当前 8 MiB 上限，未开始导入。";
inline constexpr const char* commit_too_large =
    "保存后超过当前 8 MiB 保险库上限；没有提交任何修改。";
inline constexpr const char* rename_failed = "密文提交失败；没有自动重试。";
inline constexpr const char* dir_flush_failed =
    "密文已替换，但目录持久化确认失败；请锁定后重新打开核对，不要重复导入。";
}  // namespace messages

// The sentence for a platform failure kind.
Message file_message(platform::FileFault fault);
inline Message file_error() {
  return messages::file;
}
inline Message format_error() {
  return messages::format;
}

// A real directory (not a symbolic link) without group or other bits.
Result<void> check_vault_folder(const std::filesystem::path& folder);

// create false: an existing private regular file, opened for reading.
// create true: a new file with mode 0600, opened for writing.
Result<platform::Fd> open_private_file(const std::filesystem::path& path, bool create);

// The file's bytes, at most 8 MiB. private_file false skips the permission
// and owner checks (a file the user picked to import).
Result<core::SecretBytes> read_file(const std::filesystem::path& path, bool private_file);

// A new private file holding exactly `bytes`, flushed to stable storage. The
// folder that holds it is not flushed.
Result<void> write_new(const std::filesystem::path& path, std::span<const unsigned char> bytes);

// Opens a directory read-only and flushes it to stable storage, so that the
// entries made in it last survive a crash. Failure gives the file sentence.
Result<void> flush_directory(const std::filesystem::path& dir);

// Flushes the folder that holds a file just created, so that its entry
// survives a power cut ("." for a bare file name).
Result<void> flush_folder_of(const std::filesystem::path& file);

// Reads and parses folder/items.json (values are not checked here).
Result<Disk> read_items(const std::filesystem::path& folder);

// The compact JSON text of the document, exactly as commit_items writes it.
Result<std::string> serialize_items(const Disk& disk);

// Atomically replaces folder/items.json: temporary file, flush, rename,
// folder flush.
Result<void> commit_items(const std::filesystem::path& folder, const Disk& disk);

// SHA-256 of the document's serialisation (not of a file's raw bytes).
using ItemsDigest = std::array<unsigned char, 32>;
Result<ItemsDigest> expected_items_digest(const Disk& disk);

// Opens folder/write.lock and takes its lock without waiting; the lock holds
// while the returned descriptor is open. A failure to open gives the file's
// sentence; a held lock gives `busy_message`.
Result<platform::Fd> take_write_lock(const std::filesystem::path& folder, bool shared,
                                     const Message& busy_message);

}  // namespace client
