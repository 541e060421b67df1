// Byte form of polynomial.PowerBasis: basis byte, then the map of powers.
#include "fuzz_check.hpp"
#include "pelorin/circuits/common/polynomial/power_basis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pelorin::circuits::common::polynomial::PowerBasis;
  fuzz::CheckBinaryCodec<T>({data, size}, "polynomial.PowerBasis", fuzz::Fresh<T>, fuzz::ByBytes{});
  return 0;
}
