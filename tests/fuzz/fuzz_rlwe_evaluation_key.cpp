// Byte form of rlwe.EvaluationKey (plain and compressed).
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::core::rlwe::EvaluationKey;
  fuzz::CheckBinaryCodec<T>({data, size}, "rlwe.EvaluationKey (plain and compressed)", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
