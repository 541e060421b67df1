// Byte form and JSON text of rlwe.PlaintextMetaData.
#include "fuzz_rlwe_metadata_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckMetaData<pelorin::core::rlwe::PlaintextMetaData>({data, size}, "rlwe.PlaintextMetaData");
  return 0;
}
