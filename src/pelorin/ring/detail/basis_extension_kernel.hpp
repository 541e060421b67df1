#pragma once
// Internal: the block kernels of the exact basis extension (shared with the
// gadget decomposition) and their registry.
#include <cstdint>

#include "pelorin/ring/basis_extension.hpp"
#include "pelorin/utils/kernel_registry.hpp"

namespace pelorin::ring {

namespace detail {

// Block kernels shared with the gadget decomposition. A block is 8
// consecutive coefficients; y holds the k reconstructed residues of each lane.
struct ModUpBlock {
  uint64_t y[kMaxModUpSources][8];
  unsigned v[8];
};

// y_i = MRed(row_i[x+lane] + shift_i, qoverqiinvqi[i]) fully reduced, and
// the overflow estimate v = floor(sum_i y_i / s_i), which makes
// sum_i y_i*(S/s_i) - v*S the source value in [0, S). v is first estimated
// in 64-bit floating point (sum of y_i * inverses[i], inverses[i] = 1/s_i,
// increasing i, from 0); when that sum lies within 2^-40 of an integer (its
// error is below 2^-42 for up to 32 moduli), the floor is settled exactly
// with multi-word integers, so the extension is exact for every input.
// shift may be null (no shift).
void reconstructRNSCentered(int k, const uint64_t* const* rows, const uint64_t* shift, const uint64_t* moduli,
                      const uint64_t* mredConstants, const double* inverses, const ModUpConstants& c, int x,
                      ModUpBlock& b);

// out[c+lane] = hi - hi(lo*m*t) + t + vtimesqmodp[v] for the 128-bit sum
// A = hi*2^64 + lo = sum_i y_i * qoverqimodp[i]; with subtract, that word w
// becomes CRed(w + t - sub, t) (the centring shift taken off, as SubScalar).
void multSum(int k, const ModUpBlock& b, uint64_t t, uint64_t mredConstant, const uint64_t* qoverqimodp,
                  const uint64_t* vtimesqmodp, bool subtract, uint64_t sub, uint64_t* out, int c);

// 2^-40: the band around an integer in which the floating-point estimate of
// reconstructRNSCentered is not trusted.
inline constexpr double kEstimateBand = 1.0 / 1099511627776.0;

// floor(sum_i y_i*(S/s_i) / S) of one lane of b, knowing it is `near` or
// near - 1 (the exact settlement of reconstructRNSCentered).
unsigned exactEstimate(int k, const ModUpBlock& b, int lane, const ModUpConstants& c, unsigned near);

// One output row of an extension pass: the arguments of multSum.
struct ModUpTarget {
  uint64_t t = 0;
  uint64_t mredConstant = 0;
  const uint64_t* qoverqimodp = nullptr;  // [k]
  const uint64_t* vtimesqmodp = nullptr;  // [k+1]
  bool subtract = false;
  uint64_t sub = 0;
  uint64_t* out = nullptr;  // words 0..N-1 are written
};

// Most targets one pass takes; callers split longer lists.
inline constexpr int kMaxModUpTargets = 32;

// For every block of coefficients 0..N-1 (N a multiple of 8):
// reconstructRNSCentered, then multSum into each of the n <= kMaxModUpTargets
// targets. Every kernel writes exactly the words of the portable one.
using ModUpRowsFn = void (*)(int k, const uint64_t* const* rows, const uint64_t* shift, const uint64_t* moduli,
                             const uint64_t* mredConstants, const double* inverses, const ModUpConstants& c,
                             const ModUpTarget* targets, int n, int N);

struct ModUpKernel {
  const char* name;
  ModUpRowsFn rows;
};

// The block functions above, one block after the other.
const ModUpKernel& PortableModUpKernel();
// Eight lanes per vector with AVX-512F/DQ; null when this build lacks them
// (the registry checks the processor).
const ModUpKernel* Avx512ModUpKernel();

using ModUpKernelRegistryT = utils::KernelRegistry<ModUpKernel>;
// Reference (portable), AVX-512; the extensions and the decomposer use its choice.
const ModUpKernelRegistryT& ModUpKernelRegistry();

}  // namespace detail

}  // namespace pelorin::ring
