/*
 * Keeps the last opened local vault folder as a small versioned record in the data directory, used
 * only when the directory and file are owner-only and not links. recent_vault_directory reads it
 * at start, save_recent_vault writes it through a private-file replace, and delete_recent_vault
 * removes it. restore_recent_vault and remember_recent_vault wrap these for the Native state and
 * turn failures into user texts.
 */
#include "desktop/recent_vault.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/lock_sweep.hpp"
#include "private_files.hpp"
#include "vault_client/desktop_files.hpp"

namespace desktop {

namespace {

std::unexpected<std::string> unreadable() {
  return std::unexpected(std::string(recent_unreadable_text));
}

// No group or other permission bits, and owned by the effective user.
bool private_owner_mode(const struct stat& st) {
  return (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

std::expected<bool, std::string> check_recent_directory(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a link, so a symlinked directory fails S_ISDIR below; only a missing
  // directory gives false.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return unreadable();
  }
  if (!S_ISDIR(st.st_mode) || !private_owner_mode(st)) return unreadable();
  return true;
}

// Only an absolute path with no ".." component passes: "/a/b" passes, while "a/b" and "/a/../b"
// fail.
bool is_absolute_without_parent(const std::filesystem::path& path) {
  if (path.native().empty() || path.native()[0] != '/') return false;
  for (const auto& component : path) {
    if (component == "..") return false;
  }
  return true;
}

std::expected<std::optional<platform::Fd>, std::string> load_recent_vault(
    const std::filesystem::path& dir) {
  auto path = dir / std::string(recent_file_name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<platform::Fd>();
    return unreadable();
  }
  if (!S_ISREG(st.st_mode) || !private_owner_mode(st)) return unreadable();
  // Checked again on the open descriptor: no link followed, no blocking.
  auto fd = platform::open_existing(path, true);
  if (!fd) return unreadable();
  return std::optional<platform::Fd>(std::move(*fd));
}

std::expected<std::optional<std::filesystem::path>, std::string> recent_vault_directory(
    const std::filesystem::path& dir) {
  auto exists = check_recent_directory(dir);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<std::filesystem::path>();
  auto fd = load_recent_vault(dir);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return std::optional<std::filesystem::path>();
  // The read is capped at recent_max_bytes, and only a version 1 record whose folder is absolute
  // and free of ".." is returned.
  auto bytes = platform::read_bounded((*fd)->get(), recent_max_bytes);
  if (!bytes) return unreadable();
  auto preference = record::read<client::Preference>(bytes->span());
  if (!preference || preference->version != 1) return unreadable();
  std::filesystem::path folder(preference->directory);
  if (!is_absolute_without_parent(folder)) return unreadable();
  return std::optional<std::filesystem::path>(std::move(folder));
}

RecentOutcome save_recent_vault(const std::filesystem::path& dir,
                                const std::filesystem::path& folder) {
  // The folder and the encoded size are checked before anything on disk is touched.
  if (!is_absolute_without_parent(folder)) return unreadable();
  core::SecretText json = record::write(client::Preference{1, folder.string()});
  if (json.size() > recent_max_bytes) return unreadable();
  auto exists = check_recent_directory(dir);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists && ::mkdir(dir.c_str(), 0700) != 0) return unreadable();
  // An existing file that fails its checks is never replaced.
  auto current = load_recent_vault(dir);
  if (!current) return std::unexpected(current.error());
  // The descriptor of the checked file is closed before the replace; only the check was wanted.
  current->reset();
  switch (replace_private_file(dir, recent_file_name, json.bytes())) {
    case ReplaceOutcome::written:
      return {};
    case ReplaceOutcome::flush_failed:
      return std::unexpected(std::string(recent_flush_text));
    case ReplaceOutcome::failed:
      break;
  }
  return unreadable();
}

RecentOutcome delete_recent_vault(const std::filesystem::path& dir) {
  auto exists = check_recent_directory(dir);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto current = load_recent_vault(dir);
  if (!current) return std::unexpected(current.error());
  if (!*current) return {};
  current->reset();
  // Once the file is unlinked, a failed directory flush still reports the flush text, since the
  // file is already gone.
  if (::unlink((dir / std::string(recent_file_name)).c_str()) != 0) return unreadable();
  auto directory = platform::open_directory(dir);
  if (!directory || !platform::sync_dir(std::move(*directory))) {
    return std::unexpected(std::string(recent_flush_text));
  }
  return {};
}

void restore_recent_vault(Native& native) {
  // The selection is dropped first, so any failure below leaves no vault selected; when no file is
  // remembered, no warning is set.
  lock_everything(native);
  if (native.engine) native.engine->forget_selection();

  std::optional<std::string> warning;
  if (!native.data_dir) {
    warning = std::string(recent_no_directory_text);
  } else if (auto folder = recent_vault_directory(*native.data_dir); !folder) {
    warning = folder.error();
  } else if (*folder) {
    // The engine's own message is dropped: the user only needs to reselect.
    if (!native.engine || !native.engine->select(**folder)) {
      warning = std::string(recent_vault_gone_text);
    }
  }
  // Each call replaces the previous warning, clearing it on success.
  native.startup_warning = std::move(warning);
}

std::optional<std::string> remember_recent_vault(Native& native) {
  std::optional<std::filesystem::path> folder;
  if (native.engine) folder = native.engine->selected_folder();
  // A failed save's own text is replaced by one generic message, and a missing engine, folder or
  // data directory gives the same message.
  if (!folder || !native.data_dir || !save_recent_vault(*native.data_dir, *folder)) {
    return std::string(recent_not_remembered_text);
  }
  return std::nullopt;
}

}  // namespace desktop
