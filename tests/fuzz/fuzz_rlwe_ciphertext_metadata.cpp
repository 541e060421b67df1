// Byte form and JSON text of rlwe.CiphertextMetaData.
#include "fuzz_rlwe_metadata_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckMetaData<pelorin::core::rlwe::CiphertextMetaData>({data, size}, "rlwe.CiphertextMetaData");
  return 0;
}
