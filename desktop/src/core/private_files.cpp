/*
 * Writes the program's private files by passing each replace to platform::replace_private_file and
 * mapping its result to ReplaceOutcome, and creates owner-only directories with mkdir mode 0700.
 * The path variant splits a user-chosen path into folder and name before doing the same replace.
 */
#include "private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "vault_client/platform_file.hpp"

namespace desktop {

namespace {

// Only a failure at the directory_flush step means the new file is already in place; any other
// failed step maps to failed.
ReplaceOutcome outcome(const std::expected<void, platform::ReplaceStep>& replaced) {
  if (replaced) return ReplaceOutcome::written;
  return replaced.error() == platform::ReplaceStep::directory_flush ? ReplaceOutcome::flush_failed
                                                                    : ReplaceOutcome::failed;
}

}  // namespace

bool ensure_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // EEXIST counts as success, so calling again on an existing entry passes.
  return errno == EEXIST;
}

bool ensure_private_directories(const std::filesystem::path& dir) {
  struct stat found {};
  // The climb stops at the first entry that exists, which passes only if it is a directory.
  if (::stat(dir.c_str(), &found) == 0) return S_ISDIR(found.st_mode);
  const auto parent = dir.parent_path();
  // The answer comes from the mkdir of dir itself; comparing with dir stops the climb at /, whose
  // parent is /.
  if (!parent.empty() && parent != dir) ensure_private_directories(parent);
  return ensure_private_directory(dir);
}

ReplaceOutcome replace_private_file(const std::filesystem::path& dir, std::string_view name,
                                    std::span<const unsigned char> bytes) {
  return outcome(platform::replace_private_file(dir, name, bytes));
}

ReplaceOutcome replace_private_file_at(const std::filesystem::path& path,
                                       std::span<const unsigned char> bytes) {
  if (path.native().find('\0') != std::string::npos || !path.has_filename()) {
    return ReplaceOutcome::failed;
  }
  // A bare name such as "a.json" has no parent path and is written in ".".
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return replace_private_file(dir, path.filename().native(), bytes);
}

ReplaceOutcome replace_private_file_through(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view temporary_name,
                                            std::span<const unsigned char> bytes) {
  return outcome(platform::replace_private_file(dir, name, bytes, temporary_name));
}

}  // namespace desktop
