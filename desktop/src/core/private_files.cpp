#include "private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vault_client/platform_file.hpp"
#include "vault_core/secret.hpp"

namespace desktop {

bool ensure_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST;
}

ReplaceOutcome replace_private_file(const std::filesystem::path& dir, std::string_view name,
                                    std::span<const unsigned char> bytes) {
  auto replaced = platform::replace_private_file(dir, name, bytes);
  if (replaced) return ReplaceOutcome::written;
  return replaced.error() == platform::ReplaceStep::directory_flush ? ReplaceOutcome::flush_failed
                                                                    : ReplaceOutcome::failed;
}

}  // namespace desktop
