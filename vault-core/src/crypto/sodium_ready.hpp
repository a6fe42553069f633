// libsodium picks its fastest implementations (Argon2 fill, ChaCha20,
// Poly1305) in sodium_init; without it every call runs the portable
// reference code. Every entry point that calls libsodium calls this first.
#pragma once

#include <sodium.h>

#include <cstdlib>

namespace core::detail {

inline void sodium_ready() noexcept {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace core::detail
