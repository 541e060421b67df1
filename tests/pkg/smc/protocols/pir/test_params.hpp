#pragma once
// Small parameter sets shared by the retrieval tests.
#include <algorithm>

#include "pkg/smc/protocols/pir/parameters.hpp"
#include "testing/result.hpp"

namespace pkg::smc::protocols::pir::testparams {

// N = 2^logN with primes of 30 and 20 bits (q1 above 2^DecompDK * ... is
// not needed); decomposition base 2^8, four digits.
inline ParametersLiteral Small(int logN, int64_t L, int64_t D, int64_t K, int64_t objectSize, bool c0 = false,
                               bool c1 = false) {
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ0 = 30;
  lit.LogQ1 = 20;
  // Weight 8, or the least that the ring degree takes (N / 4, at most 64).
  lit.H = std::clamp<int64_t>((int64_t{1} << logN) / 4, 8, 64);
  lit.ChunkSize = 8;
  lit.DecompL = 8;
  lit.DecompDK = 8;
  lit.DecompExtract = 4;
  lit.QuantizeAfterEvalc0 = c0;
  lit.QuantizeAfterEvalc1 = c1;
  lit.L = L;
  lit.D = D;
  lit.K = K;
  lit.ObjectSize = objectSize;
  return lit;
}

inline Parameters Build(const ParametersLiteral& lit) {
  return pelorin::testhelp::ValueOrStop(NewParametersFromLiteral(lit));
}

}  // namespace pkg::smc::protocols::pir::testparams
