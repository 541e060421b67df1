#pragma once
// Results of the exports as the tests take them: the text or the bytes, the
// result freed with the C library's free.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"

namespace internal::python::cryptoso::exporttest {

inline std::string LastErrorText() {
  char* e = GetLastGoError();
  std::string s = e == nullptr ? "<null>" : e;
  std::free(e);
  return s;
}

inline std::string TakeText(char* p) {
  EXPECT_NE(p, nullptr) << LastErrorText();
  if (p == nullptr) return "";
  std::string s = p;
  std::free(p);
  return s;
}

// The bytes of a length-prefixed block, which is freed.
inline Bytes TakeBlock(void* p) {
  EXPECT_NE(p, nullptr) << LastErrorText();
  if (p == nullptr) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | b[i];
  Bytes out(b + 8, b + 8 + n);
  std::free(p);
  return out;
}

}  // namespace internal::python::cryptoso::exporttest
