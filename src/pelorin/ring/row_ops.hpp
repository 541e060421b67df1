#pragma once
// Row operations outside the ring's coefficient-wise arithmetic.
#include <cstdint>
#include <span>

namespace pelorin::ring {

// p2[j] <- (p1[j] >> w) AND mask over the length of p1 (base-2^w digits); a
// shift of 64 or more writes zeros. A negative w, or p2 shorter than p1, is a
// programming fault.
void MaskVec(std::span<const uint64_t> p1, int w, uint64_t mask, std::span<uint64_t> p2);

}  // namespace pelorin::ring
