/*
 * Replaces every global operator new and delete form with two routines, allocate and release,
 * which keep process-wide atomic counters shared with the three watch classes. Each block is
 * counted at its usable size, so release can subtract exactly what allocate added. allocate
 * refuses any request that would pass the limit a HeapLimit set. release scans each block for the
 * FreedMemoryScan needle before handing it back. Construct a watch before the code under test
 * runs, and read it while the watch still lives.
 */
#include "heap_watch.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quillet_testing {
namespace {

// The needle lives in static storage rather than on the heap, so the scan never meets its own
// copy.
constexpr std::size_t max_needle = 64;
char needle_bytes[max_needle];
// Zero means no scan is active. The constructor writes needle_bytes before it stores this, so
// release never reads a half-copied needle.
std::atomic<std::size_t> needle_size{0};
std::atomic<std::size_t> needle_hits{0};

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
// The all-ones size works as a sentinel meaning no limit is set; the check in allocate skips it.
constexpr std::size_t no_limit = static_cast<std::size_t>(-1);
std::atomic<std::size_t> limit{no_limit};
std::atomic<bool> limit_reached{false};

void note_allocated(void* p) {
  // Counting the usable size rather than the requested one lets release subtract the same figure
  // without having to know the original request.
  const std::size_t size = malloc_usable_size(p);
  const std::size_t now = live.fetch_add(size) + size;
  std::size_t seen = peak.load();
  // On failure compare_exchange_weak reloads seen, so the loop only raises peak and stops once
  // another thread has stored a value at least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void* allocate(std::size_t size, std::size_t alignment) {
  // Zero becomes one so that each call still yields a distinct freeable block.
  if (size == 0) size = 1;
  if (const std::size_t most = limit.load(); most != no_limit && live.load() + size > most) {
    limit_reached.store(true);
    return nullptr;
  }
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p != nullptr) note_allocated(p);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  const std::size_t size = malloc_usable_size(p);
  const std::size_t n = needle_size.load();
  // The whole usable block is searched while its bytes are still intact, just before free can
  // reuse them.
  if (n != 0 && ::memmem(p, size, needle_bytes, n) != nullptr) needle_hits.fetch_add(1);
  live.fetch_sub(size);
  std::free(p);
}

}  // namespace

FreedMemoryScan::FreedMemoryScan(std::string_view needle) {
  const std::size_t n = std::min(needle.size(), max_needle);
  std::memcpy(needle_bytes, needle.data(), n);
  needle_hits.store(0);
  // Hits are reset before the size is published, so a scan in progress cannot count toward the new
  // needle.
  needle_size.store(n);
}

FreedMemoryScan::~FreedMemoryScan() {
  // The needle is disabled first and wiped afterwards, so no release compares against partly
  // cleared bytes.
  needle_size.store(0);
  std::memset(needle_bytes, 0, max_needle);
}

std::size_t FreedMemoryScan::hits() const {
  return needle_hits.load();
}

// The peak is reset to the current level. For example, with 1000 bytes live at construction and a
// later high of 1500, bytes() returns 500.
HeapPeak::HeapPeak() : base_(live.load()) {
  peak.store(base_);
}

std::size_t HeapPeak::bytes() const {
  return peak.load() - base_;
}

HeapLimit::HeapLimit(std::size_t bytes) {
  limit_reached.store(false);
  // The limit is absolute. With 1000 bytes live and bytes 4096 it is 5096, so a request of 5000 is
  // refused while 1000 bytes are held.
  limit.store(live.load() + bytes);
}

HeapLimit::~HeapLimit() {
  // Lifts the limit, but limit_reached keeps its value until the next HeapLimit is constructed.
  limit.store(no_limit);
}

bool HeapLimit::reached() const {
  return limit_reached.load();
}

}  // namespace quillet_testing

// The replaced global allocation functions (every form routes to the two
// above, so sizes and scans stay consistent).
void* operator new(std::size_t size) {
  // A refused or failed allocation becomes std::bad_alloc here. The array form forwards to this
  // one, so both forms throw the same way.
  if (void* p = quillet_testing::allocate(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The nothrow forms pass nullptr straight back instead of throwing.
  return quillet_testing::allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return quillet_testing::allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = quillet_testing::allocate(size, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return ::operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return quillet_testing::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return quillet_testing::allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
  // Every delete form ignores its size and alignment arguments, because release takes the size
  // from malloc_usable_size.
  quillet_testing::release(p);
}
void operator delete[](void* p) noexcept {
  quillet_testing::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  quillet_testing::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  quillet_testing::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  quillet_testing::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  quillet_testing::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  quillet_testing::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  quillet_testing::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  quillet_testing::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  quillet_testing::release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  quillet_testing::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  quillet_testing::release(p);
}
