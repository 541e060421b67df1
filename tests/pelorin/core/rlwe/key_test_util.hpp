#pragma once
// Helpers shared by the key, gadget ciphertext and evaluation key tests: small
// parameter sets (N = 16), the word pattern of the known-answer byte forms and
// the FNV-1a 64 digest those byte forms are checked against.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pelorin/core/rlwe/gadget_ciphertext.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "testing/result.hpp"

namespace pelorin::core::rlwe::keytest {

inline Parameters MakeParams(std::vector<int64_t> logQ, std::vector<int64_t> logP) {
  ParametersLiteral lit;
  lit.LogN = 4;
  lit.LogQ = std::move(logQ);
  if (!logP.empty()) lit.LogP = std::move(logP);
  return testhelp::ValueOrStop(NewParametersFromLiteral(lit));
}

// Word k of row r of part (0 = Q, 1 = P) of the p-th QP polynomial.
inline uint64_t W(int p, int part, int r, int k) {
  return (uint64_t(p + 1) << 52) | (uint64_t(part) << 48) | (uint64_t(r) << 40) | (uint64_t(k) << 8) | 0xA5;
}

inline void Fill(ringqp::Poly& poly, int p) {
  for (int part = 0; part < 2; ++part) {
    ring::Poly& x = part == 0 ? poly.Q : poly.P;
    for (int r = 0; r <= x.Level(); ++r)
      for (size_t k = 0; k < x.Row(r).size(); ++k) x.Row(r)[k] = W(p, part, r, static_cast<int>(k));
  }
}

// Entry m of cell (i, j) is QP polynomial number (i * columns + j) * entries + m.
inline void FillGadget(GadgetCiphertext& ct) {
  for (size_t i = 0; i < ct.Value.size(); ++i) {
    const size_t C = ct.Value[i].size();
    for (size_t j = 0; j < C; ++j) {
      VectorQP& e = ct.Value[i][j];
      for (size_t m = 0; m < e.size(); ++m) Fill(e[m], static_cast<int>((i * C + j) * e.size() + m));
    }
  }
}

// FNV-1a 64.
inline uint64_t Fnv(std::span<const uint8_t> b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t x : b) h = (h ^ x) * 0x100000001b3ULL;
  return h;
}

}  // namespace pelorin::core::rlwe::keytest
