// Map byte form: the first input byte picks the key kind (unsigned keys over
// vectors of words, signed keys over vectors of bytes).
#include "fuzz_check.hpp"
#include "pelorin/utils/structs/map.hpp"
#include "pelorin/utils/structs/vector.hpp"

namespace {
using pelorin::utils::structs::Map;
using pelorin::utils::structs::Vector;

// Same keys in the same order, each pair of values Equal.
struct MapEqual {
  template <class M>
  bool operator()(const M& a, const M& b) const {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x->first != y->first || !x->second.Equal(y->second)) return false;
    }
    return true;
  }
};

template <class M>
void Check(std::span<const uint8_t> form, const char* what) {
  fuzz::CheckBinaryCodec<M>(form, what, fuzz::Fresh<M>, MapEqual{});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> form(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Check<Map<uint64_t, Vector<uint64_t>>>(form, "Map[uint64]Vector[uint64]");
  } else {
    Check<Map<int64_t, Vector<uint8_t>>>(form, "Map[int64]Vector[uint8]");
  }
  return 0;
}
