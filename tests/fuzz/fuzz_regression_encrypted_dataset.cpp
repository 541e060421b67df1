// Byte form of regression.EncryptedDataset.
#include "fuzz_check.hpp"
#include "pkg/smc/protocols/regression/prediction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pkg::smc::protocols::regression::EncryptedDataset;
  // Runs the shared byte-form check under this label; unlike the ring and rlwe element targets, it
  // passes ByBytes rather than ByEqual.
  fuzz::CheckBinaryCodec<T>({data, size}, "regression.EncryptedDataset", fuzz::Fresh<T>, fuzz::ByBytes{});
  return 0;
}
