// A test seam over the calls that make a write durable. A test executable that
// links quillet_sync_recorder gets our own fsync and rename in front of the C
// library's, so a test can see in which order files and folders were flushed
// and renamed, and can make one flush fail.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillet_testing {

struct SyncCall {
  enum class Kind { fsync, rename } kind;
  std::filesystem::path path;  // what the descriptor named; the new name for rename
  std::filesystem::path from;  // rename only: the old name
  bool operator==(const SyncCall&) const = default;
};

// Records every fsync and rename while it lives (one recorder at a time).
class SyncRecorder {
 public:
  SyncRecorder();
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  std::vector<SyncCall> calls() const;
  // The flushed paths alone, in order.
  std::vector<std::filesystem::path> flushed() const;

  // The next fsync of this path runs `before` (when given) and then fails
  // with EIO without flushing.
  void fail_fsync_of(const std::filesystem::path& path, std::function<void()> before = {});

  // Every rename onto this path fails with EIO without renaming, as a full or
  // read-only disk would.
  void fail_rename_to(const std::filesystem::path& path);
};

}  // namespace quillet_testing
