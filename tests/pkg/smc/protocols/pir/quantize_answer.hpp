#pragma once
// The server's last step on one answer ciphertext, for tests that play the
// server: b (in the coefficient domain) and a (in the NTT domain) over
// q0*q1 are reduced to q0 as the parameters' flags say; a stays in the NTT
// domain.
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pkg/smc/protocols/pir/parameters.hpp"

namespace pkg::smc::protocols::pir::testserver {

inline void QuantizeAnswer(const Parameters& p, pelorin::ring::Poly& b, pelorin::ring::Poly& a) {
  const pelorin::ring::Ring& rQ = *p.RingQ();
  if (p.QuantizeAfterEvalc0()) {
    rQ.DivRoundByLastModulus(b, b);
    b.Resize(0);
  }
  if (p.QuantizeAfterEvalc1()) {
    rQ.INTT(a, a);
    rQ.DivRoundByLastModulus(a, a);
    a.Resize(0);
    rQ.AtLevel(0).NTT(a, a);
  }
}

}  // namespace pkg::smc::protocols::pir::testserver
