// Byte form of structs.CipherVector.
#include "fuzz_check.hpp"
#include "lib/structs/cipher_vector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = lib::structs::CipherVector;
  // All checking happens inside CheckBinaryCodec; this entry point only names the type and returns
  // 0.
  fuzz::CheckBinaryCodec<T>({data, size}, "structs.CipherVector", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
