/*
 * Provides one process-wide clock. Wall time comes from the system clock, and uptime comes from
 * CLOCK_UPTIME_RAW on Apple systems or CLOCK_MONOTONIC elsewhere; neither uptime source follows
 * changes to the wall clock.
 */
#include "vault_client/clock.hpp"

#include <time.h>

namespace platform {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  Uptime uptime_now() const override {
    timespec ts{};
#ifdef __APPLE__
    clock_gettime(CLOCK_UPTIME_RAW, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace platform
