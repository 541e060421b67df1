/*
 * Answers derived questions about a built parameter set from its moduli lists qi_ and pi_, its
 * optional Q and P rings, its distributions and its flags, and changes no state. Products, rounded
 * logs and overflow margins come from the moduli lists through the helpers at the top. Levels are
 * indices into those lists, and a level out of range ends in a panic, not an error.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::core::rlwe {

namespace {

// Product of all moduli as a big integer; an empty list gives 1, so QPBigInt of parameters without
// P moduli equals QBigInt.
mpz_class product(const std::vector<uint64_t>& moduli) {
  mpz_class out = 1;
  for (uint64_t q : moduli) out *= utils::bignum::NewIntU64(q);
  return out;
}

// log2 of each modulus rounded to the nearest integer, halves away from zero.
std::vector<int> logOf(const std::vector<uint64_t>& moduli) {
  std::vector<int> out(moduli.size());
  for (size_t i = 0; i < moduli.size(); ++i) {
    // For example 12289 has a log2 of about 13.58 and gives 14.
    out[i] = static_cast<int>(std::round(std::log2(static_cast<double>(moduli[i]))));
  }
  return out;
}

// floor(2^64 / max(moduli[0..level])) as computed in 64-bit floats; -1
// without moduli.
int64_t overflowMargin(const std::vector<uint64_t>& moduli, int level, const char* name) {
  if (moduli.empty()) return -1;
  // A negative level leaves no moduli to take the maximum of.
  if (level < 0) utils::Panic("slices.Max: empty list");
  if (static_cast<size_t>(level) >= moduli.size()) {
    utils::Panicf("{}: level {} out of range [0, {}]", name, level, moduli.size() - 1);
  }
  const uint64_t m = *std::max_element(moduli.begin(), moduli.begin() + level + 1);
  // Only moduli[0..level] count: if the largest of them is 2^32, the margin is 2^64 / 2^32 = 2^32.
  const double margin = std::ldexp(1.0, 64) / static_cast<double>(m);
  // The quotient reaches 2^63 only for moduli of at most two: saturate.
  if (margin >= std::ldexp(1.0, 63)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(margin);
}

}  // namespace

int Parameters::N() const { return 1 << logN_; }

ring::ringqp::Ring Parameters::RingQP() const {
  std::optional<ring::Ring> rq, rp;
  if (ringQ_) rq = *ringQ_;
  if (ringP_) rp = *ringP_;
  return ring::ringqp::Ring(std::move(rq), std::move(rp));
}

uint64_t Parameters::NthRoot() const { return ringQ_ ? ringQ_->NthRoot() : 0; }

// For a power-of-two NthRoot the bit width of NthRoot-1 is its log2: 2048 gives 2047, which is 11
// bits wide.
int Parameters::LogNthRoot() const { return std::bit_width(NthRoot() - 1); }

std::vector<uint64_t> Parameters::QP() const {
  std::vector<uint64_t> out = qi_;
  out.insert(out.end(), pi_.begin(), pi_.end());
  return out;
}

mpz_class Parameters::QBigInt() const { return product(qi_); }
mpz_class Parameters::PBigInt() const { return product(pi_); }
mpz_class Parameters::QPBigInt() const { return QBigInt() * PBigInt(); }

double Parameters::LogQ() const { return ringQ_ ? ringQ_->LogModuli() : 0; }
double Parameters::LogP() const { return ringP_ ? ringP_->LogModuli() : 0; }

std::vector<int> Parameters::LogQi() const { return logOf(qi_); }
std::vector<int> Parameters::LogPi() const { return logOf(pi_); }

// No levels means the top level of both chains, one level sets only Q's, and two or more take the
// first two and ignore the rest.
std::pair<int, int> Parameters::UnpackLevelParams(std::span<const int> levels) const {
  switch (levels.size()) {
    case 0:
      return {QCount() - 1, PCount() - 1};
    case 1:
      return {levels[0], PCount() - 1};
    default:
      return {levels[0], levels[1]};
  }
}

int64_t Parameters::XsHammingWeight() const {
  // ceil of a float product, kept within the integer range.
  const auto ceilToInt = [](double v) -> int64_t {
    v = std::ceil(v);
    // A NaN also fails this test and gives the minimum.
    if (!(v > -9.2e18)) return std::numeric_limits<int64_t>::min();
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
  };
  if (const auto* t = xs_.Params.As<ring::Ternary>()) {
    // A fixed weight H wins; otherwise the density P times N is rounded up, e.g. P = 0.5 with N =
    // 1024 gives 512.
    if (t->H != 0) return t->H;
    return ceilToInt(t->P * static_cast<double>(N()));
  }
  if (const auto* g = xs_.Params.As<ring::DiscreteGaussian>()) {
    return ceilToInt((g->Sigma * static_cast<double>(N())) * 0.7978845608028654);
  }
  utils::Panicf("invalid error distribution: must be DiscretGaussian, Ternary but is {}", xs_.Params.TypeName());
}

double Parameters::NoiseFreshPK() const {
  const double h = static_cast<double>(XsHammingWeight());
  double v;
  // With a P ring the variance is a fixed constant times h+1; without one it is (h+1)·σ² from the
  // error distribution, e.g. h = 64 and σ = 3.2 give 665.6 and a result near 25.8.
  if (ringP_) {
    v = 0.08333333333333333 * (h + 1);
  } else {
    const double sigma = xe_.Std;
    v = (h + 1) * (sigma * sigma);
  }
  // The conjugate-invariant ring doubles the variance before the square root.
  if (ringType_ == ring::Type::ConjugateInvariant) v = v + v;
  return std::sqrt(v);
}

int Parameters::MaxBit(int levelQ, int levelP) const {
  // levelP is checked, and the P moduli are read, only when P moduli exist; levelQ is bounded only
  // from above, so a negative levelQ just skips the Q loop.
  if (levelQ + 1 > QCount() || (PCount() > 0 && levelP + 1 > PCount())) {
    utils::Panicf("MaxBit: levels ({}, {}) out of range", levelQ, levelP);
  }
  int out = 0;
  for (int i = 0; i <= levelQ; ++i) out = std::max(out, static_cast<int>(std::bit_width(qi_[static_cast<size_t>(i)])));
  if (PCount() > 0) {
    for (int i = 0; i <= levelP; ++i) {
      out = std::max(out, static_cast<int>(std::bit_width(pi_[static_cast<size_t>(i)])));
    }
  }
  return out;
}

// levelQ is unused and there is one entry per Q modulus; each is 1 unless a nonzero base comes
// with levelP at most 0, and then it is ceil(logQi/base), e.g. 55 bits in base 16 give 4.
std::vector<int> Parameters::BaseTwoDecompositionVectorSize(int /*levelQ*/, int levelP,
                                                            int Base2Decomposition) const {
  const std::vector<int> logQi = LogQi();
  std::vector<int> out(logQi.size(), 1);
  if (Base2Decomposition != 0 && levelP <= 0) {
    for (size_t i = 0; i < logQi.size(); ++i) out[i] = (logQi[i] + Base2Decomposition - 1) / Base2Decomposition;
  }
  return out;
}

int Parameters::BaseRNSDecompositionVectorSize(int levelQ, int levelP) const {
  // Otherwise this is ceil((levelQ+1)/(levelP+1)): levelQ 6 and levelP 1 give 8/2 = 4.
  if (levelP == -1) return levelQ + 1;
  return (levelQ + levelP + 1) / (levelP + 1);
}

int64_t Parameters::QiOverflowMargin(int level) const { return overflowMargin(qi_, level, "QiOverflowMargin"); }
int64_t Parameters::PiOverflowMargin(int level) const { return overflowMargin(pi_, level, "PiOverflowMargin"); }

// Distributions are compared by their Params only, scales by Cmp, and the rings through their
// moduli lists rather than the ring objects.
bool Parameters::Equal(const Parameters& other) const {
  return logN_ == other.logN_ && xs_.Params == other.xs_.Params && xe_.Params == other.xe_.Params &&
         qi_ == other.qi_ && pi_ == other.pi_ && ringType_ == other.ringType_ &&
         defaultScale_.Cmp(other.defaultScale_) == 0 && nttFlag_ == other.nttFlag_;
}

}  // namespace pelorin::core::rlwe
