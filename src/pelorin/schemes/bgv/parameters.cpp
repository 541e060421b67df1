// Construction, derived quantities and Galois elements of BGV parameter sets.
#include <cstdint>  // before <mpfr.h>

#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "pelorin/ring/ntt.hpp"
#include "pelorin/ring/primes.hpp"
#include "pelorin/schemes/bgv/parameters.hpp"
#include "pelorin/utils/bignum/float.hpp"

namespace pelorin::schemes::bgv {

namespace {

// Bit size of the multiplication ring's primes.
constexpr int kQMulBits = 61;

// The largest power of two 2^k (k <= bitlen(t)) with t = 1 mod 2^k, or 0 when
// there is none (t even). The loop tests order != 0 before taking t mod order.
uint64_t cyclotomicOrder(uint64_t t) {
  // Finds the largest power of two 2^k with t = 1 mod 2^k by starting at 2^bitlen(t) and halving.
  // For t = 65537 = 2^16 + 1: bits = 17, 65537 mod 2^17 is not 1, then 65537 mod 2^16 = 1, so the
  // result is 2^16. For t = 0 or an even t, the loop halves down to order 1, where t mod 1 = 0,
  // and then to 0.
  const int bits = std::bit_width(t);
  // A shift by 64 is undefined, so a t with its top bit set starts at 0, skips the loop and gets
  // 0.
  uint64_t order = bits >= 64 ? 0 : uint64_t{1} << bits;
  while (order != 0 && t % order != 1) order >>= 1;
  return order;
}

}  // namespace

// Copies the shared fields. The ring type is always Standard and the NTT flag is always set,
// whatever the literal holds.
rlwe::ParametersLiteral ParametersLiteral::GetRLWEParametersLiteral() const {
  rlwe::ParametersLiteral lit;
  lit.LogN = LogN;
  lit.LogNthRoot = LogNthRoot;
  lit.Q = Q;
  lit.P = P;
  lit.LogQ = LogQ;
  lit.LogP = LogP;
  lit.Xe = Xe;
  lit.Xs = Xs;
  lit.RingType = ring::Type::Standard;
  // The default scale is 1 modulo the plaintext modulus.
  lit.DefaultScale = rlwe::NewScaleModT(uint64_t{1}, PlaintextModulus);
  lit.NTTFlag = true;
  return lit;
}

Result<Parameters> NewParametersFromLiteral(const ParametersLiteral& pl) {
  Result<rlwe::Parameters> rp = rlwe::NewParametersFromLiteral(pl.GetRLWEParametersLiteral());
  // A failed RLWE construction is returned as is, before any BGV check runs.
  if (!rp.Ok()) return rp.Err();
  return NewParameters(rp.Value(), pl.PlaintextModulus);
}

Result<Parameters> NewParameters(const rlwe::Parameters& rlweParams, uint64_t t) {
  if (!rlweParams.NTTFlag()) {
    return Error::New("provided RLWE parameters are invalid for BGV scheme (NTTFlag must be true)");
  }
  if (t == 0) return Error::New("invalid parameters: t = 0");
  const std::vector<uint64_t> q = rlweParams.Q();
  // A t equal to any modulus of Q is rejected.
  if (std::find(q.begin(), q.end(), t) != q.end()) return Error::New("insecure parameters: t|Q");
  // Comparing with a default-constructed set catches the empty parameter set.
  if (rlweParams.Equal(rlwe::Parameters()) || q.empty() || !rlweParams.RingQ()) {
    return Error::New("provided RLWE parameters are invalid");
  }
  // t must not exceed the first modulus.
  if (t > q[0]) return utils::Errorf("t={} is larger than Q[0]={}", t, q[0]);

  const int64_t n = rlweParams.N();
  const uint64_t nthRoot = rlweParams.RingQ()->NthRoot();

  // Enough 61-bit primes for a product of two coefficients modulo Q.
  const double bitsQ = static_cast<double>(mpz_sizeinbase(rlweParams.QBigInt().get_mpz_t(), 2));
  // Enough 61-bit primes to cover bitsQ + LogN bits. For a 200-bit Q and LogN = 14: (200 + 14) /
  // 61 = 3.5, so 4 primes.
  const int nbQiMul = static_cast<int>(std::ceil((bitsQ + static_cast<double>(rlweParams.LogN())) / kQMulBits));
  Result<ring::NTTFriendlyPrimesGenerator> gen = ring::NewNTTFriendlyPrimesGenerator(kQMulBits, nthRoot);
  if (!gen.Ok()) return gen.Err();
  std::vector<uint64_t> qMul(static_cast<size_t>(nbQiMul));
  for (uint64_t& qi : qMul) {
    // Each call takes the next prime from the generator; a failure stops the construction with its
    // error.
    Result<uint64_t> p = gen.Value().NextDownstreamPrime();
    if (!p.Ok()) return p.Err();
    qi = p.Value();
  }
  Result<ring::Ring> ringQMul =
      ring::NewRingWithCustomNTT(n, std::move(qMul), ring::NewNumberTheoreticTransformerStandard, nthRoot);
  if (!ringQMul.Ok()) return ringQMul.Err();

  const uint64_t order = cyclotomicOrder(t);
  // Order 16 is the least accepted value; it gives a plaintext degree of at least 8 (t = 17 has
  // order 16, so N_T = 8).
  if (order < 16) {
    return Error::New(
        "provided plaintext modulus t has cyclotomic order < 16 (ring degree of minimum 8 is required by the backend)");
  }
  // Order / 2 slots, capped at N. For t = 65537 and N = 2^14: min(32768, 16384) = 16384.
  const int64_t nT = std::min<int64_t>(static_cast<int64_t>(order / 2), n);
  // The plaintext ring uses 2 * N_T as its root order; its error comes back wrapped in the t
  // message.
  Result<ring::Ring> ringT = ring::NewRingWithCustomNTT(nT, std::vector<uint64_t>{t},
                                                        ring::NewNumberTheoreticTransformerStandard,
                                                        2 * static_cast<uint64_t>(nT));
  if (!ringT.Ok()) return utils::Errorf("provided plaintext modulus t is invalid: {}", ringT.Err());

  Parameters out;
  // Assigns only the RLWE base part; the BGV fields are set below.
  static_cast<rlwe::Parameters&>(out) = rlweParams;
  out.t_ = t;
  // Held as shared pointers to const rings, so every copy of these parameters shares the same
  // rings.
  out.ringQMul_ = std::make_shared<const ring::Ring>(std::move(ringQMul).Value());
  out.ringT_ = std::make_shared<const ring::Ring>(std::move(ringT).Value());
  return out;
}

// LogQ and LogP stay absent, because the literal is rebuilt from the concrete moduli.
ParametersLiteral Parameters::ParametersLiteral() const {
  bgv::ParametersLiteral lit;
  lit.LogN = LogN();
  lit.LogNthRoot = LogNthRoot();
  lit.Q = Q();
  lit.P = P();
  lit.Xe = Xe();
  lit.Xs = Xs();
  lit.PlaintextModulus = t_;
  return lit;
}

// Gives 0 for the empty set, which has no plaintext ring.
int Parameters::plaintextDegree() const { return ringT_ ? ringT_->N() : 0; }

ring::Dimensions Parameters::MaxDimensions() const {
  const int64_t nT = plaintextDegree();
  switch (RingType()) {
    case ring::Type::Standard:
      // For N_T = 4096 the result is {2, 2048}.
      return {2, nT / 2};
    case ring::Type::ConjugateInvariant:
      return {1, nT};
  }
  // Reached only for a ring-type value that matches no case.
  utils::Panic("cannot MaxDimensions: invalid ring type");
}

ring::Dimensions Parameters::LogMaxDimensions() const {
  // log2 of the power-of-two degree (-1 for the empty set).
  const int64_t logNT = std::bit_width(static_cast<uint64_t>(plaintextDegree())) - 1;
  switch (RingType()) {
    case ring::Type::Standard:
      // For logNT = 12 the result is {1, 11}, the logs of {2, 2048}.
      return {1, logNT - 1};
    case ring::Type::ConjugateInvariant:
      return {0, logNT};
  }
  utils::Panic("cannot LogMaxDimensions: invalid ring type");
}

int Parameters::MaxSlots() const {
  const ring::Dimensions d = MaxDimensions();
  // For N_T = 4096: 2 * 2048 = 4096.
  return static_cast<int>(d.Rows * d.Cols);
}

int Parameters::LogMaxSlots() const {
  const ring::Dimensions d = LogMaxDimensions();
  return static_cast<int>(d.Rows + d.Cols);
}

double Parameters::LogT() const {
  // log2 of t taken as a 64-bit float, correctly rounded (MPFR) so that both
  // flavours agree; -inf for the empty set.
  utils::bignum::FreeMpfrCachesAtThreadEnd();
  mpfr_t x;
  mpfr_init2(x, 53);
  // t is first rounded to a double, so a t above 2^53 loses its low bits before the log is taken.
  mpfr_set_d(x, static_cast<double>(t_), MPFR_RNDN);
  mpfr_log2(x, x, MPFR_RNDN);
  const double l = mpfr_get_d(x, MPFR_RNDN);
  mpfr_clear(x);
  return l;
}

std::vector<uint64_t> Parameters::GaloisElementsForInnerSum(int batch, int n) const {
  std::vector<uint64_t> out = rlwe::GaloisElementsForInnerSum(*this, batch, n);
  // The product is taken in 64 bits so that batch * n cannot overflow an int. The extra element is
  // appended after the RLWE ones.
  if (int64_t{batch} * n > MaxSlots() / 2) out.push_back(GaloisElementForRowRotation());
  return out;
}

std::vector<uint64_t> Parameters::GaloisElementsForReplicate(int batch, int n) const {
  // The negated batch gives the replicate direction of the RLWE inner sum.
  std::vector<uint64_t> out = rlwe::GaloisElementsForInnerSum(*this, -batch, n);
  // Here the test compares n with N / 2, not with the slot count.
  if (n > N() / 2) out.push_back(GaloisElementForRowRotation());
  return out;
}

std::vector<uint64_t> Parameters::GaloisElementsForTrace(int logN) const {
  return rlwe::GaloisElementsForTrace(*this, logN);
}

}  // namespace pelorin::schemes::bgv
