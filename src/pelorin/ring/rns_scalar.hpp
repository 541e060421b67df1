#pragma once
// RNS scalars: a constant held as one residue per modulus of a ring level,
// entry i belonging to q_i, so that each row of a polynomial meets its own
// residue. The value records neither its ring nor whether its entries are in
// Montgomery form; the Ring operations (NewRNSScalar*, MFormRNSScalar,
// NegRNSScalar, SubRNSScalar, MulRNSScalar, Inverse, MulRNSScalarMontgomery
// and the double-scalar operations) act on entries 0..Level() and leave
// further entries alone.
#include <cstdint>
#include <vector>

namespace pelorin::ring {

using RNSScalar = std::vector<uint64_t>;

}  // namespace pelorin::ring
