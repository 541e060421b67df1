// RNS scalar operations of Ring.
#include "pelorin/ring/rns_scalar.hpp"

#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

namespace {

// Every operation indexes entries 0..level, so a scalar needs level + 1 entries; at level 2 a
// two-entry scalar panics, while extra entries are allowed and left alone.
inline void NeedEntries(const char* op, const RNSScalar& s, int level) {
  if (s.size() < static_cast<size_t>(level) + 1)
    utils::Panicf("cannot {}: RNS scalar has {} entries but the level needs {}", op, s.size(), level + 1);
}

}  // namespace

RNSScalar Ring::NewRNSScalar() const { return RNSScalar(static_cast<size_t>(Level() + 1), 0); }

RNSScalar Ring::NewRNSScalarFromUInt64(uint64_t v) const {
  RNSScalar s(static_cast<size_t>(Level() + 1));
  // A plain remainder with no Montgomery conversion, so a v below q_i keeps its value.
  for (size_t i = 0; i < s.size(); ++i) s[i] = v % SubRings()[i]->Modulus;
  return s;
}

RNSScalar Ring::NewRNSScalarFromBigint(const mpz_class& v) const {
  RNSScalar s;
  RNSScalarFromBigint(v, s);
  return s;
}

void Ring::RNSScalarFromBigint(const mpz_class& v, RNSScalar& s) const {
  s.resize(static_cast<size_t>(Level() + 1));
  // One q and one r for every modulus: GMP keeps their limbs between them.
  mpz_class r, q;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint64_t m = SubRings()[i]->Modulus;
    // Imports the modulus as one 64-bit word in native byte order, so q equals m on any host.
    mpz_import(q.get_mpz_t(), 1, -1, sizeof(m), 0, 0, &m);
    // For a negative v the remainder is still non-negative: -1 gives q_i - 1.
    mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), q.get_mpz_t());  // Euclidean remainder for q > 0
    // The remainder is below m, so it fits in the low 64-bit word.
    s[i] = utils::bignum::LowU64(r);
  }
}

void Ring::MFormRNSScalar(const RNSScalar& s1, RNSScalar& s2) const {
  NeedEntries("MFormRNSScalar", s1, Level());
  NeedEntries("MFormRNSScalar", s2, Level());
  for (size_t i = 0; i <= static_cast<size_t>(Level()); ++i) {
    const SubRing& s = *SubRings()[i];
    s2[i] = ring::MForm(s1[i], s.Modulus, s.BRedConstant);
  }
}

void Ring::NegRNSScalar(const RNSScalar& s1, RNSScalar& s2) const {
  NeedEntries("NegRNSScalar", s1, Level());
  NeedEntries("NegRNSScalar", s2, Level());
  for (size_t i = 0; i <= static_cast<size_t>(Level()); ++i) s2[i] = SubRings()[i]->Modulus - s1[i];
}

void Ring::SubRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sout) const {
  NeedEntries("SubRNSScalar", s1, Level());
  NeedEntries("SubRNSScalar", s2, Level());
  NeedEntries("SubRNSScalar", sout, Level());
  for (size_t i = 0; i <= static_cast<size_t>(Level()); ++i) {
    const uint64_t q = SubRings()[i]->Modulus;
    const uint64_t a = s1[i], b = s2[i];
    // When a < b, adding q - b avoids unsigned wrap-around: with q = 17, a = 3 and b = 5 the
    // result is 3 + 12 = 15, which is -2 mod 17.
    sout[i] = a >= b ? a - b : a + (q - b);
  }
}

void Ring::MulRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sout) const {
  NeedEntries("MulRNSScalar", s1, Level());
  NeedEntries("MulRNSScalar", s2, Level());
  NeedEntries("MulRNSScalar", sout, Level());
  for (size_t i = 0; i <= static_cast<size_t>(Level()); ++i) {
    const SubRing& s = *SubRings()[i];
    // The lazy Montgomery product gives s1*s2*2^-64 mod q in [0, 2q), so when one operand is in
    // Montgomery form the result is the plain product, not yet fully reduced.
    sout[i] = MRedLazy(s1[i], s2[i], s.Modulus, s.MRedConstant);
  }
}

void Ring::Inverse(RNSScalar& a) const {
  NeedEntries("Inverse", a, Level());
  for (size_t i = 0; i <= static_cast<size_t>(Level()); ++i) {
    const SubRing& s = *SubRings()[i];
    const uint64_t q = s.Modulus;
    // Fermat: a^(q-2); a zero entry stays 0 (its power is 0 for q > 2).
    a[i] = ModexpMontgomery(a[i], static_cast<int64_t>(q - 2), q, s.MRedConstant, s.BRedConstant);
  }
}

}  // namespace pelorin::ring
