#include "pelorin/schemes/ckks/fixed_point.hpp"

#include <mpfr.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>

#include "pelorin/ring/modular.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/cpu.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/wide.hpp"

namespace pelorin::schemes::ckks {

using ring::BRedAdd;
using ring::BRedConstantT;

namespace {

constexpr double kTwo64 = 18446744073709551616.0;
constexpr uint64_t kTwo61 = uint64_t{1} << 61;
// Products with more bits than this are refused (a big float of absurd
// magnitude would otherwise become a gigantic integer).
constexpr long kMaxProductBits = 1L << 20;

// The moduli and Barrett constants of a ring's rows 0..level, held inline
// up to kInline rows (every chain in use), so that a conversion allocates
// nothing; longer chains spill to the heap.
struct Moduli {
  static constexpr int kInline = 64;
  int rows = 0;
  const uint64_t* q = nullptr;
  const BRedConstantT* u = nullptr;
  std::array<uint64_t, kInline> qInline;
  std::array<BRedConstantT, kInline> uInline;
  std::vector<uint64_t> qs;
  std::vector<BRedConstantT> us;
  explicit Moduli(const ring::Ring& r) {
    rows = r.Level() + 1;
    const auto& subs = r.SubRings();
    uint64_t* qw = qInline.data();
    BRedConstantT* uw = uInline.data();
    if (rows > kInline) {
      qs.resize(static_cast<size_t>(rows));
      us.resize(static_cast<size_t>(rows));
      qw = qs.data();
      uw = us.data();
    }
    for (int j = 0; j < rows; ++j) {
      qw[j] = subs[static_cast<size_t>(j)]->Modulus;
      uw[j] = subs[static_cast<size_t>(j)]->BRedConstant;
    }
    q = qw;
    u = uw;
  }
  Moduli(const Moduli&) = delete;
  Moduli& operator=(const Moduli&) = delete;
};

void CheckRows(const ring::Ring& r, const ring::Poly& coeffs, size_t need) {
  if (coeffs.Level() < r.Level()) utils::Panicf("fixed-point conversion: polynomial has {} rows, level {} needs {}",
                                                coeffs.Level() + 1, r.Level(), r.Level() + 1);
  for (int j = 0; j <= r.Level(); ++j)
    if (coeffs.Row(j).size() < need)
      utils::Panicf("fixed-point conversion: row {} has {} coefficients, {} needed", j, coeffs.Row(j).size(), need);
}

// The residue of an integral double d >= 2^64 modulo q: d = m 2^e.
uint64_t ResidueOfLargeDouble(double d, uint64_t q, const BRedConstantT& u) {
  int E = 0;
  const double f = std::frexp(d, &E);  // d = f 2^E, f in [0.5, 1)
  const auto m = static_cast<uint64_t>(std::ldexp(f, 53));
  const auto e = static_cast<uint64_t>(E - 53);
  return ring::BRed(BRedAdd(m, q, u), ring::ModExp(2, e, q), q, u);
}

// Writes coefficient i of every row for a value whose product with the scale
// is known to be finite.
inline void WriteOne(const Moduli& mo, ring::Poly& coeffs, size_t i, double value, double scale) {
  if (value == 0) {
    for (int j = 0; j < mo.rows; ++j) coeffs.Coeffs[static_cast<size_t>(j)][i] = 0;
    return;
  }
  const bool neg = value < 0;
  const double xFlo = value * (neg ? -scale : scale);
  if (xFlo < kTwo64) {
    const auto x = static_cast<uint64_t>(xFlo + 0.5);
    if (!neg) {
      for (int j = 0; j < mo.rows; ++j)
        coeffs.Coeffs[static_cast<size_t>(j)][i] = x < kTwo61 ? x : BRedAdd(x, mo.q[j], mo.u[j]);
    } else {
      for (int j = 0; j < mo.rows; ++j) {
        const uint64_t q = mo.q[j];
        coeffs.Coeffs[static_cast<size_t>(j)][i] = x <= q ? q - x : q - BRedAdd(x, q, mo.u[j]);
      }
    }
    return;
  }
  for (int j = 0; j < mo.rows; ++j) {
    const uint64_t r = ResidueOfLargeDouble(xFlo, mo.q[j], mo.u[j]);
    coeffs.Coeffs[static_cast<size_t>(j)][i] = neg ? mo.q[j] - r : r;
  }
}

inline bool ProductFinite(double v, double scale) { return std::fabs(v) * scale <= DBL_MAX; }

Error NotFinite(size_t k) {
  return utils::Errorf("value {} is not finite or its product with the scale overflows a double", k);
}

// The same for a coefficient of the slots' encoding, which mixes every
// value: the caller names the values it encoded.
Error NotFiniteCoefficient() {
  return Error::New("the values' encoding has a coefficient whose product with the scale is not finite or "
                    "overflows a double");
}

// The magnitude check of arbitrary-precision products; what names the
// entry ("value" or "coefficient").
Error CheckBig(const Float& v, const Float& scale, size_t k, std::string_view what = "value") {
  if (v.IsInf()) return utils::Errorf("{} {} is not finite", what, k);
  if (v.IsZero() || scale.IsZero()) return {};
  if (mpfr_get_exp(v.get()) + mpfr_get_exp(scale.get()) > kMaxProductBits)
    return utils::Errorf("{} {} times the scale exceeds 2^{}", what, k, kMaxProductBits);
  return {};
}

// floor(x*scale +- 0.5) into z, the working float xFlo fixing the precision.
void RoundProduct(const Float& scale, const Float& part, Float& xFlo, const Float& half, mpz_class& z) {
  xFlo.Mul(scale, part);
  if (part.Sign() < 0) {
    xFlo.Sub(xFlo, half);
  } else {
    xFlo.Add(xFlo, half);
  }
  // Truncated in place (exact: the integer part of a float fits its
  // precision), then read out as mantissa and exponent; unlike mpfr_get_z
  // this needs no temporary float.
  mpfr_trunc(xFlo.get_raw(), xFlo.get());
  const mpfr_exp_t e = mpfr_get_z_2exp(z.get_mpz_t(), xFlo.get());
  if (e > 0) {
    mpz_mul_2exp(z.get_mpz_t(), z.get_mpz_t(), static_cast<mp_bitcnt_t>(e));
  } else if (e < 0) {
    mpz_tdiv_q_2exp(z.get_mpz_t(), z.get_mpz_t(), static_cast<mp_bitcnt_t>(-e));
  }
}

void WriteResidues(const Moduli& mo, ring::Poly& coeffs, size_t i, const mpz_class& z) {
  for (int j = 0; j < mo.rows; ++j) coeffs.Coeffs[static_cast<size_t>(j)][i] = ResidueOf(z, mo.q[j], mo.u[j]);
}

}  // namespace

uint64_t ResidueOf(const mpz_class& z, uint64_t q, const BRedConstantT& u) {
  const mpz_srcptr p = z.get_mpz_t();
  const size_t n = mpz_size(p);
  // Horner over the limbs from the top: r <- r 2^bits + limb (mod q).
  constexpr int kBits = GMP_NUMB_BITS;
  const uint64_t base = kBits >= 64 ? BRedAdd(0 - q, q, u) : BRedAdd(uint64_t{1} << (kBits % 64), q, u);
  uint64_t r = 0;
  for (size_t i = n; i-- > 0;) {
    const auto limb = static_cast<uint64_t>(mpz_getlimbn(p, static_cast<mp_size_t>(i)));
    r = ring::CRed(ring::BRed(r, base, q, u) + BRedAdd(limb, q, u), q);
  }
  if (mpz_sgn(p) < 0 && r != 0) r = q - r;
  return r;
}

Error SingleFloat64ToFixedPointCRT(const ring::Ring& r, int i, double value, double scale, ring::Poly& coeffs) {
  if (!ProductFinite(value, scale)) return NotFinite(static_cast<size_t>(i));
  CheckRows(r, coeffs, static_cast<size_t>(i) + 1);
  WriteOne(Moduli(r), coeffs, static_cast<size_t>(i), value, scale);
  return {};
}

Error Float64ToFixedPointCRT(const ring::Ring& r, std::span<const double> values, double scale, ring::Poly& coeffs) {
  for (size_t k = 0; k < values.size(); ++k)
    if (!ProductFinite(values[k], scale)) return NotFinite(k);
  const Moduli mo(r);
  const size_t N = static_cast<size_t>(r.N());
  CheckRows(r, coeffs, std::max(N, values.size()));
  for (size_t k = 0; k < values.size(); ++k) WriteOne(mo, coeffs, k, values[k], scale);
  for (int j = 0; j < mo.rows; ++j) {
    auto row = coeffs.Row(j);
    std::fill(row.begin() + static_cast<ptrdiff_t>(values.size()), row.begin() + static_cast<ptrdiff_t>(N), 0);
  }
  return {};
}

Error Complex128ToFixedPointCRT(const ring::Ring& r, std::span<const std::complex<double>> values, double scale,
                                ring::Poly& coeffs) {
  const bool standard = r.Type() == ring::Type::Standard;
  for (size_t k = 0; k < values.size(); ++k)
    if (!ProductFinite(values[k].real(), scale) || (standard && !ProductFinite(values[k].imag(), scale)))
      return NotFinite(k);
  const Moduli mo(r);
  const size_t n = values.size(), N = static_cast<size_t>(r.N());
  const size_t start = standard ? 2 * n : n;
  CheckRows(r, coeffs, std::max(N, start));
  for (size_t k = 0; k < n; ++k) WriteOne(mo, coeffs, k, values[k].real(), scale);
  if (standard)
    for (size_t k = 0; k < n; ++k) WriteOne(mo, coeffs, n + k, values[k].imag(), scale);
  for (int j = 0; j < mo.rows; ++j) {
    auto row = coeffs.Row(j);
    if (start < N) std::fill(row.begin() + static_cast<ptrdiff_t>(start), row.begin() + static_cast<ptrdiff_t>(N), 0);
  }
  return {};
}

namespace {

#if defined(__GNUC__)
#define MORVEL_FP_INLINE inline __attribute__((always_inline))
#else
#define MORVEL_FP_INLINE inline
#endif

// The rounded magnitudes x = floor(|v_k| scale + 0.5) of n values as signed
// words t_k (x, or ~x for a negative value) and whether some x is not below
// qmin (or the product is too large to convert).
MORVEL_FP_INLINE bool RoundSignedBody(const double* __restrict v, uint64_t* __restrict t, size_t n, double scale,
                                      uint64_t qmin) {
  uint64_t slow = 0;
  for (size_t k = 0; k < n; ++k) {
    const double value = v[k];
    const double xFlo = std::fabs(value) * scale;
    const bool inRange = xFlo < 0x1p62;
    const auto x = static_cast<uint64_t>(static_cast<int64_t>((inRange ? xFlo : 0.0) + 0.5));
    slow |= static_cast<uint64_t>(!inRange) | static_cast<uint64_t>(x >= qmin);
    t[k] = value < 0 ? ~x : x;
  }
  return slow != 0;
}

// A signed word t to its residue modulo q: x, or q - x (q for x = 0); x < q.
MORVEL_FP_INLINE void SignedToResiduesBody(const uint64_t* __restrict t, uint64_t* __restrict out, size_t n,
                                           uint64_t q) {
  const uint64_t q1 = q + 1;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t mask = static_cast<uint64_t>(static_cast<int64_t>(t[k]) >> 63);
    out[k] = t[k] + (mask & q1);
  }
}

// Every row from the signed words in the first one (rewritten last, in place).
MORVEL_FP_INLINE void RowsFromSignedBody(uint64_t* const* rows, const uint64_t* q, int nrows, size_t n) {
  uint64_t* t = rows[0];
  for (int j = 1; j < nrows; ++j) SignedToResiduesBody(t, rows[j], n, q[j]);
  const uint64_t q01 = q[0] + 1;
  for (size_t k = 0; k < n; ++k) t[k] += static_cast<uint64_t>(static_cast<int64_t>(t[k]) >> 63) & q01;
}

// WriteOne's word for a signed word t of magnitude x < 2^62, without its
// branches (the signs of encoded values are random): a positive value gives x
// itself below 2^61 and its residue r = BRedAdd(x) from there; a negative one
// q - x up to q and q - r beyond. hi(x*u0) is built from 32-bit halves, which
// vector units multiply.
MORVEL_FP_INLINE uint64_t WideResidue(uint64_t t, uint64_t q, uint64_t u0) {
  const uint64_t m = static_cast<uint64_t>(static_cast<int64_t>(t) >> 63);
  const uint64_t x = t ^ m;
  const auto x0 = static_cast<uint32_t>(x), x1 = static_cast<uint32_t>(x >> 32);
  const auto u00 = static_cast<uint32_t>(u0), u01 = static_cast<uint32_t>(u0 >> 32);
  const uint64_t ll = uint64_t{x0} * u00;
  const uint64_t mid = uint64_t{x0} * u01 + (ll >> 32);
  const uint64_t mid2 = uint64_t{x1} * u00 + (mid & 0xffffffff);
  const uint64_t hi = uint64_t{x1} * u01 + (mid >> 32) + (mid2 >> 32);
  uint64_t r = x - q * hi;
  r = r >= q ? r - q : r;
  const uint64_t pos = x < kTwo61 ? x : r;
  const uint64_t neg = q - (x <= q ? x : r);
  return (pos & ~m) | (neg & m);
}

// Every row from the signed words in the first one (rewritten last, in
// place), for magnitudes below 2^62.
MORVEL_FP_INLINE void RowsFromSignedWideBody(uint64_t* const* rows, const uint64_t* q, const BRedConstantT* u,
                                             int nrows, size_t n) {
  const uint64_t* __restrict t = rows[0];
  for (int j = 1; j < nrows; ++j) {
    uint64_t* __restrict out = rows[j];
    const uint64_t qj = q[j], uj = u[j][0];
    for (size_t k = 0; k < n; ++k) out[k] = WideResidue(t[k], qj, uj);
  }
  uint64_t* t0 = rows[0];
  const uint64_t q0 = q[0], u0 = u[0][0];
  for (size_t k = 0; k < n; ++k) t0[k] = WideResidue(t0[k], q0, u0);
}

bool RoundSignedPlain(const double* v, uint64_t* t, size_t n, double scale, uint64_t qmin) {
  return RoundSignedBody(v, t, n, scale, qmin);
}
void RowsFromSignedPlain(uint64_t* const* rows, const uint64_t* q, int nrows, size_t n) {
  RowsFromSignedBody(rows, q, nrows, n);
}
void RowsFromSignedWidePlain(uint64_t* const* rows, const uint64_t* q, const BRedConstantT* u, int nrows, size_t n) {
  RowsFromSignedWideBody(rows, q, u, nrows, n);
}

// The same loops built for 512-bit vectors (with their double-to-integer
// conversions); integer results, so the same words.
#if defined(__x86_64__) && defined(__GNUC__)
#define MORVEL_FP_VECTOR 1
__attribute__((target("avx512f,avx512dq"))) bool RoundSignedAvx512(const double* v, uint64_t* t, size_t n,
                                                                   double scale, uint64_t qmin) {
  return RoundSignedBody(v, t, n, scale, qmin);
}
__attribute__((target("avx512f,avx512dq"))) void RowsFromSignedAvx512(uint64_t* const* rows, const uint64_t* q,
                                                                      int nrows, size_t n) {
  RowsFromSignedBody(rows, q, nrows, n);
}
__attribute__((target("avx512f,avx512dq"))) void RowsFromSignedWideAvx512(uint64_t* const* rows, const uint64_t* q,
                                                                          const BRedConstantT* u, int nrows,
                                                                          size_t n) {
  RowsFromSignedWideBody(rows, q, u, nrows, n);
}
#endif

struct DenseKernels {
  bool (*round)(const double*, uint64_t*, size_t, double, uint64_t) = RoundSignedPlain;
  void (*rows)(uint64_t* const*, const uint64_t*, int, size_t) = RowsFromSignedPlain;
  void (*rowsWide)(uint64_t* const*, const uint64_t*, const BRedConstantT*, int, size_t) = RowsFromSignedWidePlain;
};

const DenseKernels& Dense() {
  static const DenseKernels k = [] {
    DenseKernels d;
#if defined(MORVEL_FP_VECTOR)
    if (utils::Cpu().Has(utils::kCpuAvx512F | utils::kCpuAvx512DQ)) {
      d.round = RoundSignedAvx512;
      d.rows = RowsFromSignedAvx512;
      d.rowsWide = RowsFromSignedWideAvx512;
    }
#endif
    return d;
  }();
  return k;
}

// WriteOne for n values at positions offset..offset+n-1. The first row
// receives x or ~x for every rounded magnitude x below 2^62, and every row is
// derived from it without branches (the signs of encoded values are random):
// as their own residues (q_j - x when negative) when every x is below every
// q_j, else by WideResidue. Values outside that range are written by WriteOne
// afterwards.
void WriteMany(const Moduli& mo, ring::Poly& coeffs, size_t offset, const double* v, size_t n, double scale) {
  constexpr int kMaxRows = 64;
  uint64_t* rowsLocal[kMaxRows];
  std::vector<uint64_t*> rowsHeap;
  uint64_t** rows = rowsLocal;
  if (mo.rows > kMaxRows) {
    rowsHeap.resize(static_cast<size_t>(mo.rows));
    rows = rowsHeap.data();
  }
  uint64_t qmin = ~uint64_t{0};
  for (int j = 0; j < mo.rows; ++j) {
    rows[j] = coeffs.Row(j).data() + offset;
    qmin = std::min(qmin, mo.q[j]);
  }
  const DenseKernels& kern = Dense();
  if (!kern.round(v, rows[0], n, scale, qmin)) {
    kern.rows(rows, mo.q, mo.rows, n);
    return;
  }
  kern.rowsWide(rows, mo.q, mo.u, mo.rows, n);
  for (size_t k = 0; k < n; ++k) {
    if (!(std::fabs(v[k]) * scale < 0x1p62)) WriteOne(mo, coeffs, offset + k, v[k], scale);
  }
}

// The largest and the smallest entry (from 0: the largest positive one and
// the most negative one), and whether some entry is NaN. Comparisons and
// selections alone, which vector units do in one instruction each.
MORVEL_FP_INLINE bool ScanRange(const double* v, size_t n, double& hi, double& lo) {
  bool nan = false;
  double h = hi, l = lo;
  for (size_t k = 0; k < n; ++k) {
    const double x = v[k];
    nan |= x != x;
    h = x > h ? x : h;
    l = x < l ? x : l;
  }
  hi = h;
  lo = l;
  return nan;
}

// The magnitude a coefficient of magnitude h is written with, as the
// writers round it (h * scale, plus 0.5 and truncated below 2^62, where the
// product is not yet integral), as a double: an integer.
double RoundedMagnitude(double h, double scale) {
  const double m = h * scale;
  return m < 0x1p62 ? std::trunc(m + 0.5) : m;
}

Error OutsideWindow(const CoefficientWindow& w, double log2Scale) {
  if (w.Empty()) {
    return utils::Errorf(
        "the noise of the encryption leaves no room at level {}: its bound (about {}) fills +-Q/2 (about +-{}), "
        "where no value, not even 0, would come back",
        w.level, utils::PowerOfTwoText(w.log2Margin), utils::PowerOfTwoText(w.log2Half));
  }
  return utils::Errorf(
      "the values do not fit level {}: at scale {} their encoding has a coefficient outside +-Q/2 (about +-{}), "
      "where they would not come back",
      w.level, utils::PowerOfTwoText(log2Scale), utils::PowerOfTwoText(w.log2Half));
}

}  // namespace

