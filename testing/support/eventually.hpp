// Waits for a condition that another thread or process makes true, polling
// with a generous bound so that a loaded machine never fails a test.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Whether `condition` became true within `bound`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
