#pragma once
// Internal: BLAKE2b parameter blocks over libb2 (used by blake2xb.cpp and the
// libb2 reference kernel).
#include <blake2.h>

#include <bit>
#include <cstdint>

#include "pelorin/utils/errors.hpp"

namespace pelorin::utils::sampling::detail {

// libb2 reads the parameter block as little-endian words straight from the
// struct's bytes.
static_assert(std::endian::native == std::endian::little, "libb2 parameter blocks assume a little-endian host");
static_assert(sizeof(blake2b_param) == 64, "libb2 parameter block must be packed");

struct Blake2bParams {
  uint8_t digest_length = 64;
  uint8_t key_length = 0;
  uint8_t fanout = 1;
  uint8_t depth = 1;
  uint32_t leaf_length = 0;
  uint32_t node_offset = 0;
  uint32_t xof_length = 0;
  uint8_t node_depth = 0;
  uint8_t inner_length = 0;
};

// Starts a BLAKE2b state from the parameter block p (salt and personalisation
// zero). The key block, if any, is the caller's to feed.
inline void InitBlake2b(blake2b_state* s, const Blake2bParams& p) {
  blake2b_param raw{};
  raw.digest_length = p.digest_length;
  raw.key_length = p.key_length;
  raw.fanout = p.fanout;
  raw.depth = p.depth;
  raw.leaf_length = p.leaf_length;
  // Bytes 8..11 node offset, bytes 12..15 XOF length.
  raw.node_offset = uint64_t{p.node_offset} | uint64_t{p.xof_length} << 32;
  raw.node_depth = p.node_depth;
  raw.inner_length = p.inner_length;
  if (blake2b_init_param(s, &raw) != 0) Panic("blake2b: parameter block rejected");
}

inline void UpdateBlake2b(blake2b_state* s, const uint8_t* in, size_t n) {
  if (n != 0 && blake2b_update(s, in, n) != 0) Panic("blake2b: update failed");
}

inline void FinalBlake2b(blake2b_state* s, uint8_t* out, size_t n) {
  if (blake2b_final(s, out, n) != 0) Panic("blake2b: final failed");
}

}  // namespace pelorin::utils::sampling::detail
