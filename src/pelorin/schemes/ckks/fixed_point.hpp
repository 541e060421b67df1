#pragma once
// Fixed-point conversion between values and RNS coefficients.
//
// Encoding: each value times the scale, rounded half away from zero in
// magnitude ("+0.5 then truncate", not the nearest-even rounding of
// std::nearbyint), reduced modulo every prime q_0..q_level of the ring's level.
// Dense layout of a list of n complex entries: real part k to coefficient k,
// imaginary part k to coefficient n + k on the standard ring (dropped on the
// conjugate-invariant ring).
//
// Decoding: the centred representative of every coefficient (c when c <
// floor(Q/2), else c - Q) divided by the scale. Above level 0 the value is
// reconstructed from its residues without a big integer per coefficient:
// values below about q_0 q_1 / 2 in magnitude from the first two residues
// (checked against the others), the rest with multi-word integer arithmetic;
// either way rounded to the nearest double exactly as a big-integer
// reconstruction would.
//
// Values that are not finite, or whose product with the scale is not, are
// refused with an error before anything is written.
#include <gmpxx.h>

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/bignum/complex.hpp"
#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::schemes::ckks {

using utils::Error;
using utils::bignum::Complex;
using utils::bignum::Float;

// ---- encoding side (rows 0..r.Level() of coeffs are written) ----

// The integers a level decrypts back to themselves: the centred
// representatives of Q = q_0...q_level that decoding takes, from -(Q+1)/2 to
// (Q-3)/2 (Q is odd). A coefficient encoded outside them comes back as
// another number, and with it every value of its plaintext. An encryption
// adds noise to every coefficient: the window of its encoding is narrowed
// by a margin, the largest magnitude that noise can take, on each side, so
// that what it takes comes back whatever the draw.
struct CoefficientWindow {
  int level = 0;
  mpz_class maxPositive;     // (Q-3)/2 - margin
  mpz_class maxNegative;     // (Q+1)/2 - margin, the largest magnitude of a negative one
  double maxPositiveDown = 0;  // the largest doubles not above them (+inf
  double maxNegativeDown = 0;  // past every double)
  double log2Half = 0;       // log2(Q/2), for messages
  double log2Margin = 0;     // log2(margin) (-inf for none), for messages

  // Whether the margin leaves no integer, not even 0: every encoding is
  // refused at this level, whatever its values, with an error that says
  // so (the noise leaves no room), not that the values do not fit.
  bool Empty() const { return sgn(maxPositive) < 0; }

  // Every level of a ring's chain, narrowed by margin (>= 0) on each side.
  // A margin of Q/2 or more leaves no integer: every coefficient, 0
  // included, is then outside.
  static std::vector<CoefficientWindow> OfRing(const ring::Ring& ringQ, const mpz_class& margin = mpz_class(0));
};

// Coefficient i of every row from value * scale.
//  * value 0: 0;
//  * |value| * scale >= 2^64: the (integral) product reduced modulo q_j;
//  * otherwise x = floor(|value| * scale + 0.5); a positive value stores x
//    itself when x < 2^61 (unreduced: the NTT accepts such words), else
//    x mod q_j; a negative value stores q_j - x when x <= q_j, else
//    q_j - (x mod q_j) (so a negative value whose magnitude rounds to a
//    multiple of q_j, 0 included, is stored as q_j).
// A value whose product with the scale is NaN or infinite is an error and
// writes nothing.
Error SingleFloat64ToFixedPointCRT(const ring::Ring& r, int i, double value, double scale, ring::Poly& coeffs);
// Coefficients 0..len-1 from the values, the rest 0. Nothing is written on error.
Error Float64ToFixedPointCRT(const ring::Ring& r, std::span<const double> values, double scale, ring::Poly& coeffs);
// Dense layout, coefficients from 2n (standard) or n (conjugate-invariant) on 0.
Error Complex128ToFixedPointCRT(const ring::Ring& r, std::span<const std::complex<double>> values, double scale,
                                ring::Poly& coeffs);
// Dense layout in arbitrary precision: x = scale * part (the working
// precision is fixed by the first product: the larger of the scale's and that
// part's precisions), minus 0.5 when negative else plus 0.5, truncated; the
// non-negative residue of x modulo q_j. Coefficients from 2n (n) on are not
// written. Infinite parts are an error (nothing written).
// With a window, as DenseToFixedPointCRT.
Error ComplexArbitraryToFixedPointCRT(const ring::Ring& r, std::span<const Complex> values, const Float& scale,
                                      ring::Poly& coeffs, const CoefficientWindow* window = nullptr);
// Coefficients 0..len-1 from the values, the rest 0. The working precision is
// that of the first value (the scale's when the first value has none); zero
// values give 0.
Error BigFloatToFixedPointCRT(const ring::Ring& r, std::span<const Float> values, const Float& scale,
                              ring::Poly& coeffs);

