// Byte form of rlwe.PublicKey.
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::core::rlwe::PublicKey;
  // Shared byte-form check, ByEqual tag; the seeds come from key generators driven by the fixed
  // entropy in fuzz_seeds.
  fuzz::CheckBinaryCodec<T>({data, size}, "rlwe.PublicKey", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