namespace {

// The largest double not above z (infinity past the doubles): mpz_get_d
// truncates towards 0, which is down only for z >= 0.
double DoubleDown(const mpz_class& z) {
  double d = mpz_get_d(z.get_mpz_t());
  if (sgn(z) < 0 && mpz_cmp_d(z.get_mpz_t(), d) < 0) d = std::nextafter(d, -HUGE_VAL);
  return d;
}

}  // namespace

std::vector<CoefficientWindow> CoefficientWindow::OfRing(const ring::Ring& ringQ, const mpz_class& margin) {
  if (sgn(margin) < 0) utils::Panic("CoefficientWindow: negative margin");
  std::vector<CoefficientWindow> out;
  const std::vector<mpz_class>& moduli = ringQ.ModulusAtLevel();
  out.reserve(moduli.size());
  for (size_t l = 0; l < moduli.size(); ++l) {
    CoefficientWindow w;
    w.level = static_cast<int>(l);
    const mpz_class& Q = moduli[l];
    w.maxPositive = (Q - 3) / 2 - margin;
    w.maxNegative = (Q + 1) / 2 - margin;
    w.maxPositiveDown = DoubleDown(w.maxPositive);
    w.maxNegativeDown = DoubleDown(w.maxNegative);
    w.log2Half = utils::bignum::Log2Approx(Q) - 1;
    w.log2Margin = sgn(margin) > 0 ? utils::bignum::Log2Approx(margin) : -HUGE_VAL;
    out.push_back(std::move(w));
  }
  return out;
}

