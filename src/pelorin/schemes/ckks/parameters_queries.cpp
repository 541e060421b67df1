// Derived quantities and Galois elements of CKKS parameter sets.
#include <cstdint>  // before <mpfr.h>

#include <mpfr.h>

#include <cmath>

#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::schemes::ckks {

namespace {

// log2 of the default scale taken as a 64-bit float, correctly rounded (MPFR,
// so that both flavours agree bit for bit); -inf for the empty set's zero.
double log2OfDefaultScale(const rlwe::Parameters& p) {
  // The scale is narrowed to a double before MPFR takes its log2 at 53 bits, so the result is the
  // log of that double; a scale of exactly 2^40 gives 40.0.
  const double v = p.DefaultScale().Float64();
  utils::bignum::FreeMpfrCachesAtThreadEnd();
  mpfr_t x;
  mpfr_init2(x, 53);
  mpfr_set_d(x, v, MPFR_RNDN);
  mpfr_log2(x, x, MPFR_RNDN);
  const double l = mpfr_get_d(x, MPFR_RNDN);
  mpfr_clear(x);
  return l;
}

void checkLevel(const Parameters& p, int level) {
  if (level < 0) utils::Panic("level cannot be negative");
  if (level > p.MaxLevel()) utils::Panic("level cannot be larger than max level");
}

}  // namespace

ring::Dimensions Parameters::MaxDimensions() const {
  switch (RingType()) {
    case ring::Type::Standard:
      return {1, N() / 2};
    case ring::Type::ConjugateInvariant:
      return {1, N()};
  }
  // Reached only when RingType holds a value outside both enumerators; the panic also keeps the
  // function from ending without a return.
  utils::Panic("cannot MaxDimensions: invalid ring type");
}

ring::Dimensions Parameters::LogMaxDimensions() const {
  switch (RingType()) {
    case ring::Type::Standard:
      return {0, LogN() - 1};
    case ring::Type::ConjugateInvariant:
      return {0, LogN()};
  }
  utils::Panic("cannot LogMaxDimensions: invalid ring type");
}

int Parameters::MaxSlots() const {
  // On the standard ring with LogN = 16 this is 1 * 32768 = 32768 slots.
  const ring::Dimensions d = MaxDimensions();
  return static_cast<int>(d.Rows * d.Cols);
}

// Rows is 1 (log 0) on both ring types, so the column log alone is the slot log; LogN = 16 on the
// standard ring gives 15.
int Parameters::LogMaxSlots() const { return static_cast<int>(LogMaxDimensions().Cols); }

int Parameters::LogDefaultScale() const {
  const double l = log2OfDefaultScale(*this);
  // The empty set has a zero scale; a built set's scale lies in [2^-1074, 2^1024).
  if (!std::isfinite(l)) return 0;
  // A scale of 2^39.5 rounds to 40.
  return static_cast<int>(std::round(l));
}

uint32_t Parameters::EncodingPrecision() const {
  const double l = log2OfDefaultScale(*this);
  // Scales up to 2^53 keep the double mantissa width; above that the log is truncated, so 2^60.7
  // gives 60 and 2^80 gives 80.
  if (!std::isfinite(l) || l <= 53.0) return 53;
  return static_cast<uint32_t>(l);
}

PrecisionMode Parameters::PrecisionMode() const {
  // The 32-bit flavour returns the mode fixed when the set was built or read. The other flavour
  // recomputes it from the scale on each call: LogDefaultScale 65 gives PrecisionMode128, and 64
  // gives PrecisionMode64.
  if constexpr (kLinux386) {
    return storedPrecisionMode_;
  } else {
    return LogDefaultScale() > 64 ? PrecisionMode128 : PrecisionMode64;
  }
}

// MaxDepth divides by this, so PrecisionMode128 with MaxLevel 9 gives depth 4.
int Parameters::LevelsConsumedPerRescaling() const { return PrecisionMode() == PrecisionMode128 ? 2 : 1; }

mpz_class Parameters::QLvl(int level) const {
  checkLevel(*this, level);
  const std::vector<uint64_t> q = Q();
  mpz_class prod = 1;
  // The product grows as a GMP integer, so it cannot overflow; moduli {3, 5, 7} at level 1 give
  // 15.
  for (int i = 0; i <= level; ++i) prod *= utils::bignum::NewIntU64(q[static_cast<size_t>(i)]);
  return prod;
}

int Parameters::LogQLvl(int level) const {
  const mpz_class q = QLvl(level);
  // Base 2 makes mpz_sizeinbase exact, so 15 gives 4 bits.
  return static_cast<int>(mpz_sizeinbase(q.get_mpz_t(), 2));
}

rlwe::Scale Parameters::optimalScalingFactor(const rlwe::Scale&, const rlwe::Scale&, int level) const {
  const int consumed = LevelsConsumedPerRescaling();
  // Checked before checkLevel so that a level too low to drop every consumed modulus gets its own
  // message; with two moduli consumed, level 0 stops here.
  if (level < consumed - 1) utils::Panicf("cannot GetOptimalScalingFactor: level={} < {}", level, consumed - 1);
  checkLevel(*this, level);
  const std::vector<uint64_t> q = Q();
  rlwe::Scale s = rlwe::NewScale(1);
  // Multiplies Q[level] down to Q[level - consumed + 1]; with two moduli consumed at level 3 this
  // is Q[3] * Q[2].
  for (int i = 0; i < consumed; ++i) s = s.Mul(rlwe::NewScale(q[static_cast<size_t>(level - i)]));
  return s;
}

std::vector<uint64_t> Parameters::GaloisElementsForInnerSum(int batch, int n) const {
  return rlwe::GaloisElementsForInnerSum(*this, batch, n);
}

std::vector<uint64_t> Parameters::GaloisElementsForReplicate(int batch, int n) const {
  return rlwe::GaloisElementsForInnerSum(*this, -batch, n);
}

std::vector<uint64_t> Parameters::GaloisElementsForTrace(int logN) const {
  return rlwe::GaloisElementsForTrace(*this, logN);
}

}  // namespace pelorin::schemes::ckks
