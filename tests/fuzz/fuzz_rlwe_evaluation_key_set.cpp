// Byte form of rlwe.MemEvaluationKeySet.
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::core::rlwe::MemEvaluationKeySet;
  // Shared byte-form check with the ByBytes tag, as for the encrypted regression data set.
  fuzz::CheckBinaryCodec<T>({data, size}, "rlwe.MemEvaluationKeySet", fuzz::Fresh<T>, fuzz::ByBytes{});
  return 0;
}
