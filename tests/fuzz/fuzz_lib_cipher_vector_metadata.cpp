// Byte form of structs.MetaData (cipher vector).
#include "fuzz_check.hpp"
#include "lib/structs/cipher_vector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = lib::structs::MetaData;
  // This is the same codec check as the CipherVector target; only the type and its label differ.
  fuzz::CheckBinaryCodec<T>({data, size}, "structs.MetaData (cipher vector)", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
