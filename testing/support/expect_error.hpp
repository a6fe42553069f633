// Checks that an std::expected-like result failed with a given error.
//
// Reading .error() of a result that holds a value is undefined behaviour, so
// a regression that makes an operation succeed must fail the test, not crash
// it: these macros check for the failure first.
#pragma once

#include <gtest/gtest.h>

// Non-fatal: records a failure and goes on when the result holds a value.
#define EXPECT_ERROR(expr, expected)                                             \
  do {                                                                           \
    auto&& quillet_result_ = (expr);                                             \
    if (quillet_result_.has_value()) {                                           \
      ADD_FAILURE() << #expr << " succeeded; expected the error " << (expected); \
    } else {                                                                     \
      EXPECT_EQ(quillet_result_.error(), (expected)) << #expr;                   \
    }                                                                            \
  } while (false)

// Fatal: ends the test when the result holds a value or the error differs.
#define ASSERT_ERROR(expr, expected)                                 \
  do {                                                               \
    auto&& quillet_result_ = (expr);                                 \
    ASSERT_FALSE(quillet_result_.has_value())                        \
        << #expr << " succeeded; expected the error " << (expected); \
    ASSERT_EQ(quillet_result_.error(), (expected)) << #expr;         \
  } while (false)
