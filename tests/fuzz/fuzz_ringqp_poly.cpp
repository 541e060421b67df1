// Byte form of ringqp.Poly.
#include "fuzz_check.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::ring::ringqp::Poly;
  // Shared byte-form check for the two-part polynomial, compared with the ByEqual tag as ring.Poly
  // is.
  fuzz::CheckBinaryCodec<T>({data, size}, "ringqp.Poly", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