Error DenseToFixedPointCRT(const ring::Ring& r, const double* re, const double* im, size_t n, double scale,
                           ring::Poly& coeffs, const CoefficientWindow* window) {
  const bool standard = r.Type() == ring::Type::Standard;
  double hi = 0, lo = 0;
  bool nan = ScanRange(re, n, hi, lo);
  if (standard) nan |= ScanRange(im, n, hi, lo);
  const double hiPos = hi, hiNeg = -lo;
  // Every product is finite when the largest magnitude's is.
  if (nan || !ProductFinite(std::max(hiPos, hiNeg), scale)) return NotFiniteCoefficient();
  // The rounding is monotone in the magnitude: the largest of each sign
  // decides for all.
  if (window != nullptr && (window->Empty() || RoundedMagnitude(hiPos, scale) > window->maxPositiveDown ||
                            RoundedMagnitude(hiNeg, scale) > window->maxNegativeDown)) {
    return OutsideWindow(*window, std::log2(scale));
  }
  const Moduli mo(r);
  CheckRows(r, coeffs, standard ? 2 * n : n);
  WriteMany(mo, coeffs, 0, re, n, scale);
  if (standard) WriteMany(mo, coeffs, n, im, n, scale);
  return {};
}

Error ComplexArbitraryToFixedPointCRT(const ring::Ring& r, std::span<const Complex> values, const Float& scale,
                                      ring::Poly& coeffs, const CoefficientWindow* window) {
  const bool standard = r.Type() == ring::Type::Standard;
  // The largest part of each sign, found with the magnitude checks: the
  // rounding is monotone in the part, so those two decide the window.
  const Float* hiPos = nullptr;
  const Float* hiNeg = nullptr;
  auto consider = [&](const Float& v, size_t k) -> Error {
    if (Error e = CheckBig(v, scale, k, "coefficient")) return e;
    const int sign = v.Sign();
    if (sign > 0 && (hiPos == nullptr || mpfr_cmp(v.get(), hiPos->get()) > 0)) hiPos = &v;
    if (sign < 0 && (hiNeg == nullptr || mpfr_cmp(v.get(), hiNeg->get()) < 0)) hiNeg = &v;
    return {};
  };
  for (size_t k = 0; k < values.size(); ++k) {
    if (Error e = consider(values[k].Real(), k)) return e;
    if (standard)
      if (Error e = consider(values[k].Imag(), k)) return e;
  }
  const Moduli mo(r);
  const size_t n = values.size();
  CheckRows(r, coeffs, standard ? 2 * n : n);
  Float xFlo;  // fresh: the first product fixes its precision
  const Float half(0.5, 0);
  mpz_class z;
  if (window != nullptr) {
    // Rounded as they would be written: nothing is written when either
    // falls outside.
    // A window left empty by its margin takes nothing, 0 included.
    bool fits = sgn(window->maxPositive) >= 0;
    Float probe;  // apart from xFlo, whose precision the writing fixes
    if (hiPos != nullptr) {
      RoundProduct(scale, *hiPos, probe, half, z);
      fits &= mpz_cmp(z.get_mpz_t(), window->maxPositive.get_mpz_t()) <= 0;
    }
    if (hiNeg != nullptr) {
      RoundProduct(scale, *hiNeg, probe, half, z);
      fits &= mpz_cmpabs(z.get_mpz_t(), window->maxNegative.get_mpz_t()) <= 0;
    }
    if (!fits) return OutsideWindow(*window, utils::bignum::Log2Approx(scale));
  }
  for (size_t k = 0; k < n; ++k) {
    RoundProduct(scale, values[k].Real(), xFlo, half, z);
    WriteResidues(mo, coeffs, k, z);
  }
  if (standard) {
    for (size_t k = 0; k < n; ++k) {
      RoundProduct(scale, values[k].Imag(), xFlo, half, z);
      WriteResidues(mo, coeffs, n + k, z);
    }
  }
  return {};
}

