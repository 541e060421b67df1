// Byte form of rlwe.GadgetCiphertext.
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/gadget_ciphertext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::core::rlwe::GadgetCiphertext;
  // Shared byte-form check, ByEqual tag; fuzz_seeds feeds it the gadget part of each
  // relinearization key.
  fuzz::CheckBinaryCodec<T>({data, size}, "rlwe.GadgetCiphertext", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
