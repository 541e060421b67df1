/*
 * Builds tables of M-th roots of unity, in doubles and in arbitrary precision, plus the rotation
 * group of powers of 5 modulo M, and runs the special FFT with them. Each forward transform
 * bit-reverses N values and then applies butterfly stages on blocks of 2 up to N, choosing each
 * stage's roots through the rotation group. The inverse runs the stages backwards with the inverse
 * roots, divides by N and bit-reverses last. FFTPlan precomputes stage roots and bit reversals for
 * size M/4 and reuses them for every smaller power of two, through kernels chosen once by CPU.
 */
#include "pelorin/schemes/ckks/fft.hpp"

#include <mpfr.h>

#include <bit>
#include <utility>

#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/cpu.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/slices.hpp"

namespace pelorin::schemes::ckks {

using utils::Panicf;
using utils::bignum::ComplexMultiplier;
using utils::bignum::Float;

namespace {

// cos x correctly rounded to a double (MPFR at 53 bits, round to nearest):
// the same bits in every build, unlike the system's libm.
double CorrectlyRoundedCos(double x) {
  mpfr_t t;
  mpfr_init2(t, 53);
  mpfr_set_d(t, x, MPFR_RNDN);
  mpfr_cos(t, t, MPFR_RNDN);
  const double c = mpfr_get_d(t, MPFR_RNDN);
  mpfr_clear(t);
  return c;
}

// Zero and negative numbers are not powers of two.
bool IsPow2(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Exact only for powers of two, which are the only inputs it receives; 16 gives 4.
int Log2(int64_t n) { return std::countr_zero(static_cast<uint64_t>(n)); }

// Argument checks shared by the kernels; `name` is the kernel's name.
template <class V, class R>
void CheckArgs(const char* name, std::span<V> values, int N, int M, std::span<const int> rotGroup,
               std::span<const R> roots) {
  // Panics on short inputs. values and rotGroup need N entries, where a negative N counts as 0 and
  // is then refused by the power-of-two test. roots needs M + 1 entries, the size the root
  // builders return.
  if (values.size() < static_cast<size_t>(N < 0 ? 0 : N) || rotGroup.size() < static_cast<size_t>(N < 0 ? 0 : N) ||
      static_cast<int64_t>(roots.size()) < static_cast<int64_t>(M) + 1) {
    Panicf("invalid call of {}: len(values)={} or len(rotGroup)={} < N={} or len(roots)={} < M+1={}", name,
           values.size(), rotGroup.size(), N, roots.size(), static_cast<int64_t>(M) + 1);
  }
  // N may be at most M/4; M = 64 allows N up to 16, which matches the M/4 entries of
  // RotationGroup.
  if (!IsPow2(N) || !IsPow2(M) || static_cast<int64_t>(N) * 4 > M) {
    Panicf("invalid call of {}: N={} must be a power of two at most M/4 (M={})", name, N, M);
  }
}

// (a + ib)(c + id) written out, no fused operations.
inline void CMul(double a, double b, double c, double d, double& re, double& im) {
  re = a * c - b * d;
  im = a * d + b * c;
}

// Index of the root of butterfly j in the stage whose blocks have `len`
// entries: (rotGroup[j] mod 4 len) * M / (4 len), forward and inverse.
inline int FwdIdx(int rot, int lenq, int gap) { return (rot & (lenq - 1)) * gap; }
// rot & (lenq - 1) is rot mod lenq because lenq is a power of two. With M = 64 and len = 2 (lenq
// 8, gap 8), rot = 5 gives forward index 40 and inverse index (8 - 5)·8 = 24. For an odd rot the
// inverse index stays below M.
inline int InvIdx(int rot, int lenq, int gap) { return (lenq - (rot & (lenq - 1))) * gap; }

// One forward butterfly on interleaved values with root w.
inline void FwdButterfly(Complex128& x, Complex128& y, const Complex128& w) {
  // x becomes x + wy and y becomes x − wy, with x read before either is written.
  double vr, vi;
  CMul(y.real(), y.imag(), w.real(), w.imag(), vr, vi);
  const double ur = x.real(), ui = x.imag();
  x = Complex128(ur + vr, ui + vi);
  y = Complex128(ur - vr, ui - vi);
}

// One inverse butterfly on interleaved values with root w.
inline void InvButterfly(Complex128& x, Complex128& y, const Complex128& w) {
  // x becomes x + y and y becomes (x − y)w. Each stage doubles the values relative to the forward
  // transform, and DivideByN removes the accumulated factor N at the end.
  const double ur = x.real() + y.real(), ui = x.imag() + y.imag();
  double vr, vi;
  CMul(x.real() - y.real(), x.imag() - y.imag(), w.real(), w.imag(), vr, vi);
  x = Complex128(ur, ui);
  y = Complex128(vr, vi);
}

void DivideByN(std::span<Complex128> values, int N) {
  // Division by a power of two: multiplying by its exact reciprocal gives the
  // same bits.
  const double inv = 1.0 / static_cast<double>(N);
  for (int i = 0; i < N; ++i) values[static_cast<size_t>(i)] *= inv;
}

}  // namespace

// Computes only the first quarter's cosines, correctly rounded. Sines come from im[quarm - i] =
// re[i], and the other three quarters are sign-flipped copies, so symmetric roots match bit for
// bit. With M = 8 (quarm 2), roots 3, 5 and 7 are (−re[1], im[1]), (−re[1], −im[1]) and (re[1],
// −im[1]).
std::vector<Complex128> GetRootsComplex128(uint64_t NthRoot) {
  const uint64_t M = NthRoot;
  if (M < 4 || !IsPow2(static_cast<int64_t>(M))) Panicf("GetRootsComplex128: NthRoot={} must be a power of two >= 4", M);
  std::vector<Complex128> roots(M + 1);
  const uint64_t quarm = M / 4;
  const double angle = 6.283185307179586 / static_cast<double>(M);
  std::vector<double> re(M + 1, 0.0), im(M + 1, 0.0);
  utils::bignum::FreeMpfrCachesAtThreadEnd();
  // re[quarm] is never computed and stays exactly 0, so root quarm is exactly (0, 1).
  for (uint64_t i = 0; i < quarm; ++i) re[i] = CorrectlyRoundedCos(angle * static_cast<double>(i));
  for (uint64_t i = 0; i < quarm; ++i) im[quarm - i] += re[i];
  for (uint64_t i = 1; i <= quarm; ++i) {
    re[quarm + i] = -re[quarm - i];
    im[quarm + i] = im[quarm - i];
    re[2 * quarm + i] = -re[i];
    im[2 * quarm + i] = -im[i];
    re[3 * quarm + i] = re[quarm - i];
    im[3 * quarm + i] = -im[quarm - i];
  }
  // Both ends of the table are set exactly to 1, because index M repeats index 0.
  re[M] = re[0] = 1.0;
  im[M] = im[0] = 0.0;
  for (uint64_t i = 0; i <= M; ++i) roots[i] = Complex128(re[i], im[i]);
  return roots;
}

// Same layout as the double table, at prec bits. The angle step is 2π/M at that precision, cosines
// are computed for i = 1..quarm-1, the rest follows by the same reflections, and the quarter point
// is set exactly to i.
std::vector<Complex> GetRootsBigComplex(uint64_t NthRoot, uint32_t prec) {
  const uint64_t M = NthRoot;
  if (M < 4 || !IsPow2(static_cast<int64_t>(M))) Panicf("GetRootsBigComplex: NthRoot={} must be a power of two >= 4", M);
  if (prec < 4) Panicf("GetRootsBigComplex: precision {} is below 4 bits", prec);
  const uint64_t quarm = M / 4;
  Float e2ipi = Float(2, prec) * utils::bignum::Pi(prec);
  e2ipi.Quo(e2ipi, Float(static_cast<double>(M), prec));

  std::vector<Complex> roots(M + 1);
  for (auto& r : roots) r = Complex(Float(0.0, prec), Float(0.0, prec));
  roots[0].Real().SetDouble(1.0);
  Float angle(0.0, prec);
  for (uint64_t i = 1; i < quarm; ++i) {
    angle.Mul(e2ipi, Float(static_cast<double>(i), prec));
    roots[i].Real().Set(utils::bignum::Cos(angle));
  }
  for (uint64_t i = 1; i < quarm; ++i) roots[quarm - i].Imag().Set(roots[i].Real());
  roots[quarm].Real().SetDouble(0.0);
  roots[quarm].Imag().SetDouble(1.0);
  for (uint64_t i = 1; i <= quarm; ++i) {
    roots[quarm + i].Real().Neg(roots[quarm - i].Real());
    roots[quarm + i].Imag().Set(roots[quarm - i].Imag());
    roots[2 * quarm + i].Real().Neg(roots[i].Real());
    roots[2 * quarm + i].Imag().Neg(roots[i].Imag());
    roots[3 * quarm + i].Real().Set(roots[quarm - i].Real());
    roots[3 * quarm + i].Imag().Neg(roots[quarm - i].Imag());
  }
  roots[M].Set(roots[0]);
  return roots;
}

// Returns M/4 powers of 5 modulo M, using & (M - 1) as the reduction because M is a power of two.
// M = 16 gives 1, 5, 9, 13, and every entry is odd.
std::vector<int> RotationGroup(uint64_t NthRoot) {
  const uint64_t M = NthRoot;
  if (M < 4 || !IsPow2(static_cast<int64_t>(M))) Panicf("RotationGroup: NthRoot={} must be a power of two >= 4", M);
  std::vector<int> g(M / 4);
  uint64_t x = 1;
  for (auto& e : g) {
    e = static_cast<int>(x);
    x = (x * 5) & (M - 1);
  }
  return g;
}

// ---- plain double kernels ----

void SpecialFFTDouble(std::span<Complex128> values, int N, int M, std::span<const int> rotGroup,
                      std::span<const Complex128> roots) {
  CheckArgs("SpecialFFTDouble", values, N, M, rotGroup, roots);
  // Stages run on blocks of len = 2, 4, ..., N, with l = log2 len. The root of butterfly j depends
  // only on j and the stage, so every block of a stage uses the same roots.
  utils::BitReverseInPlaceSlice(values, N);
  const int logM = Log2(M);
  for (int len = 2, l = 1; len <= N; len <<= 1, ++l) {
    // gap is M/(4 len); with M = 64 and len = 4 it is 4.
    const int lenh = len >> 1, lenq = len << 2, gap = 1 << (logM - 2 - l);
    for (int i = 0; i < N; i += len) {
      for (int j = 0; j < lenh; ++j) {
        const int idx = FwdIdx(rotGroup[static_cast<size_t>(j)], lenq, gap);
        FwdButterfly(values[static_cast<size_t>(i + j)], values[static_cast<size_t>(i + j + lenh)],
                     roots[static_cast<size_t>(idx)]);
      }
    }
  }
}

void SpecialIFFTDouble(std::span<Complex128> values, int N, int M, std::span<const int> rotGroup,
                       std::span<const Complex128> roots) {
  CheckArgs("SpecialIFFTDouble", values, N, M, rotGroup, roots);
  const int logM = Log2(M);
  // Stages run from blocks of N down to 2 using the inverse roots. Division by N and the bit
  // reversal follow all stages, the reverse of the forward order.
  for (int len = N, l = Log2(N); len > 1; len >>= 1, --l) {
    const int lenh = len >> 1, lenq = len << 2, gap = 1 << (logM - 2 - l);
    for (int i = 0; i < N; i += len) {
      for (int j = 0; j < lenh; ++j) {
        const int idx = InvIdx(rotGroup[static_cast<size_t>(j)], lenq, gap);
        InvButterfly(values[static_cast<size_t>(i + j)], values[static_cast<size_t>(i + j + lenh)],
                     roots[static_cast<size_t>(idx)]);
      }
    }
  }
  DivideByN(values, N);
  utils::BitReverseInPlaceSlice(values, N);
}

// ---- arbitrary-precision kernels ----

void SpecialFFTArbitrary(std::span<Complex> values, int N, int M, std::span<const int> rotGroup,
                         std::span<const Complex> roots) {
  CheckArgs("SpecialFFTArbitrary", values, N, M, rotGroup, roots);
  utils::BitReverseInPlaceSlice(values, N);
  const int logM = Log2(M);
  // u, v and mul are reused by every butterfly of the transform.
  Complex u, v;
  ComplexMultiplier mul;
  for (int len = 2, l = 1; len <= N; len <<= 1, ++l) {
    const int lenh = len >> 1, lenq = len << 2, gap = 1 << (logM - 2 - l);
    for (int i = 0; i < N; i += len) {
      for (int j = 0; j < lenh; ++j) {
        const int idx = FwdIdx(rotGroup[static_cast<size_t>(j)], lenq, gap);
        Complex& x = values[static_cast<size_t>(i + j)];
        Complex& y = values[static_cast<size_t>(i + j + lenh)];
        // x and y are copied first, because both results need the old x.
        u.Set(x);
        v.Set(y);
        mul.Mul(v, roots[static_cast<size_t>(idx)], v);
        x.Add(u, v);
        y.Sub(u, v);
      }
    }
  }
}

void SpecialIFFTArbitrary(std::span<Complex> values, int N, int M, std::span<const int> rotGroup,
                          std::span<const Complex> roots) {
  CheckArgs("SpecialIFFTArbitrary", values, N, M, rotGroup, roots);
  const int logM = Log2(M);
  Complex u, v;
  ComplexMultiplier mul;
  for (int len = N, l = Log2(N); len > 1; len >>= 1, --l) {
    const int lenh = len >> 1, lenq = len << 2, gap = 1 << (logM - 2 - l);
    for (int i = 0; i < N; i += len) {
      for (int j = 0; j < lenh; ++j) {
        const int idx = InvIdx(rotGroup[static_cast<size_t>(j)], lenq, gap);
        Complex& x = values[static_cast<size_t>(i + j)];
        Complex& y = values[static_cast<size_t>(i + j + lenh)];
        // The sum and difference are formed in u and v before x and y are overwritten.
        u.Add(x, y);
        v.Sub(x, y);
        mul.Mul(v, roots[static_cast<size_t>(idx)], v);
        x.Set(u);
        y.Set(v);
      }
    }
  }
  // Division by the power of two N: exact in the exponent, then rounded to
  // the entry's precision like any quotient.
  const auto logN = static_cast<unsigned long>(Log2(N));
  // Entries whose precision reads 0 are left as they are.
  for (auto& c : std::span(values).first(static_cast<size_t>(N))) {
    if (c.Real().Prec() != 0) mpfr_div_2ui(c.Real().get_raw(), c.Real().get(), logN, MPFR_RNDN);
    if (c.Imag().Prec() != 0) mpfr_div_2ui(c.Imag().get_raw(), c.Imag().get(), logN, MPFR_RNDN);
  }
  utils::BitReverseInPlaceSlice(values, N);
}

// ---- planned double transforms ----

FFTPlan::FFTPlan(int M, std::span<const int> rotGroup, std::span<const Complex128> roots) : m_(M) {
  // Stage roots are stored one stage after another: stage l's lenh = 2^(l-1) roots start at offset
  // lenh - 1, so stages 1, 2 and 3 occupy 0, 1–2 and 3–6. A stage's roots do not depend on N, so a
  // transform of any smaller power of two uses the first logN stages of this table.
  if (!IsPow2(M) || M < 4) Panicf("FFTPlan: M={} must be a power of two >= 4", M);
  const int maxN = M / 4;
  logMaxN_ = Log2(maxN);
  CheckArgs("FFTPlan", std::span<const int>(rotGroup), maxN, M, rotGroup, roots);
  const int logM = Log2(M);
  const size_t total = static_cast<size_t>(maxN);  // sum over stages of len/2 is maxN - 1
  fwdRe_.assign(total, 0.0);
  fwdIm_.assign(total, 0.0);
  invRe_.assign(total, 0.0);
  invIm_.assign(total, 0.0);
  for (int l = 1; l <= logMaxN_; ++l) {
    const int len = 1 << l, lenh = len >> 1, lenq = len << 2, gap = 1 << (logM - 2 - l);
    for (int j = 0; j < lenh; ++j) {
      const size_t e = static_cast<size_t>(lenh - 1 + j);
      const int rot = rotGroup[static_cast<size_t>(j)];
      const Complex128 wf = roots[static_cast<size_t>(FwdIdx(rot, lenq, gap))];
      const Complex128 wi = roots[static_cast<size_t>(InvIdx(rot, lenq, gap))];
      fwdRe_[e] = wf.real();
      fwdIm_[e] = wf.imag();
      invRe_[e] = wi.real();
      invIm_[e] = wi.imag();
    }
  }
  rev_.assign(static_cast<size_t>(maxN), 0);
  for (int i = 0; i < maxN; ++i) {
    uint32_t r = 0;
    // rev_[i] is i reversed over logMaxN_ bits; with logMaxN_ = 4, 1 maps to 8.
    for (int b = 0; b < logMaxN_; ++b) r |= ((static_cast<uint32_t>(i) >> b) & 1u) << (logMaxN_ - 1 - b);
    rev_[static_cast<size_t>(i)] = r;
    // Each pair is listed once, smaller index first, so one pass over the list performs the
    // full-size reversal.
    if (static_cast<uint32_t>(i) < r) {
      swaps_.push_back(static_cast<uint32_t>(i));
      swaps_.push_back(r);
    }
  }
}

namespace {

#if defined(__GNUC__)
#define MORVEL_FFT_INLINE inline __attribute__((always_inline))
#else
#define MORVEL_FFT_INLINE inline
#endif

// Swaps entries i and rev(i) = table[i] >> shift (a bit reversal of log2 n
// bits); shift 0 takes the list of pairs.
void BitReverseSplit(double* re, double* im, int n, const uint32_t* table, int shift,
                     const std::vector<uint32_t>& pairs) {
  if (shift == 0) {
    const uint32_t* p = pairs.data();
    for (size_t k = 0; k < pairs.size(); k += 2) {
      const uint32_t i = p[k], j = p[k + 1];
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
    return;
  }
  for (int i = 1; i < n; ++i) {
    // For i < n, the logMaxN_-bit reversal shifted right by logMaxN_ - logN is the logN-bit
    // reversal. With 16 entries and n = 4, 1 maps to 8, and 8 >> 2 = 2. Swapping only when i < j
    // moves each pair once, and index 0 maps to itself.
    const int j = static_cast<int>(table[i] >> shift);
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
}

// The butterfly stages. The bodies are compiled twice (plain and, on x86-64,
// for 512-bit vectors); the vector build performs the same IEEE operations
// lane by lane (no fused multiply-add), so both give the same bits.
MORVEL_FFT_INLINE void ForwardStagesBody(double* re, double* im, int n, int logN, const double* wRe,
                                         const double* wIm) {
  // Stage l reads its roots from offset lenh - 1, the constructor's layout. The x and y halves of
  // a block are disjoint, as the restrict qualifiers require.
  for (int l = 1; l <= logN; ++l) {
    const int lenh = 1 << (l - 1), len = lenh << 1;
    const double* __restrict wr = wRe + (lenh - 1);
    const double* __restrict wi = wIm + (lenh - 1);
    for (int i = 0; i < n; i += len) {
      double* __restrict xr = re + i;
      double* __restrict xi = im + i;
      double* __restrict yr = re + i + lenh;
      double* __restrict yi = im + i + lenh;
      for (int j = 0; j < lenh; ++j) {
        const double ar = yr[j], ai = yi[j];
        // These are the same operations, in the same order, as FwdButterfly.
        const double vr = ar * wr[j] - ai * wi[j];
        const double vi = ar * wi[j] + ai * wr[j];
        const double ur = xr[j], ui = xi[j];
        xr[j] = ur + vr;
        xi[j] = ui + vi;
        yr[j] = ur - vr;
        yi[j] = ui - vi;
      }
    }
  }
}

// The inverse stages; the last one (blocks of two) also multiplies by 1/n
// (a power of two, so the product equals the division).
MORVEL_FFT_INLINE void InverseStagesBody(double* re, double* im, int n, int logN, const double* wRe,
                                         const double* wIm) {
  // Stages run from logN down to 2. The last stage, on blocks of two, is done separately below so
  // that the scaling by 1/n folds into it.
  for (int l = logN; l >= 2; --l) {
    const int lenh = 1 << (l - 1), len = lenh << 1;
    const double* __restrict wr = wRe + (lenh - 1);
    const double* __restrict wi = wIm + (lenh - 1);
    for (int i = 0; i < n; i += len) {
      double* __restrict xr = re + i;
      double* __restrict xi = im + i;
      double* __restrict yr = re + i + lenh;
      double* __restrict yi = im + i + lenh;
      for (int j = 0; j < lenh; ++j) {
        const double ar = xr[j], ai = xi[j], br = yr[j], bi = yi[j];
        const double dr = ar - br, di = ai - bi;
        xr[j] = ar + br;
        xi[j] = ai + bi;
        yr[j] = dr * wr[j] - di * wi[j];
        yi[j] = dr * wi[j] + di * wr[j];
      }
    }
  }
  const double inv = 1.0 / static_cast<double>(n);
  if (logN == 0) return;  // n = 1: the division by 1 changes nothing
  // Stage 1 has a single root, at offset 0.
  const double w0r = wRe[0], w0i = wIm[0];
  // Each result is multiplied by inv; for n = 8, inv is 0.125.
  for (int i = 0; i < n; i += 2) {
    const double ar = re[i], ai = im[i], br = re[i + 1], bi = im[i + 1];
    const double dr = ar - br, di = ai - bi;
    re[i] = (ar + br) * inv;
    im[i] = (ai + bi) * inv;
    re[i + 1] = (dr * w0r - di * w0i) * inv;
    im[i + 1] = (dr * w0i + di * w0r) * inv;
  }
}

void ForwardStagesPlain(double* re, double* im, int n, int logN, const double* wRe, const double* wIm) {
  ForwardStagesBody(re, im, n, logN, wRe, wIm);
}
void InverseStagesPlain(double* re, double* im, int n, int logN, const double* wRe, const double* wIm) {
  InverseStagesBody(re, im, n, logN, wRe, wIm);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define MORVEL_FFT_VECTOR 1
__attribute__((target("avx512f"))) void ForwardStagesAvx512(double* re, double* im, int n, int logN, const double* wRe,
                                                       const double* wIm) {
  ForwardStagesBody(re, im, n, logN, wRe, wIm);
}
__attribute__((target("avx512f"))) void InverseStagesAvx512(double* re, double* im, int n, int logN, const double* wRe,
                                                       const double* wIm) {
  InverseStagesBody(re, im, n, logN, wRe, wIm);
}
#endif

using StagesFn = void (*)(double*, double*, int, int, const double*, const double*);

struct StageKernels {
  StagesFn forward = ForwardStagesPlain;
  StagesFn inverse = InverseStagesPlain;
};

// Chosen once, on the first call, through a function-local static whose initialization C++ makes
// thread-safe. The AVX-512 pair is used only when the CPU reports AVX512F.
const StageKernels& Kernels() {
  static const StageKernels k = [] {
    StageKernels s;
#if defined(MORVEL_FFT_VECTOR)
    if (utils::Cpu().Has(utils::kCpuAvx512F)) {
      s.forward = ForwardStagesAvx512;
      s.inverse = InverseStagesAvx512;
    }
#endif
    return s;
  }();
  return k;
}

}  // namespace

// Works on split real and imaginary arrays of 1 << logN entries each. When logN equals logMaxN_,
// the shift is 0 and the precomputed pair list is used; logN = 0 leaves the single value
// unchanged.
void FFTPlan::Forward(double* re, double* im, int logN) const {
  if (logN < 0 || logN > logMaxN_) Panicf("FFTPlan.Forward: logN={} outside [0, {}]", logN, logMaxN_);
  const int n = 1 << logN;
  BitReverseSplit(re, im, n, rev_.data(), logMaxN_ - logN, swaps_);
  Kernels().forward(re, im, n, logN, fwdRe_.data(), fwdIm_.data());
}

// Runs the stages first and the bit reversal last, the reverse of Forward, and leaves the results
// already divided by n.
void FFTPlan::Inverse(double* re, double* im, int logN) const {
  if (logN < 0 || logN > logMaxN_) Panicf("FFTPlan.Inverse: logN={} outside [0, {}]", logN, logMaxN_);
  const int n = 1 << logN;
  Kernels().inverse(re, im, n, logN, invRe_.data(), invIm_.data());
  BitReverseSplit(re, im, n, rev_.data(), logMaxN_ - logN, swaps_);
}

}  // namespace pelorin::schemes::ckks
