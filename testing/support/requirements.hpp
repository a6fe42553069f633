// Tests that need a display, a tool or root: skipped on a developer's machine
// that lacks it, but failed under CI (CI=true), where its absence is a fault of
// the set-up and must not pass unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testing_support {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace testing_support

// Ends the current test (or SetUp) when `condition` does not hold.
#define REQUIRE_OR_SKIP(condition, what)                \
  do {                                                  \
    if (!(condition)) {                                 \
      if (testing_support::under_ci()) {                \
        GTEST_FAIL() << "missing under CI: " << (what); \
      } else {                                          \
        GTEST_SKIP() << "needs " << (what);             \
      }                                                 \
    }                                                   \
  } while (false)
