// The open vault as an unencrypted Bitwarden document, and such a document
// taken into the open vault.
#include <sys/stat.h>
#include <unistd.h>

#include "session.hpp"
#include "vault_client/portability.hpp"

namespace client {

namespace fs = std::filesystem;

namespace {

// A new private file holding the plaintext export, flushed with its folder.
// Unlike write_new it removes the file it created when the write or a flush
// fails, so no decrypted secret stays on disk after a reported failure; a file
// that was there before is never touched (creation is exclusive).
Result<void> write_new_plaintext(const fs::path& path, std::span<const unsigned char> bytes) {
  auto fd = open_private_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  struct stat made {};
  const bool known = ::fstat(fd->get(), &made) == 0;
  if (platform::write_all(fd->get(), bytes) && platform::full_sync(fd->get()) &&
      ::close(fd->release()) == 0 && flush_folder_of(path))
    return {};
  fd->reset();
  // Remove only the file this call made, not one swapped in meanwhile.
  struct stat now {};
  if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino)
    ::unlink(path.c_str());
  return std::unexpected(file_error());
}

}  // namespace

Result<void> Engine::export_bitwarden(const fs::path& destination) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  // Every item must open; a cloud snapshot exports like a local vault.
  auto records = item_index((*session)->vault, (*session)->disk.items);
  if (!records) return std::unexpected(records.error());
  auto document = portability::to_bitwarden(*records);  // wipes itself when dropped
  if (!document) return std::unexpected(document.error());
  return write_new_plaintext(destination, document->bytes());
}

Result<std::size_t> Engine::import_bitwarden(const fs::path& source) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  std::vector<Record> records;
  {
    // A file the user picked: not held to the private-file rules.
    auto bytes = read_file(source, false);  // wipes itself when dropped
    if (!bytes) return std::unexpected(bytes.error());
    auto read = portability::from_bitwarden(bytes->span());
    if (!read) return std::unexpected(read.error());
    records = std::move(*read);
  }
  return append_records(records);
}

}  // namespace client
