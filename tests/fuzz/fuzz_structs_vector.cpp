// Vector byte form: the first input byte picks the element kind (fixed-width
// words of several widths, floating point, and vectors nested as elements),
// the rest is the form.
#include "fuzz_check.hpp"
#include "pelorin/utils/structs/vector.hpp"

namespace {
using pelorin::utils::structs::Vector;

template <class V>
void Check(std::span<const uint8_t> form, const char* what) {
  fuzz::CheckBinaryCodec<V>(form, what, fuzz::Fresh<V>, fuzz::ByEqual{});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> form(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Check<Vector<uint64_t>>(form, "Vector[uint64]"); break;
    case 1: Check<Vector<uint8_t>>(form, "Vector[uint8]"); break;
    case 2: Check<Vector<double>>(form, "Vector[float64]"); break;
    default: Check<Vector<Vector<int32_t>>>(form, "Vector[Vector[int32]]"); break;
  }
  return 0;
}
