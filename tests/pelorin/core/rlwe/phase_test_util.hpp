#pragma once
// Decryption by the definition for tests: the phase Σ c_i·s^i of a
// ciphertext, evaluated by Horner's rule in the NTT domain and returned in
// the coefficient domain, and the size of the difference of two polynomials.
#include <gmpxx.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/poly.hpp"

namespace pelorin::core::rlwe::phasetest {

// Σ c_i·s^i over Q rows 0..level of ct, in the coefficient domain. s is the
// Q part of a secret key (NTT domain, Montgomery form); ct may be in either
// domain (its metadata says which) and of any degree.
inline ring::Poly Phase(const Parameters& params, const Ciphertext& ct, const ring::Poly& s) {
  const ring::Ring r = params.RingQ()->AtLevel(ct.Level());
  std::vector<ring::Poly> c;
  for (const auto& p : ct.Value) {
    ring::Poly x = p->CopyNew();
    if (!ct.MetaData->IsNTT) r.NTT(x, x);
    c.push_back(std::move(x));
  }
  ring::Poly acc = c.back().CopyNew();
  for (size_t i = c.size() - 1; i-- > 0;) {
    r.MulCoeffsMontgomery(acc, s, acc);
    r.Add(acc, c[i], acc);
  }
  r.INTT(acc, acc);
  return acc;
}

// The centred integers of a coefficient-domain polynomial over rows 0..level.
inline std::vector<mpz_class> Centred(const Parameters& params, const ring::Poly& a, int level) {
  std::vector<mpz_class> out;
  params.RingQ()->AtLevel(level).PolyToBigintCentered(a, 1, out);
  return out;
}

// log2 of max |a - b| over the centred values at the lower of the two
// levels, as a bit length (0 when they are equal).
inline double LogDiff(const Parameters& params, const ring::Poly& a, const ring::Poly& b) {
  const int level = std::min(a.Level(), b.Level());
  const ring::Ring r = params.RingQ()->AtLevel(level);
  ring::Poly d = r.NewPoly();
  r.Sub(a, b, d);
  size_t m = 0;
  for (const mpz_class& v : Centred(params, d, level))
    if (v != 0) m = std::max(m, mpz_sizeinbase(mpz_class(abs(v)).get_mpz_t(), 2));
  return static_cast<double>(m);
}

}  // namespace pelorin::core::rlwe::phasetest
