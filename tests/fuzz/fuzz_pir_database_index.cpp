// Fuzz target: database index bytes (8-byte little-endian hashes) from the
// platform. An accepted index must write bytes that read into a fresh index
// with the same hashes at the same positions; a length that is not a
// multiple of 8 must be refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "pkg/smc/protocols/pir/database_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pir = pkg::smc::protocols::pir;
  const std::span<const uint8_t> in(data, size);
  pir::DatabaseIndex idx;
  const pelorin::utils::Error err = idx.UnmarshalBinary(in);
  FUZZ_REQUIRE(static_cast<bool>(err) == (size % 8 != 0), "acceptance of {} bytes: {}", size, err.Message());
  if (err) return 0;

  std::vector<uint64_t> keys = idx.Keys();
  FUZZ_REQUIRE(keys.size() == idx.Size(), "size {} for {} keys", idx.Size(), keys.size());
  const pelorin::utils::Result<std::vector<uint8_t>> out = idx.MarshalBinary();
  FUZZ_REQUIRE(out.Ok() && out.Value().size() == 8 * keys.size(), "written length");
  pir::DatabaseIndex back;
  FUZZ_REQUIRE(!back.UnmarshalBinary(out.Value()), "written index does not read");
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Distinct hashes read back at their places in the sorted list.
    const auto got = back.GetHash(keys[i]);
    FUZZ_REQUIRE(got.second && got.first == i, "hash {} at {} instead of {}", keys[i], got.first, i);
    const auto first = idx.GetHash(keys[i]);
    FUZZ_REQUIRE(first.second && first.first >= i && first.first < size / 8, "position {} of hash {}",
                 first.first, keys[i]);
  }
  return 0;
}
