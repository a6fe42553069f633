// Saving new device files: write, read back, flush the folders.
#include "vault_client/device_files.hpp"

#include <sys/stat.h>

#include "text.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace client {

namespace fs = std::filesystem;

namespace {

// Only the first "{}" is replaced. Text without one, like the cloud set-up sentence, comes back
// unchanged.
std::string with_folder(std::string_view text, const fs::path& folder) {
  std::string out(text);
  if (const auto at = out.find("{}"); at != std::string::npos) {
    out.replace(at, 2, text::lossy_utf8(folder.native()));
  }
  return out;
}

}  // namespace

// Writes, reads back and compares the bytes, then flushes the new folder before the chosen
// directory. A mismatch returns read_back_differs; other failures pass through unchanged.
Result<void> save_device_file(const fs::path& file, std::span<const unsigned char> bytes,
                              const fs::path& new_folder, const fs::path& chosen,
                              std::string_view read_back_differs) {
  if (auto ok = write_new(file, bytes); !ok) return std::unexpected(ok.error());
  {
    auto back = read_file(file, true);  // wipes itself when dropped
    if (!back) return std::unexpected(back.error());
    if (!back->equals(bytes)) return std::unexpected(Message(read_back_differs));
  }
  if (auto ok = flush_directory(new_folder); !ok) return ok;
  return flush_directory(chosen);
}

Result<fs::path> store_new_device_file(const fs::path& chosen, const std::string& folder_name,
                                       const NewDeviceFileTexts& texts,
                                       const core::UnlockedVault& vault) {
  struct stat st {};
  if (::lstat(chosen.c_str(), &st) != 0) return std::unexpected(file_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Message(texts.not_directory));

  const fs::path folder = chosen / fs::path(folder_name);
  // mkdir fails on an existing folder, so no device file is ever written into a folder that was
  // already there. Mode 0700 limits it to the owner.
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(file_error());

  const fs::path file = folder / "device.json";
  auto text = vault.device_file_json();  // zeroing memory
  if (!text) return std::unexpected(format_error());
  // Any failure inside the save, a read-back mismatch included, is replaced by not_confirmed
  // naming the folder. The folder is left in place for the user to check.
  if (auto ok = save_device_file(file, text->bytes(), folder, chosen, texts.read_back_differs);
      !ok) {
    return std::unexpected(with_folder(texts.not_confirmed, folder));
  }
  return file;
}

}  // namespace client
