#pragma once
// Galois automorphisms X -> X^g (g odd). In the transformed domain an
// automorphism is a pure permutation of the evaluations; its index table
// depends only on N, NthRoot and g, is computed once per Galois element and is
// shared read-only. The Ring operations (AutomorphismNTT*, Automorphism and
// the conjugate-invariant unfold, fold and pad) are declared in ring.hpp.
#include <cstdint>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

// index[i] names the input position whose value goes to output position i
// under X -> X^GalEl, for the transform layout of a ring of degree N and the
// given NthRoot (2N standard, 4N conjugate-invariant). Errors: "N must be a
// power of two", "NthRoot must be w power of two".
utils::Result<std::vector<uint64_t>> AutomorphismNTTIndex(int64_t N, uint64_t NthRoot, uint64_t GalEl);

}  // namespace pelorin::ring
