// Byte form of rlwe.Ciphertext.
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::core::rlwe::Ciphertext;
  // Shared byte-form check; accepted ciphertexts are compared through the ByEqual tag, as for the
  // other rlwe elements.
  fuzz::CheckBinaryCodec<T>({data, size}, "rlwe.Ciphertext", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
