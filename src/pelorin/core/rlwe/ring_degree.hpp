#pragma once
// Moving ciphertexts between rings of different degree, and the cheap
// transform of plaintexts whose slots fill only part of the ring.
//
// Degrees are powers of two, so every ratio (the gap) is a power of two.
// Shapes are the caller's responsibility: too few polynomials or rows,
// missing metadata, or a slot layout that does not fit the ring are
// programming faults.
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/metadata.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"

namespace pelorin::core::rlwe {

// ctIn (NTT domain, degree NIn) moved to the degree NOut of opOut, written
// into opOut; opOut's metadata receives a copy of ctIn's.
//  NOut < NIn: per row, the inverse transform at NIn, every (NIn/NOut)-th
//   coefficient, and the forward transform at NOut with the moduli and roots
//   of ringQLargeDim (the ring of degree NIn; required only in this case).
//  NOut >= NIn: value k of each input row fills output positions
//   k*gap .. k*gap + gap - 1 (no transform).
void SwitchCiphertextRingDegreeNTT(const Ciphertext& ctIn, const ring::Ring* ringQLargeDim, Ciphertext& opOut);

// The same in the coefficient domain: coefficient k*gapIn goes to position
// k*gapOut. Going to a larger degree writes only every gap-th position: the
// others must already be zero in opOut (they are in a new ciphertext).
void SwitchCiphertextRingDegree(const Ciphertext& ctIn, Ciphertext& opOut);

// Brings pol (rows 0..r.Level()) into the NTT domain and Montgomery form as
// the metadata's IsNTT and IsMontgomery ask. When the slots fill the ring
// (2^Cols = NthRoot/4) this is the full transform; otherwise only the first
// n = 2^(Cols+1) (standard ring) or 2^Cols (conjugate-invariant ring)
// coefficients of each row are transformed and each result is spread over
// N/n positions (in the coefficient domain: coefficient j moves to j*N/n and
// the positions between are zeroed).
void NTTSparseAndMontgomery(const ring::Ring& r, const MetaData& metadata, ring::Poly& pol);

}  // namespace pelorin::core::rlwe
