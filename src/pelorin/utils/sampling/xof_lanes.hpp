#pragma once
// Internal: the multi-block BLAKE2Xb output kernel, written once over GCC's
// generic vector types (one lane per output block) and compiled by each
// kernel file for its own instruction set. Include only from a kernel .cpp
// file: everything here has internal linkage, so the copies that different
// files compile for different instruction sets never meet at link time.
//
// Output block i (see xof_kernels.hpp): with P_i the parameter block words
//   P0 = 64 | 64 << 32      (digest length 64, leaf length 64)
//   P1 = i | L << 32        (node offset, XOF length)
//   P2 = 64 << 8            (inner length 64)
//   P3..P7 = 0,
// h = IV ^ P_i, message m = H0[0..7], 0 x 8, counter t = 64, final flag set:
//   v = h || IV[0..3] || IV4 ^ 64, IV5, ~IV6, IV7
//   12 rounds of G over columns then diagonals (RFC 7693, 3.2)
//   block i = little-endian bytes of h[j] ^ v[j] ^ v[j + 8], j = 0..7.
// Only P1 differs between lanes. The message words 8..15 are zero: their
// additions are left out (AddWord).
#include <cstdint>
#include <cstring>
#include <utility>

namespace pelorin::utils::sampling {
namespace {

template <int L>
struct LaneVec;
template <>
struct LaneVec<2> {
  typedef uint64_t V __attribute__((vector_size(16)));
  typedef uint8_t B __attribute__((vector_size(16)));
};
template <>
struct LaneVec<4> {
  typedef uint64_t V __attribute__((vector_size(32)));
  typedef uint8_t B __attribute__((vector_size(32)));
};
template <>
struct LaneVec<8> {
  typedef uint64_t V __attribute__((vector_size(64)));
  typedef uint8_t B __attribute__((vector_size(64)));
};

constexpr uint64_t kIV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Rotation right by N bits in every lane. With kBytePermute, rotations by a
// whole number of bytes are byte permutations (one shuffle instruction on
// targets that have one); otherwise two shifts and an or.
template <int N, bool kBytePermute, class V, class B, size_t... I>
[[gnu::always_inline]] inline V RotrBytes(V x, std::index_sequence<I...>) {
  // Little-endian lanes: result byte j of a lane is source byte (j + N/8) mod 8.
  constexpr int k = N / 8;
  const B mask = {static_cast<uint8_t>((I & ~size_t{7}) | ((I + k) & 7))...};
  return reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<B>(x), mask));
}

template <int N, bool kBytePermute, int L>
[[gnu::always_inline]] inline typename LaneVec<L>::V Rotr(typename LaneVec<L>::V x) {
  using V = typename LaneVec<L>::V;
  using B = typename LaneVec<L>::B;
  if constexpr (kBytePermute && N % 8 == 0) {
    return RotrBytes<N, kBytePermute, V, B>(x, std::make_index_sequence<8 * L>());
  } else {
    return (x >> N) | (x << (64 - N));
  }
}

// x + message word K (words 8 to 15 are zero).
template <int K, class V>
[[gnu::always_inline]] inline V AddWord(V x, const V* m) {
  if constexpr (K < 8) {
    return x + m[K];
  } else {
    return x;
  }
}

