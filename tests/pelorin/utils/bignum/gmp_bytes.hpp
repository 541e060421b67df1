#pragma once
// The bytes GMP's allocation functions hand out (to GMP and MPFR alike)
// while a piece of code runs, less those given back: what it leaves behind.
#include <gmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pelorin::testing {

namespace gmp_bytes_detail {
inline std::atomic<int64_t> held{0};
inline void* (*realAlloc)(size_t);
inline void* (*realRealloc)(void*, size_t, size_t);
inline void (*realFree)(void*, size_t);
inline void* Alloc(size_t n) {
  held += static_cast<int64_t>(n);
  return realAlloc(n);
}
inline void* Realloc(void* p, size_t old, size_t n) {
  held += static_cast<int64_t>(n) - static_cast<int64_t>(old);
  return realRealloc(p, old, n);
}
inline void Free(void* p, size_t n) {
  held -= static_cast<int64_t>(n);
  realFree(p, n);
}
}  // namespace gmp_bytes_detail

// Runs f with counting allocation functions in place; returns the bytes
// allocated and not freed meanwhile. Nothing else may use GMP during the run.
template <class F>
int64_t GmpBytesLeftBy(F&& f) {
  namespace d = gmp_bytes_detail;
  mp_get_memory_functions(&d::realAlloc, &d::realRealloc, &d::realFree);
  d::held = 0;
  mp_set_memory_functions(d::Alloc, d::Realloc, d::Free);
  f();
  mp_set_memory_functions(d::realAlloc, d::realRealloc, d::realFree);
  return d::held.load();
}

}  // namespace pelorin::testing
