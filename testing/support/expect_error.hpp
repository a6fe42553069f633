// Checks that an std::expected-like result failed with a given error.
//
// Reading .error() of a result that holds a value is undefined behaviour, so
// a regression that makes an operation succeed must fail the test, not crash
// it: these macros check for the failure first. Like gtest's own assertions
// they evaluate each argument once and take a streamed message:
//   EXPECT_ERROR(engine.save(record), kLocked) << "case " << name;
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// Errors that carry a code (core::Error) print as that code.
template <class Error>
std::string error_text(const Error& error) {
  if constexpr (requires { error.code; }) {
    return ::testing::PrintToString(error.code);
  } else {
    return ::testing::PrintToString(error);
  }
}

template <class Result, class Expected>
::testing::AssertionResult failed_with(const char* result_text, const char* expected_text,
                                       const Result& result, const Expected& expected) {
  if (result.has_value()) {
    return ::testing::AssertionFailure() << result_text << " succeeded; expected the error "
                                         << expected_text << " (" << error_text(expected) << ")";
  }
  if (result.error() == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << result_text << " failed with " << error_text(result.error()) << "; expected "
         << expected_text << " (" << error_text(expected) << ")";
}

}  // namespace testing_support

// Non-fatal: records a failure and goes on when the result holds a value or
// the error differs.
#define EXPECT_ERROR(result, expected) \
  EXPECT_PRED_FORMAT2(::testing_support::failed_with, result, expected)

// Fatal: ends the test when the result holds a value or the error differs.
#define ASSERT_ERROR(result, expected) \
  ASSERT_PRED_FORMAT2(::testing_support::failed_with, result, expected)