// Computes L consecutive output blocks, node offsets first .. first + L - 1
// (mod 2^32), into out (64 * L bytes).
template <int L, bool kBytePermute>
[[gnu::always_inline]] inline void XofBlocksLanesOnce(const uint64_t root[8], uint32_t xof_length, uint32_t first,
                                                     uint8_t* out) {
  using V = typename LaneVec<L>::V;
  const V zero = {};
  // The message words broadcast once, so that the additions can take them
  // as memory operands instead of holding them in registers.
  V m[8];
  for (int k = 0; k < 8; ++k) m[k] = zero + root[k];
  const uint64_t h0 = kIV[0] ^ (uint64_t{64} | uint64_t{64} << 32);
  const uint64_t h2 = kIV[2] ^ (uint64_t{64} << 8);
  V h1;
  for (int l = 0; l < L; ++l) h1[l] = kIV[1] ^ (uint64_t{static_cast<uint32_t>(first + l)} | uint64_t{xof_length} << 32);
  V v0 = zero + h0, v1 = h1, v2 = zero + h2, v3 = zero + kIV[3];
  V v4 = zero + kIV[4], v5 = zero + kIV[5], v6 = zero + kIV[6], v7 = zero + kIV[7];
  V v8 = zero + kIV[0], v9 = zero + kIV[1], v10 = zero + kIV[2], v11 = zero + kIV[3];
  V v12 = zero + (kIV[4] ^ 64), v13 = zero + kIV[5], v14 = zero + ~kIV[6], v15 = zero + kIV[7];

#define PELORIN_XOF_G(r, i, a, b, c, d)             \
  a = AddWord<kSigma[r][2 * (i)]>(a + b, m);      \
  d = Rotr<32, kBytePermute, L>(d ^ a);             \
  c = c + d;                                        \
  b = Rotr<24, kBytePermute, L>(b ^ c);             \
  a = AddWord<kSigma[r][2 * (i) + 1]>(a + b, m);  \
  d = Rotr<16, kBytePermute, L>(d ^ a);             \
  c = c + d;                                        \
  b = Rotr<63, kBytePermute, L>(b ^ c);
#define PELORIN_XOF_ROUND(r)                  \
  do {                                        \
    PELORIN_XOF_G(r, 0, v0, v4, v8, v12);     \
    PELORIN_XOF_G(r, 1, v1, v5, v9, v13);     \
    PELORIN_XOF_G(r, 2, v2, v6, v10, v14);    \
    PELORIN_XOF_G(r, 3, v3, v7, v11, v15);    \
    PELORIN_XOF_G(r, 4, v0, v5, v10, v15);    \
    PELORIN_XOF_G(r, 5, v1, v6, v11, v12);    \
    PELORIN_XOF_G(r, 6, v2, v7, v8, v13);     \
    PELORIN_XOF_G(r, 7, v3, v4, v9, v14);     \
  } while (0)
  PELORIN_XOF_ROUND(0);
  PELORIN_XOF_ROUND(1);
  PELORIN_XOF_ROUND(2);
  PELORIN_XOF_ROUND(3);
  PELORIN_XOF_ROUND(4);
  PELORIN_XOF_ROUND(5);
  PELORIN_XOF_ROUND(6);
  PELORIN_XOF_ROUND(7);
  PELORIN_XOF_ROUND(8);
  PELORIN_XOF_ROUND(9);
  PELORIN_XOF_ROUND(10);
  PELORIN_XOF_ROUND(11);
#undef PELORIN_XOF_ROUND
#undef PELORIN_XOF_G

  const V w[8] = {(zero + h0) ^ v0 ^ v8,    h1 ^ v1 ^ v9,          (zero + h2) ^ v2 ^ v10, (zero + kIV[3]) ^ v3 ^ v11,
                  (zero + kIV[4]) ^ v4 ^ v12, (zero + kIV[5]) ^ v5 ^ v13, (zero + kIV[6]) ^ v6 ^ v14,
                  (zero + kIV[7]) ^ v7 ^ v15};
  for (int l = 0; l < L; ++l) {
    for (int j = 0; j < 8; ++j) {
      const uint64_t x = w[j][l];
      uint8_t* o = out + 64 * l + 8 * j;
      for (int b = 0; b < 8; ++b) o[b] = static_cast<uint8_t>(x >> (8 * b));
    }
  }
}

template <int L, bool kBytePermute>
[[gnu::always_inline]] inline void XofBlocksLanes(const uint64_t root[8], uint32_t xof_length, uint32_t first,
                                                 uint64_t count, uint8_t* out) {
  while (count >= static_cast<uint64_t>(L)) {
    XofBlocksLanesOnce<L, kBytePermute>(root, xof_length, first, out);
    first += L;
    count -= L;
    out += 64 * L;
  }
  if (count != 0) {
    uint8_t tail[64 * L];
    XofBlocksLanesOnce<L, kBytePermute>(root, xof_length, first, tail);
    std::memcpy(out, tail, static_cast<size_t>(64 * count));
  }
}

}  // namespace
}  // namespace pelorin::utils::sampling
