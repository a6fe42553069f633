/*
 * Wraps platform file calls in Result-returning helpers that turn each platform fault into a user
 * message, and builds the vault's reading and writing of items.json on them. A read checks the
 * vault folder, reads items.json up to max_file_bytes and parses it as a Disk. A commit serializes
 * the Disk, checks its size and hands the bytes to replace_file. replace_file only replaces a file
 * that already opens as a private file. Digests are SHA-256 over exact bytes, so a digest taken at
 * commit can be compared with the file found later. take_write_lock locks a write.lock file that
 * must already exist in the folder.
 */
#include "vault_client/vault_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "cloud_common.hpp"
#include "replace_file.hpp"
#include "vault_client/local_vault_records.hpp"

namespace client {

namespace fs = std::filesystem;
using platform::FileFault;

// Faults with their own message map one to one; io and busy share the generic file message.
Message file_message(FileFault fault) {
  switch (fault) {
    case FileFault::not_directory:
      return messages::not_directory;
    case FileFault::open_folder:
      return messages::open_folder;
    case FileFault::not_regular:
      return messages::not_regular;
    case FileFault::not_private:
      return messages::not_private;
    case FileFault::foreign_owner:
      return messages::foreign_owner;
    case FileFault::too_large:
      return messages::too_large;
    case FileFault::io:
    case FileFault::busy:
      break;
  }
  // Reached for io and busy, and for any value outside the listed cases.
  return messages::file;
}

Result<void> check_vault_folder(const fs::path& folder) {
  if (auto ok = platform::check_private_directory(folder); !ok)
    return std::unexpected(file_message(ok.error()));
  return {};
}

// Without create, the file is opened with the private flag set, the same flag read_file passes for
// private files.
Result<platform::Fd> open_private_file(const fs::path& path, bool create) {
  auto fd = create ? platform::create_private(path) : platform::open_existing(path, true);
  if (!fd) return std::unexpected(file_message(fd.error()));
  return std::move(*fd);
}

Result<core::SecretBytes> read_file(const fs::path& path, bool private_file) {
  auto fd = platform::open_existing(path, private_file);
  if (!fd) return std::unexpected(file_message(fd.error()));
  auto bytes = platform::read_bounded(fd->get(), max_file_bytes);
  if (!bytes) return std::unexpected(file_message(bytes.error()));
  return std::move(*bytes);
}

Result<void> write_new(const fs::path& path, std::span<const unsigned char> bytes) {
  auto fd = open_private_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  // A failure leaves the partial file in place: a retry then fails until the
  // user removes it, which never overwrites anything.
  if (!platform::write_all(fd->get(), bytes) || !platform::full_sync(fd->get()))
    return std::unexpected(file_error());
  // release hands the descriptor to close so the Fd does not close it a second time, and a failing
  // close is reported rather than ignored.
  if (::close(fd->release()) != 0) return std::unexpected(file_error());
  return {};
}

Result<void> flush_directory(const fs::path& dir) {
  auto fd = platform::open_directory(dir);
  if (!fd || !platform::sync_dir(std::move(*fd))) return std::unexpected(file_error());
  return {};
}

Result<void> flush_folder_of(const fs::path& file) {
  // A bare name has no parent path, so "items.json" flushes "." while "vault/items.json" flushes
  // "vault".
  return flush_directory(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

Result<platform::Fd> take_write_lock(const fs::path& folder, bool shared,
                                     const Message& busy_message) {
  // create is false, so the lock file is never made here and must already exist and open as a
  // private file.
  auto fd = open_private_file(folder / "write.lock", false);
  if (!fd) return std::unexpected(fd.error());
  // Contention returns the caller's own busy message rather than a file error.
  if (!platform::try_lock(fd->get(), shared)) return std::unexpected(busy_message);
  return std::move(*fd);
}

Result<void> replace_file(const fs::path& folder, const std::string& name,
                          std::span<const unsigned char> bytes) {
  if (auto ok = check_vault_folder(folder); !ok) return ok;
  // The size is checked before anything on disk is touched.
  if (bytes.size() > max_file_bytes) return std::unexpected(messages::commit_too_large);
  // The file being replaced must exist and be a private regular file.
  if (auto existing = open_private_file(folder / name, false); !existing)
    return std::unexpected(existing.error());

  // Only the rename and directory-flush steps get their own messages; create and write failures
  // become the generic file error.
  auto replaced = platform::replace_private_file(folder, name, bytes);
  if (!replaced) {
    switch (replaced.error()) {
      case platform::ReplaceStep::rename:
        return std::unexpected(messages::rename_failed);
      case platform::ReplaceStep::directory_flush:
        return std::unexpected(messages::dir_flush_failed);
      case platform::ReplaceStep::create:
      case platform::ReplaceStep::write:
        break;
    }
    return std::unexpected(file_error());
  }
  return {};
}

namespace {
ItemsDigest sha256(std::string_view text) {
  return cloud_steps::sha256({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}
}  // namespace

Result<ReadItems> read_items_with_digest(const fs::path& folder) {
  if (auto ok = check_vault_folder(folder); !ok) return std::unexpected(ok.error());
  auto bytes = read_file(folder / "items.json", true);
  if (!bytes) return std::unexpected(bytes.error());
  auto disk = record::read<Disk>(bytes->span());
  if (!disk) return std::unexpected(format_error());
  // The digest covers the bytes as read, not a re-serialization, so it describes the file exactly
  // as it is on disk.
  return ReadItems{std::move(*disk), cloud_steps::sha256(bytes->span())};
}

Result<bool> items_digest_matches(const fs::path& folder, const ItemsDigest& expected) {
  if (auto ok = check_vault_folder(folder); !ok) return std::unexpected(ok.error());
  auto bytes = read_file(folder / "items.json", true);
  if (!bytes) return std::unexpected(bytes.error());
  // Identical bytes match at once. Otherwise the file is parsed and serialized again, so a file
  // whose bytes differ from this writer's output but whose records serialize to the digest taken
  // by commit_items_digest still counts as matching.
  if (cloud_steps::sha256(bytes->span()) == expected) return true;
  auto disk = record::read<Disk>(bytes->span());
  if (!disk) return std::unexpected(format_error());
  auto digest = expected_items_digest(*disk);
  if (!digest) return std::unexpected(digest.error());
  return *digest == expected;
}

Result<Disk> read_items(const fs::path& folder) {
  auto read = read_items_with_digest(folder);
  if (!read) return std::unexpected(read.error());
  return std::move(read->disk);
}

// Any exception from record::write becomes a format error instead of leaving this function.
Result<std::string> serialize_items(const Disk& disk) {
  try {
    // Ciphertext only: a plain string is fine here.
    const core::SecretText text = record::write(disk);
    return std::string(text.view());
  } catch (const std::exception&) {
    return std::unexpected(format_error());
  }
}

Result<ItemsDigest> expected_items_digest(const Disk& disk) {
  auto text = serialize_items(disk);
  if (!text) return std::unexpected(text.error());
  return sha256(*text);
}

Result<ItemsDigest> commit_items_digest(const fs::path& folder, const Disk& disk) {
  if (auto ok = check_vault_folder(folder); !ok) return std::unexpected(ok.error());
  auto text = serialize_items(disk);
  if (!text) return std::unexpected(text.error());
  // The same limit replace_file enforces, checked here before the folder is examined a second
  // time.
  if (text->size() > max_file_bytes) return std::unexpected(messages::commit_too_large);
  auto ok = replace_file(folder, "items.json",
                         {reinterpret_cast<const unsigned char*>(text->data()), text->size()});
  if (!ok) return std::unexpected(ok.error());
  // This is the hash of exactly the bytes written, so read_items_with_digest gives the same digest
  // while the file is unchanged.
  return sha256(*text);
}

Result<void> commit_items(const fs::path& folder, const Disk& disk) {
  auto digest = commit_items_digest(folder, disk);
  if (!digest) return std::unexpected(digest.error());
  return {};
}

}  // namespace client
