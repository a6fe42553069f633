// The two clocks of the program, injectable so that idle rules and deadlines
// are tested without sleeping: the wall clock (local vault idle rule) and the
// uptime clock (account idle rule, plan, request and socket deadlines).
#pragma once

#include <chrono>

namespace platform {

using WallTime = std::chrono::system_clock::time_point;
// Time since an arbitrary start that never goes backwards.
using Uptime = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual Uptime uptime_now() const = 0;
};

// The machine's clocks: system_clock, and CLOCK_UPTIME_RAW on macOS or
// CLOCK_MONOTONIC on Linux.
const Clock& system_clock();

}  // namespace platform
