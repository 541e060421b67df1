#pragma once
// Small parameter sets (ring degree 32, moduli 55+45 bits, special 60 bits)
// and the type-prefixed byte form shared by the scheme and backend tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pelorin/schemes/bgv/parameters.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"

namespace pelorin::testhelp {

// CKKS at 2^45 scale; logN other than 5 for a set that does not match.
inline schemes::ckks::Parameters SmallCKKSParams(int logN = 5) {
  schemes::ckks::ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogP = std::vector<int64_t>{60};
  lit.LogDefaultScale = 45;
  auto r = schemes::ckks::NewParametersFromLiteral(lit);
  if (!r.Ok()) ADD_FAILURE() << r.Err().Message();
  return r.Value();
}

// BGV with plaintext modulus 65537.
inline schemes::bgv::Parameters SmallBGVParams() {
  schemes::bgv::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogP = std::vector<int64_t>{60};
  lit.PlaintextModulus = 65537;
  auto r = schemes::bgv::NewParametersFromLiteral(lit);
  if (!r.Ok()) ADD_FAILURE() << r.Err().Message();
  return r.Value();
}

// One type byte, then body.
inline std::vector<uint8_t> WithTypeByte(uint8_t type, const std::vector<uint8_t>& body) {
  // Sized once: g++ 12 -m32 misreads an insert after a one-byte list as out of bounds.
  std::vector<uint8_t> out(body.size() + 1);
  out[0] = type;
  std::copy(body.begin(), body.end(), out.begin() + 1);
  return out;
}

}  // namespace pelorin::testhelp