// The dense layout from separate real and imaginary arrays of n entries
// (imag ignored, may be null, on the conjugate-invariant ring); coefficients
// from the dense length on are not written. The encoder's own path. With a
// window, a rounded coefficient outside it is an error and nothing is
// written (the largest magnitude of either sign is checked before any row
// is touched).
Error DenseToFixedPointCRT(const ring::Ring& r, const double* re, const double* im, size_t n, double scale,
                           ring::Poly& coeffs, const CoefficientWindow* window = nullptr);

// The non-negative residue of z modulo q (Barrett constant u of q), without
// allocating.
uint64_t ResidueOf(const mpz_class& z, uint64_t q, const ring::BRedConstantT& u);

// ---- decoding side ----

// Reconstruction constants of every level of a ring (read-only, shareable):
// for level l, Q_l = q_0...q_l, Qhat_i = Q_l/q_i, Qhat_i^-1 mod q_i and the
// multiples k Q_l as words. The reconstruction of one coefficient is
//   S = sum_i (x_i Qhat_i^-1 mod q_i) Qhat_i,   k = round(sum_i y_i / q_i),
//   Y = S - k Q_l  (then moved by +-Q_l when the estimate of k was off),
// exact in words; only the final rounding to a double remains.
class CRTReconstructor {
 public:
  CRTReconstructor() = default;
  explicit CRTReconstructor(const ring::Ring& ringQ);

  int MaxLevel() const { return static_cast<int>(levels_.size()) - 1; }
  // Words of the signed value at the level (the scratch size of Centered).
  int Words(int level) const { return levels_[static_cast<size_t>(level)].words; }

  // Centred value of coefficient k (rows 0..level of p, any 64-bit words) in
  // two's complement words out[0..Words(level)).
  void Centered(const ring::Poly& p, int level, size_t k, uint64_t* out) const;
  // Centred value rounded to the nearest double (ties to even). Values below
  // about q_0 q_1 / 2 in magnitude (every value a decryption normally
  // yields) take a short path: the candidate from the first two residues,
  // checked against every other residue; the rest take the word-exact path.
  double CenteredDouble(const ring::Poly& p, int level, size_t k, uint64_t* scratch) const;
  // The same through the word-exact reconstruction only (the reference of
  // the short path).
  double CenteredDoubleExact(const ring::Poly& p, int level, size_t k, uint64_t* scratch) const;
  // Centred value into z (z keeps its storage when large enough).
  void CenteredInt(const ring::Poly& p, int level, size_t k, uint64_t* scratch, mpz_class& z) const;

 private:
  // The short path: true with the centred value as sign and 128-bit
  // magnitude when it lies within the first two moduli's centred range and
  // agrees with every residue.
  bool CenteredSmall(const ring::Poly& p, int level, size_t k, bool& neg, uint64_t& hi, uint64_t& lo) const;

  // Constants of the short path (all levels share the first two moduli).
  struct Small {
    bool enabled = false;
    uint64_t q0 = 0, q1 = 0;
    uint64_t one0Quot = 0;                // floor(2^64 / q_0)
    uint64_t one1Quot = 0;                // floor(2^64 / q_1)
    uint64_t inv = 0, invQuot = 0;        // q_0^-1 mod q_1 and its quotient
    uint64_t q01Hi = 0, q01Lo = 0;        // q_0 q_1
    uint64_t halfHi = 0, halfLo = 0;      // floor(q_0 q_1 / 2)
    // Per modulus i (index 2 on): floor(2^64/q_i), q_0 mod q_i and its
    // quotient, q_0 q_1 mod q_i.
    std::vector<uint64_t> oneQuot, q0Mod, q0ModQuot, q01Mod;
  };
  Small small_;

  struct Level {
    int words = 0;                  // W: words of Q_l plus one
    std::vector<uint64_t> q;        // moduli
    std::vector<ring::BRedConstantT> u;
    std::vector<uint64_t> qhatInv;  // Qhat_i^-1 mod q_i
    std::vector<uint64_t> qhatInvShoup;  // floor(qhatInv_i 2^64 / q_i)
    std::vector<int> qhatWords;     // significant words of Qhat_i
    std::vector<double> qInv;       // 1/q_i
    std::vector<uint64_t> qhat;     // (l+1) x W words
    std::vector<uint64_t> kQ;       // (l+3) x W words: k Q_l for k = 0..l+2
    std::vector<uint64_t> Q;        // W words
    std::vector<uint64_t> half;     // W words: floor(Q_l / 2)
  };
  std::vector<Level> levels_;
};

// Two's complement words to the nearest double (ties to even).
double WordsToDouble(const uint64_t* w, int n);
// The unsigned integer hi 2^64 + lo to the nearest double (ties to even).
double U128ToDouble(uint64_t hi, uint64_t lo);

// The centred value of a residue c (reduced first) modulo q as a signed integer.
inline int64_t CenteredResidue(uint64_t c, uint64_t q, const ring::BRedConstantT& u) {
  const uint64_t x = ring::BRedAdd(c, q, u);
  return x < (q >> 1) ? static_cast<int64_t>(x) : -static_cast<int64_t>(q - x);
}

}  // namespace pelorin::schemes::ckks
