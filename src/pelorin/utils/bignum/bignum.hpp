#pragma once
// Arbitrary-precision numbers: big integers (int.hpp), floats with explicit
// precision rules (float.hpp), complex numbers and their multiplier
// (complex.hpp), polynomials and Chebyshev interpolation (polynomial.hpp).
#include "pelorin/utils/bignum/complex.hpp"
#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/bignum/polynomial.hpp"
