#include "private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vault_client/platform_file.hpp"
#include "vault_core/secret.hpp"

namespace desktop {

namespace {

std::string temporary_name() {
  static constexpr char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6];
  core::random_bytes(random);
  std::string name = ".tmp";
  for (unsigned char r : random) name.push_back(alphabet[r % (sizeof(alphabet) - 1)]);
  return name;
}

// Writes and flushes the open temporary file, renames it over the file and
// flushes the directory; the temporary file is removed when that fails.
ReplaceOutcome finish_replace(const std::filesystem::path& dir, std::string_view name,
                              const std::filesystem::path& temporary, platform::Fd fd,
                              std::span<const unsigned char> bytes) {
  bool ok =
      platform::write_all(fd.get(), bytes).has_value() && platform::full_sync(fd.get()).has_value();
  fd.reset();
  if (!ok || ::rename(temporary.c_str(), (dir / std::string(name)).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return ReplaceOutcome::failed;
  }
  auto directory = platform::open_directory(dir);
  if (!directory || !platform::sync_dir(std::move(*directory))) return ReplaceOutcome::flush_failed;
  return ReplaceOutcome::written;
}

}  // namespace

bool ensure_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST;
}

ReplaceOutcome replace_private_file(const std::filesystem::path& dir, std::string_view name,
                                    std::span<const unsigned char> bytes) {
  std::filesystem::path temporary;
  platform::Fd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    temporary = dir / temporary_name();
    auto created = platform::create_private(temporary);
    if (created) fd = std::move(*created);
  }
  if (!fd.valid()) return ReplaceOutcome::failed;
  return finish_replace(dir, name, temporary, std::move(fd), bytes);
}

ReplaceOutcome replace_private_file_through(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view temporary_name,
                                            std::span<const unsigned char> bytes) {
  const auto temporary = dir / std::string(temporary_name);
  platform::Fd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return ReplaceOutcome::failed;
  // A leftover file keeps its own mode through the truncation.
  if (::fchmod(fd.get(), 0600) != 0) {
    fd.reset();
    ::unlink(temporary.c_str());
    return ReplaceOutcome::failed;
  }
  return finish_replace(dir, name, temporary, std::move(fd), bytes);
}

}  // namespace desktop
