#pragma once
// The canonical embedding of CKKS: the table of M-th roots of unity and the
// "special" FFT, a radix-2 transform whose twiddle factors are indexed by the
// powers of 5 modulo M (M = NthRoot: 2N on the standard ring, 4N on the
// conjugate-invariant ring).
//
// With n values and w = exp(2 pi i / 4n), the forward transform maps a
// coefficient vector x to the slot vector
//     z_j = sum_{k<n} x_k w^(k 5^j),  j = 0..n-1,
// and the inverse transform is its exact inverse (division by n included).
// The forward direction decodes, the inverse one encodes.
//
// The kernels are plain functions that work in place and keep no state; the
// root table and the rotation group (rotGroup[i] = 5^i mod M) are read-only
// and may be shared by any number of threads. Wrong arguments are
// programming faults.
//
// Double kernels: every complex product is written out as
// (a c - b d, a d + b c) in this order, without fused multiply-adds, so the
// plain (reference) and planned kernels give the same bits on every target.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "pelorin/utils/bignum/complex.hpp"

namespace pelorin::schemes::ckks {

using Complex128 = std::complex<double>;
using utils::bignum::Complex;

// roots[k] = exp(2 pi i k / M) for k = 0..M (roots[M] = roots[0] = 1) as
// complex doubles. Only the first quarter of the cosines is computed (each
// correctly rounded, from the double angle (2 pi / M) * i): every other entry
// is a sign-changed copy, so roots[M/4], roots[M/2], roots[3M/4] are exactly
// i, -1 and -i. The result is the same in every build.
std::vector<Complex128> GetRootsComplex128(uint64_t NthRoot);

// The same table with both parts of every entry floats of prec bits (prec >= 4),
// the cosines computed at prec bits from the angle (2 pi / M) * i rounded to
// prec bits.
std::vector<Complex> GetRootsBigComplex(uint64_t NthRoot, uint32_t prec);

// rotGroup[i] = 5^i mod M for i < M/4.
std::vector<int> RotationGroup(uint64_t NthRoot);

// Forward (decoding) and inverse (encoding) transforms of values[0..N-1].
// N is a power of two with 1 <= N <= M/4; values and rotGroup hold at least
// N entries, roots at least M + 1.
void SpecialFFTDouble(std::span<Complex128> values, int N, int M, std::span<const int> rotGroup,
                      std::span<const Complex128> roots);
void SpecialIFFTDouble(std::span<Complex128> values, int N, int M, std::span<const int> rotGroup,
                       std::span<const Complex128> roots);

// Arbitrary-precision transforms. Every sum is rounded to the precision of
// the entry written; each call makes two scratch numbers and one multiplier.
void SpecialFFTArbitrary(std::span<Complex> values, int N, int M, std::span<const int> rotGroup,
                         std::span<const Complex> roots);
void SpecialIFFTArbitrary(std::span<Complex> values, int N, int M, std::span<const int> rotGroup,
                          std::span<const Complex> roots);

// The roots of every stage of both double transforms laid out in the order
// the butterflies read them, built once per table. The planned transforms
// below perform exactly the butterflies of SpecialFFTDouble and
// SpecialIFFTDouble (same roots, same arithmetic, same bits) but read their
// roots sequentially and the values as separate real and imaginary arrays,
// which lets the compiler keep several butterflies in vector registers. On
// x86-64 processors with 512-bit vectors the stages run from a build for
// them (the same IEEE operations lane by lane, so the same bits); elsewhere,
// or with PELORIN_PORTABLE_KERNELS=1, from the plain build.
class FFTPlan {
 public:
  FFTPlan() = default;
  // Plans for every size n = 1, 2, 4, ... up to M/4.
  FFTPlan(int M, std::span<const int> rotGroup, std::span<const Complex128> roots);

  int M() const { return m_; }
  int MaxN() const { return m_ / 4; }

  // Forward and inverse transforms of n = 2^logN values given as separate
  // real and imaginary arrays of at least n entries.
  void Forward(double* re, double* im, int logN) const;
  void Inverse(double* re, double* im, int logN) const;

 private:
  int m_ = 0;
  int logMaxN_ = 0;
  // The butterflies of stage l (blocks of len = 2^l entries) read one root per
  // j < len/2, whatever the transform size, so one sequence per stage serves
  // every size: entries [2^(l-1) - 1, 2^l - 1) belong to stage l.
  std::vector<double> fwdRe_, fwdIm_, invRe_, invIm_;
  // Bit reversal of logMaxN_ bits; shifted right for smaller sizes.
  std::vector<uint32_t> rev_;
  // The pairs (i, rev(i)) with i < rev(i) of the largest size, in order: its
  // reordering is a list of swaps without a test per entry.
  std::vector<uint32_t> swaps_;
};

}  // namespace pelorin::schemes::ckks