Error BigFloatToFixedPointCRT(const ring::Ring& r, std::span<const Float> values, const Float& scale,
                              ring::Poly& coeffs) {
  for (size_t k = 0; k < values.size(); ++k)
    if (Error e = CheckBig(values[k], scale, k)) return e;
  const Moduli mo(r);
  const size_t N = static_cast<size_t>(r.N());
  CheckRows(r, coeffs, std::max(N, values.size()));
  uint32_t prec = values.empty() ? 0 : values[0].Prec();
  if (prec == 0) prec = scale.Prec() != 0 ? scale.Prec() : 53;
  Float xFlo(0.0, prec);
  const Float half(0.5, prec);
  mpz_class z;
  for (size_t k = 0; k < values.size(); ++k) {
    if (values[k].IsZero()) {
      for (int j = 0; j < mo.rows; ++j) coeffs.Coeffs[static_cast<size_t>(j)][k] = 0;
      continue;
    }
    RoundProduct(scale, values[k], xFlo, half, z);
    WriteResidues(mo, coeffs, k, z);
  }
  for (int j = 0; j < mo.rows; ++j) {
    auto row = coeffs.Row(j);
    std::fill(row.begin() + static_cast<ptrdiff_t>(values.size()), row.begin() + static_cast<ptrdiff_t>(N), 0);
  }
  return {};
}

