// A clock the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>

#include "vault_client/clock.hpp"

namespace testing_support {

// The time values are atomics, so other threads can read them while the test advances them.
class FakeClock final : public platform::Clock {
 public:
  // The wall clock starts at 1,800,000,000 seconds after the epoch, converted to WallTime ticks.
  FakeClock()
      : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))
                  .time_since_epoch()
                  .count()) {}

  platform::WallTime wall_now() const override {
    return platform::WallTime(platform::WallTime::duration(wall_.load()));
  }
  platform::Uptime uptime_now() const override { return platform::Uptime(uptime_.load()); }

  // Moves both clocks forward.
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    advance_wall(d);
    // duration_cast truncates toward zero, so a step finer than one tick of the target clock adds
    // nothing to that clock.
    uptime_ += std::chrono::duration_cast<platform::Uptime>(d).count();
  }
  // Moves only the wall clock (may go backwards).
  template <class Rep, class Period>
  void advance_wall(std::chrono::duration<Rep, Period> d) {
    wall_ += std::chrono::duration_cast<platform::WallTime::duration>(d).count();
  }

 private:
  std::atomic<platform::WallTime::rep> wall_;
  // Uptime starts at a fixed nonzero tick count and changes only through advance.
  std::atomic<platform::Uptime::rep> uptime_{1'000'000'000};
};

}  // namespace testing_support
