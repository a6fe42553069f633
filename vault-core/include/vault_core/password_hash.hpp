// The one password derivation behind the root key and the three account keys:
// Argon2id v1.3 with 64 MiB, 3 passes, one lane and a 32-byte output.
//
// Most of a derivation's time used to go into obtaining 64 MiB of fresh
// memory in 4 KiB pages. On 64-bit Linux the working memory is asked for as
// one 2 MiB aligned region advised for transparent huge pages (still correct,
// only slower, where the kernel has none), and it is wiped with
// sodium_memzero before it goes back to the system.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "vault_core/error.hpp"
#include "vault_core/secret.hpp"

namespace core {

// The working memory of one derivation: 65,536 KiB.
inline constexpr std::size_t kPasswordHashMemoryBytes = 64ull * 1024 * 1024;

// Argon2id over the input "label, one zero byte, the password's byte length
// (32-bit big-endian), the password, key_material" with the given salt; the
// input buffer is wiped whatever the outcome. Callers check the password,
// salt and key-material lengths first; this fails only with "kdf_error" (no
// memory to be had, or a salt that Argon2id refuses).
Result<SecretBytes> derive_password_key(std::string_view label,
                                        std::span<const unsigned char> password,
                                        std::span<const unsigned char> key_material,
                                        std::span<const unsigned char> salt);

// While one is alive on a thread, the derivations that thread runs share one
// working region: wiped after each derivation as always, but kept mapped for
// the next one and unmapped when the last open run on the thread ends. A
// password sign-in derives three keys in a row; fresh memory is cleared by
// the kernel page by page, so a run pays for that once. Runs nest. Elsewhere
// than 64-bit Linux it does nothing.
class DerivationRun {
 public:
  DerivationRun() noexcept;
  ~DerivationRun();
  DerivationRun(const DerivationRun&) = delete;
  DerivationRun& operator=(const DerivationRun&) = delete;
};

namespace detail {
// Seam for tests: called with the whole working memory of every later
// derivation, after the wipe and before the memory is unmapped or kept for
// the next derivation of a run. Null (the
// default) calls nothing.
using WorkMemoryInspector = void (*)(std::span<const unsigned char> memory);
void set_work_memory_inspector(WorkMemoryInspector inspector) noexcept;
}  // namespace detail

}  // namespace core