// ---- reconstruction ----

namespace {

int WordsOf(const mpz_class& z) { return static_cast<int>((mpz_sizeinbase(z.get_mpz_t(), 2) + 63) / 64); }

void ToWords(const mpz_class& z, int W, uint64_t* out) {
  if (WordsOf(z) > W) utils::Panic("CRTReconstructor: constant wider than its slot");
  std::fill(out, out + W, 0);
  size_t count = 0;
  if (sgn(z) != 0) mpz_export(out, &count, -1, sizeof(uint64_t), 0, 0, z.get_mpz_t());
}

// a <- a - b over W words (two's complement).
inline void SubWords(uint64_t* a, const uint64_t* b, int W) {
  uint64_t borrow = 0;
  for (int w = 0; w < W; ++w) a[w] = utils::Sub64(a[w], b[w], borrow, &borrow);
}
inline void AddWords(uint64_t* a, const uint64_t* b, int W) {
  uint64_t carry = 0;
  for (int w = 0; w < W; ++w) a[w] = utils::Add64(a[w], b[w], carry, &carry);
}
// Sign of a - b (true when a < b) for two's complement words.
inline bool LessWords(const uint64_t* a, const uint64_t* b, int W) {
  uint64_t borrow = 0, top = 0;
  for (int w = 0; w < W; ++w) top = utils::Sub64(a[w], b[w], borrow, &borrow);
  return (top >> 63) != 0;
}

}  // namespace

