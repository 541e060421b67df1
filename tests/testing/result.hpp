#pragma once
// Assertions over utils::Result for tests.
//
//   ASSERT_OK_AND_ASSIGN(Parameters params, NewParametersFromLiteral(lit));
//
// fails the test and returns from the enclosing (void) function unless the
// result holds a value and no warning. Helpers that return a value cannot
// use ASSERT_*; they call ValueOrStop, which records the failure at the
// caller's line and then stops the running test by throwing StopTest
// (GoogleTest catches it and moves on to the next test).
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

#include "pelorin/utils/errors.hpp"

namespace pelorin::testhelp {

// The caller's position. std::source_location is not usable with every
// compiler the tests build with; these builtins are (GCC and clang).
struct Where {
  const char* file;
  int line;
};

// Stops the current test after its failure has been recorded.
struct StopTest : std::exception {
  const char* what() const noexcept override { return "test stopped: a result it needs has no value"; }
};

// The value of r when it is Ok (a value and no warning); otherwise a test
// failure naming the error, reported at the caller, and StopTest.
template <class T>
T ValueOrStop(utils::Result<T> r, Where where = {__builtin_FILE(), __builtin_LINE()}) {
  if (!r.Ok()) {
    ADD_FAILURE_AT(where.file, where.line)
        << (r.Failed() ? "result failed: " : "result has a warning: ") << r.Err().Message();
    throw StopTest();
  }
  return std::move(r).Value();
}

// The value of r, accepting a warning (a failure still stops the test).
template <class T>
T ValueAllowingWarning(utils::Result<T> r, Where where = {__builtin_FILE(), __builtin_LINE()}) {
  if (r.Failed()) {
    ADD_FAILURE_AT(where.file, where.line) << "result failed: " << r.Err().Message();
    throw StopTest();
  }
  return std::move(r).Value();
}

}  // namespace pelorin::testhelp

#define MORVEL_TESTING_CONCAT_INNER(a, b) a##b
#define MORVEL_TESTING_CONCAT(a, b) MORVEL_TESTING_CONCAT_INNER(a, b)

// lhs may be a declaration ("auto x") or an existing variable.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ASSERT_OK_AND_ASSIGN_IMPL(MORVEL_TESTING_CONCAT(morvel_result_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)                                                               \
  auto tmp = (expr);                                                                                            \
  ASSERT_TRUE(tmp.Ok()) << #expr << (tmp.Failed() ? " failed: " : " has a warning: ") << tmp.Err().Message(); \
  lhs = std::move(tmp).Value()
