// Ends a test that cannot run here because something it needs (root, a
// display, a tool) is missing.
//
// On a developer's machine that is a skip. Under CI (the variable CI=true,
// which the CI runner and .ci/run set) everything the suite needs is
// installed, so it is a failure: a green run never hides tests that did not
// run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testing_support {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return value == "true" || value == "1";
}

}  // namespace testing_support

// Use in a test body or SetUp: returns from it. `what` says what is missing,
// e.g. "a display (xvfb-run)".
#define SKIP_MISSING(what)                                             \
  do {                                                                 \
    if (::testing_support::under_ci()) {                               \
      GTEST_FAIL() << "needs " << (what) << ", which CI must provide"; \
    }                                                                  \
    GTEST_SKIP() << "needs " << (what);                                \
  } while (false)

// The same, when `condition` does not hold.
#define REQUIRE_OR_SKIP(condition, what)  \
  do {                                    \
    if (!(condition)) SKIP_MISSING(what); \
  } while (false)