CRTReconstructor::CRTReconstructor(const ring::Ring& ringQ) {
  const int L = ringQ.MaxLevel();
  const auto& subs = ringQ.SubRings();
  levels_.resize(static_cast<size_t>(L + 1));
  for (int l = 0; l <= L; ++l) {
    Level& lv = levels_[static_cast<size_t>(l)];
    const mpz_class& Q = ringQ.ModulusAtLevel()[static_cast<size_t>(l)];
    const int W = WordsOf(Q) + 1;
    lv.words = W;
    const auto n = static_cast<size_t>(l + 1);
    lv.q.resize(n);
    lv.u.resize(n);
    lv.qhatInv.resize(n);
    lv.qhatInvShoup.resize(n);
    lv.qhatWords.resize(n);
    lv.qInv.resize(n);
    lv.qhat.assign(n * static_cast<size_t>(W), 0);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t q = subs[i]->Modulus;
      lv.q[i] = q;
      lv.u[i] = subs[i]->BRedConstant;
      lv.qInv[i] = 1.0 / static_cast<double>(q);
      const mpz_class qz = utils::bignum::NewIntU64(q);
      const mpz_class qhat = Q / qz;
      mpz_class inv = qhat % qz;
      mpz_invert(inv.get_mpz_t(), inv.get_mpz_t(), qz.get_mpz_t());
      lv.qhatInv[i] = utils::bignum::LowU64(inv);
      lv.qhatInvShoup[i] = utils::bignum::LowU64(mpz_class((inv << 64) / qz));
      lv.qhatWords[i] = WordsOf(qhat);
      ToWords(qhat, W, lv.qhat.data() + i * static_cast<size_t>(W));
    }
    lv.kQ.assign((n + 2) * static_cast<size_t>(W), 0);
    for (size_t k = 0; k < n + 2; ++k)
      ToWords(Q * utils::bignum::NewIntU64(k), W, lv.kQ.data() + k * static_cast<size_t>(W));
    lv.Q.assign(static_cast<size_t>(W), 0);
    ToWords(Q, W, lv.Q.data());
    lv.half.assign(static_cast<size_t>(W), 0);
    ToWords(mpz_class(Q >> 1), W, lv.half.data());
  }

  // The short path needs two moduli whose product stays below 2^127, and
  // moduli below 2^62 (lazy Shoup sums stay in one word).
  if (L >= 1) {
    bool ok = true;
    for (int i = 0; i <= L; ++i) ok &= subs[static_cast<size_t>(i)]->Modulus < (uint64_t{1} << 62);
    const uint64_t q0 = subs[0]->Modulus, q1 = subs[1]->Modulus;
    const mpz_class q01 = utils::bignum::NewIntU64(q0) * utils::bignum::NewIntU64(q1);
    ok &= mpz_sizeinbase(q01.get_mpz_t(), 2) <= 127;
    if (ok) {
      Small& s = small_;
      auto quot = [](uint64_t w, uint64_t q) {
        return utils::bignum::LowU64(mpz_class((utils::bignum::NewIntU64(w) << 64) / utils::bignum::NewIntU64(q)));
      };
      s.q0 = q0;
      s.q1 = q1;
      s.one0Quot = quot(1, q0);
      s.one1Quot = quot(1, q1);
      mpz_class inv = utils::bignum::NewIntU64(q0 % q1);
      mpz_invert(inv.get_mpz_t(), inv.get_mpz_t(), utils::bignum::NewIntU64(q1).get_mpz_t());
      s.inv = utils::bignum::LowU64(inv);
      s.invQuot = quot(s.inv, q1);
      uint64_t w[2];
      ToWords(q01, 2, w);
      s.q01Lo = w[0];
      s.q01Hi = w[1];
      ToWords(mpz_class(q01 >> 1), 2, w);
      s.halfLo = w[0];
      s.halfHi = w[1];
      const auto n = static_cast<size_t>(L + 1);
      s.oneQuot.assign(n, 0);
      s.q0Mod.assign(n, 0);
      s.q0ModQuot.assign(n, 0);
      s.q01Mod.assign(n, 0);
      for (size_t i = 2; i < n; ++i) {
        const uint64_t q = subs[i]->Modulus;
        s.oneQuot[i] = quot(1, q);
        s.q0Mod[i] = q0 % q;
        s.q0ModQuot[i] = quot(s.q0Mod[i], q);
        s.q01Mod[i] = utils::bignum::LowU64(mpz_class(q01 % utils::bignum::NewIntU64(q)));
      }
      s.enabled = true;
    }
  }
}

namespace {

// Shoup's product x w mod q in [0, 2q) for any word x (w < q, wq its quotient).
inline uint64_t MulShoupLazy(uint64_t x, uint64_t w, uint64_t wq, uint64_t q) {
  return x * w - utils::MulHi64(x, wq) * q;
}
inline uint64_t Below(uint64_t r, uint64_t q) { return r >= q ? r - q : r; }
// x mod q for any word x (quotient of 1: floor(2^64/q)).
inline uint64_t Reduce(uint64_t x, uint64_t oneQuot, uint64_t q) { return Below(x - utils::MulHi64(x, oneQuot) * q, q); }
// The same for a coefficient word, which is almost always below q already
// (a transform's output): the two products only when it is not.
inline uint64_t ReduceWord(uint64_t x, uint64_t oneQuot, uint64_t q) {
  if (x < q) [[likely]]
    return x;
  return Reduce(x, oneQuot, q);
}

}  // namespace

