// x86 multi-block kernel: the portable lane code compiled for AVX-512: eight blocks
// per pass, native lane rotations.
// xof_kernels.cpp selects it at run time only when the processor has the
// instruction set.
#include "pelorin/utils/sampling/xof_kernels.hpp"

#if defined(PELORIN_XOF_AVX512_KERNEL)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl")
#include "pelorin/utils/sampling/xof_lanes.hpp"

namespace pelorin::utils::sampling::detail {

void XofBlocksAvx512(const uint64_t root[8], uint32_t xof_length, uint32_t first, uint64_t count, uint8_t* out) {
  XofBlocksLanes<8, false>(root, xof_length, first, count, out);
}

}  // namespace pelorin::utils::sampling::detail

#pragma GCC pop_options
#pragma GCC diagnostic pop

#endif
