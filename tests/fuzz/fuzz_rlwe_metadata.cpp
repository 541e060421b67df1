// Byte form and JSON text of rlwe.MetaData.
#include "fuzz_rlwe_metadata_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckMetaData<pelorin::core::rlwe::MetaData>({data, size}, "rlwe.MetaData");
  return 0;
}
