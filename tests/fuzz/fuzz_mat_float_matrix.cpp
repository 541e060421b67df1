// Byte form of mat.FloatMatrix: an accepted form holds Rows x Cols values
// and writes back to its first 16 + 8 Rows Cols bytes.
#include <cstring>

#include "fuzz_check.hpp"
#include "lib/mat/mat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lib::mat::FloatMatrix m;
  if (!m.UnmarshalBinary({data, size}).Ok()) return 0;
  FUZZ_REQUIRE(m.Rows >= 0 && m.Cols >= 0 && m.M.size() == static_cast<size_t>(m.Rows) * static_cast<size_t>(m.Cols),
               "shape {} x {} with {} values", m.Rows, m.Cols, m.M.size());
  const std::vector<uint8_t> out = m.MarshalBinary();
  FUZZ_REQUIRE(out.size() <= size && std::memcmp(out.data(), data, out.size()) == 0,
               "the matrix writes other bytes than it read");
  return 0;
}
