// Byte form of a cipher table (CipherTable::UnmarshalBinary reads its Value):
// the vector form of its cipher vectors.
#include "fuzz_check.hpp"
#include "lib/structs/cipher_vector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::utils::structs::Vector<lib::structs::CipherVector>;
  fuzz::CheckBinaryCodec<T>({data, size}, "structs.CipherTable", fuzz::Fresh<T>, fuzz::ByEqual{});
  return 0;
}
