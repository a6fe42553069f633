// Waiting in tests: on a condition, never for a fixed time, with a bound so
// generous that only a hang reaches it, however busy the machine is.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// The bound of every wait, and the deadline handed to code under test
// whose subject is not a deadline.
inline constexpr std::chrono::seconds generous_bound{120};

// Polls `condition` until it holds (true) or `bound` has passed (false).
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::steady_clock::duration bound = generous_bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
