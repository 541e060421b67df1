// Byte form of rlwe.Plaintext.
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::core::rlwe::Plaintext;
  // Shared byte-form check, ByEqual tag; the seeds include a plaintext whose metadata has been
  // reset.
  fuzz::CheckBinaryCodec<T>({data, size}, "rlwe.Plaintext", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
