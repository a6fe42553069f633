// A test seam over the heap. A test executable that links quillet_heap_watch
// gets our own operator new and delete, so a test can look at every block's
// bytes just before it goes back to the allocator (was the secret wiped?) and
// at the most heap the code under test held at once (does a reader stay
// bounded by its input?). Both watches are process-wide while they live.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillet_testing {

// Counts the blocks released through operator delete that still held the
// needle when they were freed. The needle (at most 64 bytes) is kept outside
// the heap, so the watch never finds its own copy.
class FreedMemoryScan {
 public:
  explicit FreedMemoryScan(std::string_view needle);
  ~FreedMemoryScan();
  FreedMemoryScan(const FreedMemoryScan&) = delete;
  FreedMemoryScan& operator=(const FreedMemoryScan&) = delete;

  // Freed blocks that held the needle, since construction.
  std::size_t hits() const;
};

// The peak of heap bytes held through operator new, above the level held when
// the watch was made.
class HeapPeak {
 public:
  HeapPeak();
  std::size_t bytes() const;

 private:
  std::size_t base_;
};

// While it lives, operator new refuses (std::bad_alloc) any allocation that
// would take the heap more than `bytes` above the level held when it was made:
// a reader that would hold much more than its input fails fast instead of
// taking the machine's memory.
class HeapLimit {
 public:
  explicit HeapLimit(std::size_t bytes);
  ~HeapLimit();
  HeapLimit(const HeapLimit&) = delete;
  HeapLimit& operator=(const HeapLimit&) = delete;

  // Whether an allocation was refused.
  bool reached() const;
};

}  // namespace quillet_testing
