// Byte form of ring.Poly.
#include "fuzz_check.hpp"
#include "pelorin/ring/poly.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::ring::Poly;
  // The shared byte-form check, with a fresh receiver for each read and the ByEqual tag.
  fuzz::CheckBinaryCodec<T>({data, size}, "ring.Poly", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
