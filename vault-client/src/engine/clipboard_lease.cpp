/*
 * Makes a clipboard lease that keeps only the SHA-256 of the text, never the text itself, and a
 * wall-clock deadline set duration from now.
 */
#include "vault_client/clipboard_lease.hpp"

#include <sodium.h>

namespace client {

ClipboardLease ClipboardLease::make(std::string_view text, std::chrono::seconds duration,
                                    const platform::Clock& clock) {
  ClipboardLease lease;
  crypto_hash_sha256(lease.digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  lease.deadline = clock.wall_now() + duration;
  return lease;
}

}  // namespace client
