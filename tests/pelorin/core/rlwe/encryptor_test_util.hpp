#pragma once
// Helpers of the key generator and encryptor tests: small parameter sets, a
// deterministic entropy source, and a decryption oracle written from the
// definitions (c0 + c1·s evaluated in the NTT domain, then centred).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "testing/result.hpp"

namespace pelorin::core::rlwe::testutil {

inline Parameters MakeParams(int logN, std::vector<int64_t> logQ, std::vector<int64_t> logP, bool ntt = true) {
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = std::move(logQ);
  if (!logP.empty()) lit.LogP = std::move(logP);
  lit.NTTFlag = ntt;
  return testhelp::ValueOrStop(NewParametersFromLiteral(lit));
}

// The parameter sets the key generator and encryptor tests run over.
struct ParamCase {
  std::string name;
  int logN;
  std::vector<int64_t> logQ, logP;
};

inline const std::vector<ParamCase> kParamCases = {
    {"N32_Q3_P2", 5, {40, 35, 35}, {45, 45}},
    {"N64_Q2_NoP", 6, {45, 40}, {}},
    {"N128_Q3_P1", 7, {50, 40, 40}, {50}},
};

// An entropy source that fills every buffer with one byte value.
inline std::function<utils::Error(std::span<uint8_t>)> ConstantEntropy(uint8_t b) {
  return [b](std::span<uint8_t> p) {
    for (uint8_t& x : p) x = b;
    return utils::Error();
  };
}

// Rows of centred integers (v > q/2 stands for v - q), one per modulus.
using Centred = std::vector<std::vector<int64_t>>;

inline void AppendCentred(const ring::Ring& r, const ring::Poly& p, int level, Centred& out) {
  for (int i = 0; i <= level; ++i) {
    const uint64_t q = r.SubRings()[static_cast<size_t>(i)]->Modulus;
    std::vector<int64_t> row;
    for (uint64_t v : p.Row(i)) {
      v %= q;
      row.push_back(v > q / 2 ? -static_cast<int64_t>(q - v) : static_cast<int64_t>(v));
    }
    out.push_back(std::move(row));
  }
}

// Coefficients of c0 + c1·s - sub, for QP polynomials in the NTT domain and
// Montgomery form (sub in the same form, may be null), at the levels of c0.
inline Centred PhaseQP(const Parameters& params, const ringqp::Poly& c0, const ringqp::Poly& c1,
                       const ringqp::Poly& s, const ringqp::Poly* sub = nullptr) {
  const ringqp::Ring r = RingQPOf(params).AtLevel(c0.LevelQ(), c0.LevelP());
  ringqp::Poly t = c0.CopyNew();
  r.MulCoeffsMontgomeryThenAdd(c1, s, t);
  if (sub) r.Sub(t, *sub, t);
  r.IMForm(t, t);
  r.INTT(t, t);
  Centred out;
  AppendCentred(*r.RingQ, t.Q, c0.LevelQ(), out);
  if (r.RingP) AppendCentred(*r.RingP, t.P, c0.LevelP(), out);
  return out;
}

// Coefficients of c0 + c1·s over Q rows 0..level for a ciphertext (not in
// Montgomery form) in the NTT domain or not; s is a key in NTT and Montgomery form.
inline Centred PhaseQ(const Parameters& params, const ring::Poly& c0, const ring::Poly& c1, const ring::Poly& s,
                      bool isNTT) {
  const int level = c0.Level();
  const ring::Ring r = params.RingQ()->AtLevel(level);
  ring::Poly a = c0.CopyNew(), b = c1.CopyNew();
  if (!isNTT) {
    r.NTT(a, a);
    r.NTT(b, b);
  }
  r.MulCoeffsMontgomeryThenAdd(b, s, a);
  r.INTT(a, a);
  Centred out;
  AppendCentred(r, a, level, out);
  return out;
}

// Every row holds the same small polynomial, of norm at most bound; returns it.
inline std::vector<int64_t> ExpectSmallAndConsistent(const Centred& rows, int64_t bound) {
  EXPECT_FALSE(rows.empty());
  if (rows.empty()) return {};
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], rows[0]) << "row " << i << " differs from row 0";
  int64_t maxAbs = 0;
  for (int64_t v : rows[0]) maxAbs = std::max<int64_t>(maxAbs, std::llabs(v));
  EXPECT_LE(maxAbs, bound);
  return rows[0];
}

inline bool AllZero(const std::vector<int64_t>& v) {
  for (int64_t x : v)
    if (x != 0) return false;
  return true;
}

}  // namespace pelorin::core::rlwe::testutil
