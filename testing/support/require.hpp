// Tests that need root or an installed tool must not pass silently where it
// is missing: under CI (CI=true) they fail, elsewhere they are skipped.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace testing_support {

inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace testing_support

// Skips the test (fails it under CI) unless `condition` holds.
#define REQUIRE_OR_SKIP(condition, what)                                               \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      if (testing_support::running_under_ci()) FAIL() << "this test needs " << (what); \
      GTEST_SKIP() << "needs " << (what);                                              \
    }                                                                                  \
  } while (false)

#define REQUIRE_ROOT() REQUIRE_OR_SKIP(::geteuid() == 0, "root")
