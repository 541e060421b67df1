#pragma once
// Kernels that compute full BLAKE2Xb output blocks (see blake2xb.hpp).
//
// Block i is one BLAKE2b compression of the 64-byte root H0 (zero-padded to
// a 128-byte block, byte counter 64, last-block flag set) from the chaining
// value IV ^ P_i, where the parameter block P_i differs between blocks only
// in its node offset. The blocks are independent, so a kernel may compute
// several at once. Every kernel writes the same bytes as the libb2
// reference; the test suite checks each one against it.
#include <cstdint>
#include <span>
#include <string_view>

#include "pelorin/utils/kernel_registry.hpp"

namespace pelorin::utils::sampling {

// Writes count full 64-byte output blocks with node offsets first, first+1,
// ... into out (64 * count bytes). root holds H0 as little-endian words;
// xof_length is the XOF length of the parameter block. The caller keeps
// first + count - 1 <= 2^32 - 1 and asks only for blocks whose digest
// length is 64.
using XofBlocksFn = void (*)(const uint64_t root[8], uint32_t xof_length, uint32_t first, uint64_t count,
                             uint8_t* out);

struct XofKernel {
  std::string_view name;
  XofBlocksFn fn;
};

using XofKernelRegistryT = utils::KernelRegistry<XofKernel>;
// Reference (libb2), portable, AVX2, AVX-512: All() lists those the running
// processor can execute, Chosen() is the fastest of them (the portable one
// when forced), chosen on first use.
const XofKernelRegistryT& XofKernelRegistry();

namespace detail {
void XofBlocksLibb2(const uint64_t root[8], uint32_t xof_length, uint32_t first, uint64_t count, uint8_t* out);
void XofBlocksPortable(const uint64_t root[8], uint32_t xof_length, uint32_t first, uint64_t count, uint8_t* out);
// The x86 vector kernels exist in 64-bit builds only: 32-bit mode has 8
// vector registers instead of 16 or 32 (GCC spends tens of minutes spilling
// the 4-lane kernel there), and the 32-bit test runs (under emulation) have
// no AVX-512 to check a kernel on.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELORIN_XOF_X86_KERNELS 1
void XofBlocksAvx2(const uint64_t root[8], uint32_t xof_length, uint32_t first, uint64_t count, uint8_t* out);
#if defined(__x86_64__)
#define PELORIN_XOF_AVX512_KERNEL 1
void XofBlocksAvx512(const uint64_t root[8], uint32_t xof_length, uint32_t first, uint64_t count, uint8_t* out);
#endif
#endif
}  // namespace detail

}  // namespace pelorin::utils::sampling
