// Matrix byte form: the first input byte picks the element width.
#include "fuzz_check.hpp"
#include "pelorin/utils/structs/matrix.hpp"

namespace {
using pelorin::utils::structs::Matrix;

template <class M>
void Check(std::span<const uint8_t> form, const char* what) {
  fuzz::CheckBinaryCodec<M>(form, what, fuzz::Fresh<M>, fuzz::ByEqual{});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> form(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Check<Matrix<uint64_t>>(form, "Matrix[uint64]");
  } else {
    Check<Matrix<int16_t>>(form, "Matrix[int16]");
  }
  return 0;
}
