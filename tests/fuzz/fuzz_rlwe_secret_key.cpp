// Byte form of rlwe.SecretKey.
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::core::rlwe::SecretKey;
  // Shared byte-form check, ByEqual tag; the seeds are secret keys for the withP and five
  // parameter sets.
  fuzz::CheckBinaryCodec<T>({data, size}, "rlwe.SecretKey", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