bool CRTReconstructor::CenteredSmall(const ring::Poly& p, int level, size_t k, bool& neg, uint64_t& hi,
                                     uint64_t& lo) const {
  const Small& s = small_;
  // Mixed radix over q_0, q_1: Y01 = a0 + a1 q_0 in [0, q_0 q_1).
  const uint64_t a0 = ReduceWord(p.Coeffs[0][k], s.one0Quot, s.q0);
  const uint64_t x1 = ReduceWord(p.Coeffs[1][k], s.one1Quot, s.q1);
  const uint64_t a0r = Reduce(a0, s.one1Quot, s.q1);
  const uint64_t d = x1 >= a0r ? x1 - a0r : x1 + s.q1 - a0r;
  const uint64_t a1 = Below(MulShoupLazy(d, s.inv, s.invQuot, s.q1), s.q1);
  const utils::U128 t = utils::Mul64(a1, s.q0);
  uint64_t c = 0;
  const uint64_t ylo = utils::Add64(t.lo, a0, 0, &c);
  const uint64_t yhi = t.hi + c;
  // Centred over q_0 q_1: below floor(q_0 q_1 / 2) it stays, else q_0 q_1 is taken off.
  neg = yhi > s.halfHi || (yhi == s.halfHi && ylo >= s.halfLo);
  if (neg) {
    uint64_t b = 0;
    lo = utils::Sub64(s.q01Lo, ylo, 0, &b);
    hi = s.q01Hi - yhi - b;
  } else {
    lo = ylo;
    hi = yhi;
  }
  // Every other residue must agree; then the candidate is the centred value
  // over Q (it is congruent to it modulo Q and both lie in Q's centred range).
  for (int i = 2; i <= level; ++i) {
    const auto ii = static_cast<size_t>(i);
    const uint64_t q = levels_[static_cast<size_t>(level)].q[ii];
    uint64_t r = Below(Reduce(a0, s.oneQuot[ii], q) + Below(MulShoupLazy(a1, s.q0Mod[ii], s.q0ModQuot[ii], q), q), q);
    if (neg) r = r >= s.q01Mod[ii] ? r - s.q01Mod[ii] : r + q - s.q01Mod[ii];
    if (r != ReduceWord(p.Coeffs[ii][k], s.oneQuot[ii], q)) return false;
  }
  return true;
}

void CRTReconstructor::Centered(const ring::Poly& p, int level, size_t k, uint64_t* out) const {
  const Level& lv = levels_[static_cast<size_t>(level)];
  const int W = lv.words;
  const int n = level + 1;
  // y_i = x_i Qhat_i^-1 mod q_i, and the estimate v = sum y_i / q_i.
  uint64_t yl[64];
  std::vector<uint64_t> yh;
  uint64_t* y = yl;
  if (n > 64) {
    yh.resize(static_cast<size_t>(n));
    y = yh.data();
  }
  double v = 0;
  for (int i = 0; i < n; ++i) {
    const auto ii = static_cast<size_t>(i);
    // Shoup's product: x w - floor(x w' / 2^64) q lies in [0, 2q) for any word x.
    const uint64_t x = p.Coeffs[ii][k], q = lv.q[ii];
    const uint64_t r = x * lv.qhatInv[ii] - utils::MulHi64(x, lv.qhatInvShoup[ii]) * q;
    y[i] = r >= q ? r - q : r;
    v += static_cast<double>(y[i]) * lv.qInv[ii];
  }
  // S = sum_i y_i Qhat_i by columns (product scanning): column w collects the
  // low words of the products y_i Qhat_i[w], the high words of y_i Qhat_i[w-1]
  // and the carry of column w-1. The top word of every Qhat_i is 0.
  const uint64_t* A = lv.qhat.data();
  const auto stride = static_cast<size_t>(W);
#if defined(__SIZEOF_INT128__) && !defined(MORVEL_FORCE_PORTABLE_WIDE)
  using U = utils::NativeU128;
  U carry = 0, hiPrev = 0;
  for (int w = 0; w < W; ++w) {
    U s = carry + hiPrev;
    hiPrev = 0;
    if (w < W - 1) {
      for (int i = 0; i < n; ++i) {
        if (w >= lv.qhatWords[static_cast<size_t>(i)]) continue;
        const U prod = static_cast<U>(y[i]) * A[static_cast<size_t>(i) * stride + static_cast<size_t>(w)];
        s += static_cast<uint64_t>(prod);
        hiPrev += prod >> 64;
      }
    }
    out[w] = static_cast<uint64_t>(s);
    carry = s >> 64;
  }
#else
  // The same columns with three-word sums.
  uint64_t c0 = 0, c1 = 0;            // carry into the column (two words)
  uint64_t h0 = 0, h1 = 0;            // high words of the previous column
  for (int w = 0; w < W; ++w) {
    uint64_t s0 = c0, s1 = c1, s2 = 0, cy = 0;
    s0 = utils::Add64(s0, h0, 0, &cy);
    s1 = utils::Add64(s1, h1, cy, &cy);
    s2 += cy;
    h0 = h1 = 0;
    if (w < W - 1) {
      for (int i = 0; i < n; ++i) {
        const utils::U128 prod = utils::Mul64(y[i], A[static_cast<size_t>(i) * stride + static_cast<size_t>(w)]);
        s0 = utils::Add64(s0, prod.lo, 0, &cy);
        s1 = utils::Add64(s1, 0, cy, &cy);
        s2 += cy;
        h0 = utils::Add64(h0, prod.hi, 0, &cy);
        h1 += cy;
      }
    }
    out[w] = s0;
    c0 = s1;
    c1 = s2;
  }
#endif
  // v estimates S/Q within far less than 2^-30: k is the nearest integer, or
  // one off when S/Q lies within that distance of a half.
  const auto kk = static_cast<size_t>(v + 0.5);
  const double f = v - static_cast<double>(kk);
  SubWords(out, lv.kQ.data() + std::min(kk, static_cast<size_t>(level + 2)) * static_cast<size_t>(W), W);
  if (std::fabs(f) > 0.5 - 0x1p-30) {
    // Exact centring: [floor(Q/2) - Q, floor(Q/2)).
    if (!LessWords(out, lv.half.data(), W)) {
      SubWords(out, lv.Q.data(), W);
    } else {
      AddWords(out, lv.Q.data(), W);
      if (!LessWords(out, lv.half.data(), W)) SubWords(out, lv.Q.data(), W);
    }
  }
}

