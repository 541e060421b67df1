// Reference kernel: one libb2 BLAKE2b run per output block.
#include "pelorin/utils/sampling/blake2b_params.hpp"
#include "pelorin/utils/sampling/xof_kernels.hpp"

namespace pelorin::utils::sampling::detail {

void XofBlocksLibb2(const uint64_t root[8], uint32_t xof_length, uint32_t first, uint64_t count, uint8_t* out) {
  uint8_t h0[64];
  // Lays out H0 as bytes, low byte of each word first.
  for (int w = 0; w < 8; ++w)
    for (int b = 0; b < 8; ++b) h0[8 * w + b] = static_cast<uint8_t>(root[w] >> (8 * b));
  Blake2bParams p;
  p.fanout = 0;
  p.depth = 0;
  p.leaf_length = 64;
  p.xof_length = xof_length;
  p.inner_length = 64;
  blake2b_state s;
  // One separate BLAKE2b run over the same H0 per block, differing only in the node offset; out
  // must hold 64 * count bytes.
  for (uint64_t i = 0; i < count; ++i) {
    p.node_offset = static_cast<uint32_t>(first + i);
    InitBlake2b(&s, p);
    UpdateBlake2b(&s, h0, sizeof h0);
    FinalBlake2b(&s, out + 64 * i, 64);
  }
}

}  // namespace pelorin::utils::sampling::detail
