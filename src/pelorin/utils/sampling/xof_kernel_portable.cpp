// Portable multi-block kernel: two output blocks per pass in generic vectors
// (two 64-bit lanes: SSE2, NEON, or plain registers where neither exists).
#include "pelorin/utils/sampling/xof_kernels.hpp"
#include "pelorin/utils/sampling/xof_lanes.hpp"

namespace pelorin::utils::sampling::detail {

void XofBlocksPortable(const uint64_t root[8], uint32_t xof_length, uint32_t first, uint64_t count, uint8_t* out) {
  XofBlocksLanes<2, false>(root, xof_length, first, count, out);
}

}  // namespace pelorin::utils::sampling::detail
