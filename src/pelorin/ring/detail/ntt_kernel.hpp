#pragma once
// Internal: the transform kernels and their single dispatch point.
//
// A kernel implements the four row transforms of the two ring types. Every
// kernel must produce exactly the words of the portable reference kernel
// (ntt_portable.cpp), lazy outputs included; the tests run one body against
// all kernels. A transformer takes the registry's choice when it is built.
#include <cstdint>
#include <span>

#include "pelorin/ring/modular.hpp"
#include "pelorin/utils/kernel_registry.hpp"

namespace pelorin::ring::detail {

// Everything a kernel reads: the modulus, its constants and the tables.
// `roots`/`nInv` are Montgomery forms (read by the reference kernel); the
// `Plain`/`Quot` arrays hold each entry's plain value v and floor(v*2^64/q)
// (read by the precomputed-quotient kernels).
struct NTTParams {
  int N = 0;
  uint64_t q = 0;
  uint64_t qInv = 0;
  BRedConstantT bred{};
  const uint64_t* roots = nullptr;
  const uint64_t* rootsPlain = nullptr;
  const uint64_t* rootsQuot = nullptr;
  uint64_t nInv = 0, nInvPlain = 0, nInvQuot = 0;
};

using NTTKernelFn = void (*)(const uint64_t* p1, uint64_t* p2, const NTTParams& c, bool lazy);

struct NTTKernel {
  const char* name;
  NTTKernelFn forwardStandard;   // lazy: [0,6q); full: BRedAdd pass
  NTTKernelFn backwardStandard;  // lazy: MRed (N>=16) / MRedLazy (N<16) by NInv; full: MRed by NInv
  NTTKernelFn forwardConjugateInvariant;
  NTTKernelFn backwardConjugateInvariant;  // lazy: MRedLazy by NInv; full: MRed by NInv
  bool needsQuotients;                     // reads the Plain/Quot tables
};

// The portable Montgomery reference (the 32-bit build's kernel).
const NTTKernel& PortableNTTKernel();
// The reference's butterflies two stages per pass, the final reduction or
// scaling in the last pass (the kernel chosen where no vector kernel runs).
const NTTKernel& PairedNTTKernel();
// Precomputed-quotient (Shoup) butterflies with the fix-up that reproduces the
// Montgomery lazy words.
const NTTKernel& ShoupNTTKernel();
// Eight coefficients at a time with AVX-512F/DQ; null when this build lacks
// them (the registry checks the processor).
const NTTKernel* Avx512NTTKernel();
// AVX-512 IFMA (52-bit multiply-add) butterflies for the calls that end
// canonical on moduli below 2^50, the AVX-512 kernel for the others; null
// when this build lacks them.
const NTTKernel* Avx512IfmaNTTKernel();

using NTTKernelRegistryT = utils::KernelRegistry<NTTKernel, 5>;
// Reference (portable), precomputed-quotient, paired, AVX-512, AVX-512 IFMA.
const NTTKernelRegistryT& NTTKernelRegistry();

// Reduce flag of forward stage m (log2 m = lm) for degree N, standard ring.
constexpr bool ForwardReduceStandard(int N, int m) {
  if (N < 16) return true;
  if (m == 1) return false;
  if (2 * m == N) return true;
  int lm = 0;
  while ((1 << lm) < m) ++lm;
  return (lm & 1) == 0;
}

// Reduce flag of forward stage m (m = 2..N), conjugate-invariant ring.
constexpr bool ForwardReduceConjugateInvariant(int N, int m) {
  if (N < 16) return true;
  int lm = 0;
  while ((1 << lm) < m) ++lm;
  return (lm & 1) == 0;
}

// The conjugate-invariant twist x_j <- x_j + 2q - c*x_{N-j} (c = roots[1],
// Montgomery form) for j = 1..N-1, the middle word pairing with itself; word
// 0 is left to the caller. p2 may be p1.
inline void TwistConjugateInvariant(const uint64_t* p1, uint64_t* p2, const NTTParams& c) {
  const int N = c.N;
  const uint64_t q = c.q, qInv = c.qInv, cr = c.roots[1];
  for (int j = 1; j < N / 2; ++j) {
    const uint64_t a = p1[j], b = p1[N - j];
    p2[j] = a + 2 * q - MRedLazy(b, cr, q, qInv);
    p2[N - j] = b + 2 * q - MRedLazy(a, cr, q, qInv);
  }
  p2[N / 2] = p1[N / 2] + 2 * q - MRedLazy(p1[N / 2], cr, q, qInv);
}

// The end of the conjugate-invariant inverse after its stages: the twist,
// word 0 doubled, and the scaling by NInv (MRedLazy when lazy, else MRed).
inline void FinishBackwardConjugateInvariant(uint64_t* p2, const NTTParams& c, bool lazy) {
  const int N = c.N;
  const uint64_t q = c.q, qInv = c.qInv;
  TwistConjugateInvariant(p2, p2, c);
  p2[0] = CRed(2 * p2[0], q);
  if (lazy) {
    for (int i = 0; i < N; ++i) p2[i] = MRedLazy(p2[i], c.nInv, q, qInv);
  } else {
    for (int i = 0; i < N; ++i) p2[i] = MRed(p2[i], c.nInv, q, qInv);
  }
}

}  // namespace pelorin::ring::detail
