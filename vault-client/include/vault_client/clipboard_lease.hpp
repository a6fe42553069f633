// What the program put on the clipboard and until when, so that the automatic
// clear removes exactly that text and nothing the user copied since. The text
// itself is never kept, only its SHA-256.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "vault_client/clock.hpp"

namespace client {

struct ClipboardLease {
  std::array<unsigned char, 32> digest{};  // SHA-256 of the copied text's bytes
  platform::WallTime deadline;             // wall clock at creation + duration

  static ClipboardLease make(std::string_view text, std::chrono::seconds duration,
                             const platform::Clock& clock = platform::system_clock());
};

}  // namespace client