double WordsToDouble(const uint64_t* in, int n) {
  // Magnitude in a small local copy when negative (n is at most a few dozen words).
  const bool neg = (in[n - 1] >> 63) != 0;
  uint64_t local[72];
  std::vector<uint64_t> heap;
  uint64_t* w = local;
  if (n > 72) {
    heap.resize(static_cast<size_t>(n));
    w = heap.data();
  }
  if (neg) {
    uint64_t borrow = 0;
    for (int i = 0; i < n; ++i) w[i] = utils::Sub64(0, in[i], borrow, &borrow);
  } else {
    std::copy(in, in + n, w);
  }
  int t = n - 1;
  while (t >= 0 && w[t] == 0) --t;
  if (t < 0) return 0.0;
  const int lz = std::countl_zero(w[t]);
  uint64_t hi = w[t] << lz;
  bool sticky = false;
  if (t > 0) {
    if (lz != 0) {
      hi |= w[t - 1] >> (64 - lz);
      sticky = (w[t - 1] << lz) != 0;
    } else {
      sticky = w[t - 1] != 0;
    }
    for (int i = t - 2; i >= 0 && !sticky; --i) sticky = w[i] != 0;
  }
  uint64_t mant = hi >> 11;
  const uint64_t rem = hi & 0x7ff;
  if (rem > 0x400 || (rem == 0x400 && (sticky || (mant & 1)))) ++mant;
  int e = 64 * t - lz + 11;  // value = mant 2^e, 2^52 <= mant <= 2^53
  if (mant == (uint64_t{1} << 53)) {
    mant >>= 1;
    ++e;
  }
  const int biased = e + 52 + 1023;
  double d = 0;
  if (biased < 2047) {
    d = std::bit_cast<double>((static_cast<uint64_t>(biased) << 52) | (mant & ((uint64_t{1} << 52) - 1)));
  } else {
    d = std::ldexp(static_cast<double>(mant), e);  // overflows to infinity
  }
  return neg ? -d : d;
}

double U128ToDouble(uint64_t hi, uint64_t lo) {
  if (hi == 0 && (lo >> 63) == 0) return static_cast<double>(static_cast<int64_t>(lo));  // exact conversion
  // The 64 leading bits, a sticky bit for the rest, then ties to even.
  uint64_t top = lo;
  bool sticky = false;
  int shift = 0;  // value = top 2^shift (before the sticky bits)
  if (hi != 0) {
    const int lz = std::countl_zero(hi);
    top = lz != 0 ? (hi << lz) | (lo >> (64 - lz)) : hi;
    sticky = (lz != 0 ? lo << lz : lo) != 0;
    shift = 64 - lz;
  }
  uint64_t mant = top >> 11;
  const uint64_t rem = top & 0x7ff;
  if (rem > 0x400 || (rem == 0x400 && (sticky || (mant & 1)))) ++mant;
  // mant <= 2^53 is exact in a double, and so is the power of two.
  const double pow2 = std::bit_cast<double>(static_cast<uint64_t>(1023 + shift + 11) << 52);
  return static_cast<double>(mant) * pow2;
}

double CRTReconstructor::CenteredDouble(const ring::Poly& p, int level, size_t k, uint64_t* scratch) const {
  if (level >= 1 && small_.enabled) {
    bool neg = false;
    uint64_t hi = 0, lo = 0;
    if (CenteredSmall(p, level, k, neg, hi, lo)) {
      const double d = U128ToDouble(hi, lo);
      return neg ? -d : d;
    }
  }
  return CenteredDoubleExact(p, level, k, scratch);
}

double CRTReconstructor::CenteredDoubleExact(const ring::Poly& p, int level, size_t k, uint64_t* scratch) const {
  Centered(p, level, k, scratch);
  return WordsToDouble(scratch, levels_[static_cast<size_t>(level)].words);
}

void CRTReconstructor::CenteredInt(const ring::Poly& p, int level, size_t k, uint64_t* scratch, mpz_class& z) const {
  if (level >= 1 && small_.enabled) {
    bool neg = false;
    uint64_t hi = 0, lo = 0;
    if (CenteredSmall(p, level, k, neg, hi, lo)) {
      const uint64_t w[2] = {lo, hi};
      mpz_import(z.get_mpz_t(), 2, -1, sizeof(uint64_t), 0, 0, w);
      if (neg) mpz_neg(z.get_mpz_t(), z.get_mpz_t());
      return;
    }
  }
  Centered(p, level, k, scratch);
  const int W = levels_[static_cast<size_t>(level)].words;
  const bool neg = (scratch[W - 1] >> 63) != 0;
  if (neg) {
    uint64_t borrow = 0;
    for (int i = 0; i < W; ++i) scratch[i] = utils::Sub64(0, scratch[i], borrow, &borrow);
  }
  mpz_import(z.get_mpz_t(), static_cast<size_t>(W), -1, sizeof(uint64_t), 0, 0, scratch);
  if (neg) mpz_neg(z.get_mpz_t(), z.get_mpz_t());
}

}  // namespace pelorin::schemes::ckks
