// The program's own small setting files in its data directory: replaced whole
// through a new private temporary file, a flush and a rename, then a flush of
// the directory.
#pragma once

#include <filesystem>
#include <span>

namespace desktop {

enum class ReplaceOutcome {
  written,
  failed,        // nothing changed (the temporary file is removed)
  flush_failed,  // the new file is in place, the directory flush failed
};

ReplaceOutcome replace_private_file(const std::filesystem::path& dir, std::string_view name,
                                    std::span<const unsigned char> bytes);

// The same for a file the user chose: the folder and name of `path` (a
// bare name is in the working folder); a path without a file name, or with a
// NUL byte, fails.
ReplaceOutcome replace_private_file_at(const std::filesystem::path& path,
                                       std::span<const unsigned char> bytes);

// The same through a temporary file of a fixed name in dir: created with mode
// 0600, or truncated (and made 0600) when one was left over.
ReplaceOutcome replace_private_file_through(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view temporary_name,
                                            std::span<const unsigned char> bytes);

// Creates the data directory itself (mode 0700, not its parents) when it is
// missing; false when it cannot.
bool ensure_private_directory(const std::filesystem::path& dir);
// The same for a directory and every missing folder above it (each 0700).
bool ensure_private_directories(const std::filesystem::path& dir);

}  // namespace desktop
