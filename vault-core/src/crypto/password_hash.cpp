#include "vault_core/password_hash.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "sodium_ready.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace core {

namespace {

constexpr unsigned long long kPasses = 3;
static_assert(crypto_pwhash_SALTBYTES == 16);

std::atomic<detail::WorkMemoryInspector> g_inspector{nullptr};

}  // namespace

namespace detail {
void set_work_memory_inspector(WorkMemoryInspector inspector) noexcept {
  g_inspector.store(inspector);
}
}  // namespace detail

}  // namespace core

#if defined(__linux__) && defined(__LP64__)
// libsodium maps Argon2id's working memory itself, with MAP_POPULATE and in
// 4 KiB pages, and unmaps it without wiping it; it offers no way to hand it
// memory. So while this thread runs a derivation, the process's mmap and
// munmap (which libsodium calls through the dynamic linker, and which these
// definitions take the place of) serve that one mapping differently: 2 MiB
// aligned and advised for huge pages on the way in, wiped on the way out.
// Every other call, and every call on another thread or outside a
// derivation, goes straight to the kernel unchanged. Only on 64-bit Linux,
// where the raw system calls take mmap's own arguments; elsewhere libsodium
// keeps its own mapping.
namespace {

constexpr std::size_t kHugePageBytes = 2ull * 1024 * 1024;

struct WorkMemory {
  bool armed = false;               // a derivation runs on this thread
  unsigned char* region = nullptr;  // its working memory, once mapped
};
constinit thread_local WorkMemory t_work;

// The open runs on this thread and the wiped region one of them keeps for
// the next derivation.
struct KeptMemory {
  int runs = 0;
  unsigned char* region = nullptr;
};
constinit thread_local KeptMemory t_kept;

void* kernel_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}

int kernel_munmap(void* addr, std::size_t length) {
  return static_cast<int>(::syscall(SYS_munmap, addr, length));
}

// The working memory: an anonymous mapping of exactly `length` bytes that
// starts on a huge-page boundary, so the kernel can back all of it with huge
// pages. MAP_FAILED when the memory cannot be had.
void* map_work_memory(std::size_t length, int prot, int flags) {
  const std::size_t padded = length + kHugePageBytes;
  auto* base =
      static_cast<unsigned char*>(kernel_mmap(nullptr, padded, prot, flags & ~MAP_POPULATE, -1, 0));
  if (base == MAP_FAILED) return MAP_FAILED;
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  auto* start = reinterpret_cast<unsigned char*>((address + kHugePageBytes - 1) &
                                                 ~(std::uintptr_t{kHugePageBytes} - 1));
  if (start != base) kernel_munmap(base, static_cast<std::size_t>(start - base));
  unsigned char* const end = start + length;
  if (end != base + padded) kernel_munmap(end, static_cast<std::size_t>(base + padded - end));
  // Both advices may fail (no huge pages in this kernel, or no prefaulting
  // advice before Linux 5.14); the memory is then only slower to fill.
  ::syscall(SYS_madvise, start, length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  if ((flags & MAP_POPULATE) != 0) ::syscall(SYS_madvise, start, length, MADV_POPULATE_WRITE);
#endif
  return start;
}

}  // namespace

extern "C" void* mmap(void* addr, std::size_t length, int prot, int flags, int fd,
                      off_t offset) noexcept {
  WorkMemory& work = t_work;
  if (work.armed && work.region == nullptr && addr == nullptr && fd == -1 &&
      (flags & MAP_ANONYMOUS) != 0 && length == core::kPasswordHashMemoryBytes) {
    // Already populated and wiped: what a fresh mapping would hand out.
    if (t_kept.region != nullptr) {
      work.region = std::exchange(t_kept.region, nullptr);
      return work.region;
    }
    void* region = map_work_memory(length, prot, flags);
    if (region != MAP_FAILED) work.region = static_cast<unsigned char*>(region);
    return region;
  }
  return kernel_mmap(addr, length, prot, flags, fd, offset);
}

extern "C" int munmap(void* addr, std::size_t length) noexcept {
  WorkMemory& work = t_work;
  if (work.region != nullptr && addr == work.region) {
    sodium_memzero(work.region, core::kPasswordHashMemoryBytes);
    if (auto inspect = core::g_inspector.load())
      inspect({work.region, core::kPasswordHashMemoryBytes});
    unsigned char* const region = std::exchange(work.region, nullptr);
    if (t_kept.runs > 0 && t_kept.region == nullptr) {
      t_kept.region = region;
      return 0;
    }
  }
  return kernel_munmap(addr, length);
}

namespace core {
DerivationRun::DerivationRun() noexcept {
  ++t_kept.runs;
}

DerivationRun::~DerivationRun() {
  if (--t_kept.runs == 0 && t_kept.region != nullptr)
    kernel_munmap(std::exchange(t_kept.region, nullptr), kPasswordHashMemoryBytes);
}
}  // namespace core

namespace {
// Marks this thread's derivation for the two functions above.
class WorkMemoryScope {
 public:
  WorkMemoryScope() noexcept { t_work = WorkMemory{.armed = true, .region = nullptr}; }
  ~WorkMemoryScope() { t_work = WorkMemory{}; }
  WorkMemoryScope(const WorkMemoryScope&) = delete;
  WorkMemoryScope& operator=(const WorkMemoryScope&) = delete;
};
}  // namespace
#else
namespace {
struct WorkMemoryScope {};
}  // namespace

namespace core {
DerivationRun::DerivationRun() noexcept = default;
DerivationRun::~DerivationRun() = default;
}  // namespace core
#endif

namespace core {

Result<SecretBytes> derive_password_key(std::string_view label,
                                        std::span<const unsigned char> password,
                                        std::span<const unsigned char> key_material,
                                        std::span<const unsigned char> salt) {
  detail::sodium_ready();
  if (salt.size() != crypto_pwhash_SALTBYTES) return fail(Error::kdf_error);

  // label, 0x00, password length (32-bit big-endian), password, key material
  SecretBytes input;
  input.reserve(label.size() + 1 + 4 + password.size() + key_material.size());
  input.append(label);
  input.push_back(0);
  const auto length = static_cast<std::uint32_t>(password.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    input.push_back(static_cast<unsigned char>(length >> shift));
  input.append(password);
  input.append(key_material);

  SecretBytes key(32);
  int status = 0;
  {
    const WorkMemoryScope scope;
    status = crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(input.data()),
                           input.size(), salt.data(), kPasses, kPasswordHashMemoryBytes,
                           crypto_pwhash_ALG_ARGON2ID13);
  }
  if (status != 0) return fail(Error::kdf_error);
  return key;
}

}  // namespace core
