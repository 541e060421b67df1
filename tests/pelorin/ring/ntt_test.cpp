/*
 * Checks the number-theoretic transforms: every registered NTT kernel, the SubRing methods and the
 * free reference functions. They are compared with known answers, with the portable kernel word
 * for word, and with defining properties: the negacyclic product, the conjugate-invariant
 * transform as half of the double-degree one, output ranges and round trips. KernelRunner fills
 * NTTParams from a SubRing's table and calls a kernel's function pointers directly, out of place
 * or in place. TestInput gives reproducible rows below a chosen bound, so outputs can be compared
 * exactly. Further tests pin down the table quotients, the faults on short rows, and the
 * Ring-level transforms over rows and levels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pelorin/ring/ntt.hpp"
#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/ring/primes.hpp"
#include "pelorin/ring/ring.hpp"
#include "ring_kat_data.hpp"

namespace pelorin::ring {
namespace {

using Row = std::vector<uint64_t>;

// Same generator as tools/gen_ring_kat.py:test_input.
Row TestInput(int n, uint64_t seed, uint64_t bound) {
  Row out(static_cast<size_t>(n));
  // The known-answer tables were computed from this sequence, so any change here breaks them.
  for (int i = 0; i < n; ++i) {
    uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL + seed * 0xD1B54A32D192ED03ULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    // Every word lies below bound, which sets how far past q the input goes.
    out[static_cast<size_t>(i)] = x % bound;
  }
  return out;
}

Ring MakeRing(int N, std::vector<uint64_t> moduli, Type t) {
  Result<Ring> r = NewRingFromType(N, std::move(moduli), t);
  // A construction error is recorded as a failure of the calling test, with its message.
  if (!r.Ok()) ADD_FAILURE() << r.Err().Message();
  return std::move(r).Value();
}

// Runs one kernel directly on a sub-ring's tables.
struct KernelRunner {
  const detail::NTTKernel& k;
  const SubRing& s;
  // Picks the forward or backward roots in all three forms (Montgomery, plain and quotient); the
  // N^-1 fields are set in both directions.
  detail::NTTParams Params(bool forward) const {
    const NTTTable& t = *s.Table;
    detail::NTTParams c;
    c.N = static_cast<int>(s.N);
    c.q = s.Modulus;
    c.qInv = s.MRedConstant;
    c.bred = s.BRedConstant;
    c.roots = forward ? t.RootsForward.data() : t.RootsBackward.data();
    c.rootsPlain = forward ? t.RootsForwardPlain.data() : t.RootsBackwardPlain.data();
    c.rootsQuot = forward ? t.RootsForwardQuot.data() : t.RootsBackwardQuot.data();
    c.nInv = t.NInv;
    c.nInvPlain = t.NInvPlain;
    c.nInvQuot = t.NInvQuot;
    return c;
  }
  // The sub-ring's type picks the standard or the conjugate-invariant entry point of the kernel.
  bool ci() const { return s.Type() == Type::ConjugateInvariant; }
  Row Forward(const Row& in, bool lazy) const {
    Row out(in.size());
    (ci() ? k.forwardConjugateInvariant : k.forwardStandard)(in.data(), out.data(), Params(true), lazy);
    return out;
  }
  Row Backward(const Row& in, bool lazy) const {
    Row out(in.size());
    (ci() ? k.backwardConjugateInvariant : k.backwardStandard)(in.data(), out.data(), Params(false), lazy);
    return out;
  }
  // In place: the output buffer is the input buffer.
  Row ForwardInPlace(Row x, bool lazy) const {
    (ci() ? k.forwardConjugateInvariant : k.forwardStandard)(x.data(), x.data(), Params(true), lazy);
    return x;
  }
  Row BackwardInPlace(Row x, bool lazy) const {
    (ci() ? k.backwardConjugateInvariant : k.backwardStandard)(x.data(), x.data(), Params(false), lazy);
    return x;
  }
};

Row FromArray(const uint64_t* p, int n) { return Row(p, p + n); }

// Known answers from the independent Python model, against every kernel, the
// transformer of the ring and the reference free functions.
TEST(NTT, KnownAnswersEveryKernel) {
  // Each case is a single-modulus ring; the forward input lies below 4q and the inverse input
  // below 2q, the ranges the transforms take.
  for (const auto& kc : ring_kat::kNTTCases) {
    SCOPED_TRACE(kc.name);
    const Type t = kc.conjugateInvariant ? Type::ConjugateInvariant : Type::Standard;
    Ring r = MakeRing(kc.N, {kc.q}, t);
    const SubRing& s = *r.SubRings()[0];
    const Row inF = TestInput(kc.N, 1, 4 * kc.q), inB = TestInput(kc.N, 2, 2 * kc.q);
    const Row lazy = FromArray(kc.lazy, kc.N), full = FromArray(kc.full, kc.N);
    const Row ilazy = FromArray(kc.ilazy, kc.N), ifull = FromArray(kc.ifull, kc.N);
    // Every kernel in the registry must give all four known rows and also match them in place.
    for (const detail::NTTKernel* k : detail::NTTKernelRegistry().All()) {
      SCOPED_TRACE(k->name);
      KernelRunner kr{*k, s};
      EXPECT_EQ(kr.Forward(inF, true), lazy);
      EXPECT_EQ(kr.Forward(inF, false), full);
      EXPECT_EQ(kr.Backward(inB, true), ilazy);
      EXPECT_EQ(kr.Backward(inB, false), ifull);
      EXPECT_EQ(kr.ForwardInPlace(inF, true), lazy);
      EXPECT_EQ(kr.BackwardInPlace(inB, false), ifull);
    }
    Row out(static_cast<size_t>(kc.N));
    s.NTTLazy(inF, out);
    EXPECT_EQ(out, lazy);
    s.NTT(inF, out);
    EXPECT_EQ(out, full);
    s.INTTLazy(inB, out);
    EXPECT_EQ(out, ilazy);
    s.INTT(inB, out);
    EXPECT_EQ(out, ifull);

    // The free functions take the roots and the constants explicitly, and the inverse takes NInv.
    const NTTTable& tb = *s.Table;
    if (kc.conjugateInvariant) {
      NTTConjugateInvariantLazy(inF, out, kc.N, kc.q, s.MRedConstant, s.BRedConstant, tb.RootsForward);
      EXPECT_EQ(out, lazy);
      NTTConjugateInvariant(inF, out, kc.N, kc.q, s.MRedConstant, s.BRedConstant, tb.RootsForward);
      EXPECT_EQ(out, full);
      INTTConjugateInvariantLazy(inB, out, kc.N, tb.NInv, kc.q, s.MRedConstant, tb.RootsBackward);
      EXPECT_EQ(out, ilazy);
      INTTConjugateInvariant(inB, out, kc.N, tb.NInv, kc.q, s.MRedConstant, tb.RootsBackward);
      EXPECT_EQ(out, ifull);
    } else {
      NTTStandardLazy(inF, out, kc.N, kc.q, s.MRedConstant, s.BRedConstant, tb.RootsForward);
      EXPECT_EQ(out, lazy);
      NTTStandard(inF, out, kc.N, kc.q, s.MRedConstant, s.BRedConstant, tb.RootsForward);
      EXPECT_EQ(out, full);
      INTTStandardLazy(inB, out, kc.N, tb.NInv, kc.q, s.MRedConstant, tb.RootsBackward);
      EXPECT_EQ(out, ilazy);
      INTTStandard(inB, out, kc.N, tb.NInv, kc.q, s.MRedConstant, tb.RootsBackward);
      EXPECT_EQ(out, ifull);
    }
  }
}

// The worked examples over q = 97.
TEST(NTT, SmallExamples) {
  // X is the monomial x, so the full forward transform lists the values at the roots.
  struct Case {
    Type t;
    int N;
    Row fwd, fwdLazy;
  };
  const Case cases[] = {
      {Type::Standard, 8, {8, 89, 79, 18, 27, 70, 12, 85}, {202, 380, 273, 309, 221, 361, 206, 376}},
      {Type::Standard,
       16,
       {28, 69, 34, 63, 46, 51, 42, 55, 30, 67, 78, 19, 77, 20, 45, 52},
       {319, 457, 325, 451, 337, 439, 333, 443, 321, 455, 369, 407, 368, 408, 336, 440}},
      {Type::ConjugateInvariant, 8, {80, 17, 54, 43, 65, 32, 12, 85}, {274, 308, 248, 334, 259, 323, 206, 376}},
  };
  for (const Case& c : cases) {
    Ring r = MakeRing(c.N, {97}, c.t);
    const SubRing& s = *r.SubRings()[0];
    Row X(static_cast<size_t>(c.N), 0), out(X.size());
    X[1] = 1;
    s.NTT(X, out);
    EXPECT_EQ(out, c.fwd);
    s.NTTLazy(X, out);
    EXPECT_EQ(out, c.fwdLazy);
    s.INTT(c.fwd, out);
    EXPECT_EQ(out, X);
    // A lazy forward transform of zero may give a nonzero multiple of q: 3q = 291 for N = 8 and 4q
    // = 388 for N = 16.
    Row zero(X.size(), 0);
    s.NTTLazy(zero, out);
    if (c.t == Type::Standard) {
      EXPECT_EQ(out, Row(X.size(), c.N == 8 ? 291 : 388));
    }
    s.NTT(zero, out);
    EXPECT_EQ(out, zero);
  }
  Ring r8 = MakeRing(8, {97}, Type::Standard);
  Row out(8);
  // Lazy inverse output may hold q for a zero residue: the inverse of the N = 8 row for x comes
  // back as q everywhere but a 1 at index 1.
  r8.SubRings()[0]->INTTLazy(Row{8, 89, 79, 18, 27, 70, 12, 85}, out);
  EXPECT_EQ(out, (Row{97, 1, 97, 97, 97, 97, 97, 97}));
  Row one(8, 0);
  one[0] = 1;
  // The constant 1 transforms to all ones.
  r8.SubRings()[0]->NTT(one, out);
  EXPECT_EQ(out, Row(8, 1));
}

// Word-identical kernels on larger degrees, both ring types, inputs in the
// documented ranges and beyond (any word below 2^63 for the forward transforms).
TEST(NTT, KernelsAgreeWordForWord) {
  const uint64_t moduli[] = {0x1fffffffffe00001ULL, 0x7fffffffe0001ULL, 0x10000048001ULL};
  for (Type t : {Type::Standard, Type::ConjugateInvariant}) {
    for (int logN = 3; logN <= 12; ++logN) {
      const int N = 1 << logN;
      for (uint64_t q : moduli) {
        // Degrees above 2^10 run only on the first modulus.
        if (logN > 10 && q != moduli[0]) continue;
        // The standard ring needs 2N to divide q-1, and the conjugate-invariant ring needs 4N;
        // other pairs are skipped.
        if ((q - 1) % (uint64_t{t == Type::Standard ? 2u : 4u} * N) != 0) continue;
        Ring r = MakeRing(N, {q}, t);
        const SubRing& s = *r.SubRings()[0];
        KernelRunner ref{detail::PortableNTTKernel(), s};
        // The fourth row is in range but for word 0 at 16q, which reaches every
        // output additively: the last stage's words then straddle 8q, the
        // bound of the cheap final reduction (checked below for one case).
        Row straddle = TestInput(N, 40 + logN, 4 * q);
        // Word 0 becomes 16q when that stays below 2^63 (q < 2^59), otherwise 2^63-1, the largest
        // forward input allowed.
        straddle[0] = q < (uint64_t{1} << 59) ? 16 * q : (uint64_t{1} << 63) - 1;
        // Inputs: below 4q, any word below 2^63, below 2q, and the straddle row.
        const Row ins[] = {TestInput(N, 10 + logN, 4 * q), TestInput(N, 20 + logN, uint64_t{1} << 63),
                           TestInput(N, 30 + logN, 2 * q), straddle};
        // For one case, confirms that some but not all 16-word blocks of the lazy output reach 8q,
        // so the straddle row tests both sides of that bound.
        if (N == 1024 && q == moduli[2]) {
          const Row lazy = ref.Forward(straddle, true);
          int blocksPast = 0;
          for (int b = 0; b < N / 16; ++b)
            blocksPast += *std::max_element(lazy.begin() + 16 * b, lazy.begin() + 16 * b + 16) >= 8 * q;
          EXPECT_GT(blocksPast, 0);
          EXPECT_LT(blocksPast, N / 16);
        }
        for (const detail::NTTKernel* k : detail::NTTKernelRegistry().All()) {
          KernelRunner kr{*k, s};
          for (int i = 0; i < 4; ++i) {
            for (bool lazy : {true, false}) {
              ASSERT_EQ(kr.Forward(ins[i], lazy), ref.Forward(ins[i], lazy)) << k->name << " N=" << N << " q=" << q;
              ASSERT_EQ(kr.ForwardInPlace(ins[i], lazy), ref.Forward(ins[i], lazy));
            }
          }
          // The inverse runs only on the row below 2q, its input range.
          for (bool lazy : {true, false}) {
            ASSERT_EQ(kr.Backward(ins[2], lazy), ref.Backward(ins[2], lazy)) << k->name << " N=" << N;
            ASSERT_EQ(kr.BackwardInPlace(ins[2], lazy), ref.Backward(ins[2], lazy));
          }
        }
      }
    }
  }
}

// The precomputed quotients of the tables are floor(v*2^64/q) of the plain
// values (long division here; the table takes them from the Montgomery forms).
TEST(NTT, TableQuotientsAreFloorOfPlainTimes2To64) {
  // Same long division as the oracle in the modular tests, applied to v*2^64 and keeping the
  // quotient bits; it needs v < q.
  auto floorQuot = [](uint64_t v, uint64_t q) {
    uint64_t r = v, quot = 0;
    for (int i = 0; i < 64; ++i) {
      const uint64_t top = r >> 63;
      r <<= 1;
      quot <<= 1;
      if (top || r >= q) {
        r -= q;
        quot |= 1;
      }
    }
    return quot;
  };
  for (Type t : {Type::Standard, Type::ConjugateInvariant}) {
    for (uint64_t q : {0x1fffffffffe00001ULL, 0x7fffffffe0001ULL, 0x10000048001ULL}) {
      Ring r = MakeRing(64, {q}, t);
      const NTTTable& tab = *r.SubRings()[0]->Table;
      const uint64_t qInv = r.SubRings()[0]->MRedConstant;
      for (const auto* pair : {&tab.RootsForward, &tab.RootsBackward}) {
        const bool fwd = pair == &tab.RootsForward;
        const Row& plain = fwd ? tab.RootsForwardPlain : tab.RootsBackwardPlain;
        const Row& quot = fwd ? tab.RootsForwardQuot : tab.RootsBackwardQuot;
        ASSERT_EQ(plain.size(), pair->size());
        for (size_t i = 0; i < pair->size(); ++i) {
          // The plain table is the Montgomery table with the factor removed.
          ASSERT_EQ(plain[i], IMForm((*pair)[i], q, qInv));
          ASSERT_EQ(quot[i], floorQuot(plain[i], q)) << "q=" << q << " i=" << i;
        }
      }
      // N^-1 carries the same quotient rule as the roots.
      EXPECT_EQ(tab.NInvQuot, floorQuot(tab.NInvPlain, q));
    }
  }
}

// Moduli below 2^50 (where the 52-bit multiply-add kernel takes the calls
// that end canonical; its forward has a second schedule below 2^49), just
// below both bounds, above 2^50 and near 2^51, standard ring, degrees 16..2^10
// (2^12 on the largest 45-bit modulus, 2^14 on the largest below 2^50). Inputs:
// canonical, the full ranges (below 4q forward, 2q inverse), and rows one
// word past those ranges or beyond, which the fast paths must hand over to
// the general ones.
TEST(NTT, KernelsAgreeWordForWordBelow50Bits) {
  std::vector<uint64_t> moduli;
  for (uint64_t bits : {30, 38, 45, 49, 50}) {
    // Two primes each just below 2^30, 2^38, 2^45, 2^49 and 2^50 fill indices 0..9; index 10 is
    // the first above 2^50, and index 11 is a 51-bit prime.
    Result<NTTFriendlyPrimesGenerator> g = NewNTTFriendlyPrimesGenerator(bits, uint64_t{1} << 15);
    ASSERT_TRUE(g.Ok());
    for (int i = 0; i < 2; ++i) moduli.push_back(g.Value().NextDownstreamPrime().Value());
  }
  Result<NTTFriendlyPrimesGenerator> above = NewNTTFriendlyPrimesGenerator(50, uint64_t{1} << 15);
  ASSERT_TRUE(above.Ok());
  moduli.push_back(above.Value().NextAlternatingPrime().Value());  // the first above 2^50
  Result<NTTFriendlyPrimesGenerator> bits51 = NewNTTFriendlyPrimesGenerator(51, uint64_t{1} << 15);
  ASSERT_TRUE(bits51.Ok());
  moduli.push_back(bits51.Value().NextDownstreamPrime().Value());  // 4q well past 2^52
  // Index 7 is the second 49-bit prime, index 9 the second 50-bit one, and index 10 must lie above
  // 2^50.
  ASSERT_LT(moduli[7], uint64_t{1} << 49);
  ASSERT_LT(moduli[9], uint64_t{1} << 50);
  ASSERT_GT(moduli[10], uint64_t{1} << 50);
  for (uint64_t q : moduli) {
    // Index 8 is the largest below 2^50 and runs to 2^14; index 4, the largest 45-bit prime, runs
    // to 2^12.
    const int maxLogN = q == moduli[8] ? 14 : q == moduli[4] ? 12 : 10;
    for (int logN = 4; logN <= maxLogN; ++logN) {
      const int N = 1 << logN;
      Ring r = MakeRing(N, {q}, Type::Standard);
      const SubRing& s = *r.SubRings()[0];
      const uint64_t seed = 100 * static_cast<uint64_t>(logN) + q % 97;
      Row fwdPast = TestInput(N, seed + 3, 4 * q), bwdPast = TestInput(N, seed + 4, 2 * q);
      // One word exactly at the limit of each range, 4q forward and 2q inverse, so fast paths must
      // notice and hand the row over.
      fwdPast[0] = 4 * q;
      bwdPast[static_cast<size_t>(N) / 2] = 2 * q;
      const Row fwdIns[] = {TestInput(N, seed, q), TestInput(N, seed + 1, 4 * q), fwdPast,
                            TestInput(N, seed + 2, 8 * q), TestInput(N, seed + 7, uint64_t{1} << 63)};
      const Row bwdIns[] = {TestInput(N, seed + 5, q), TestInput(N, seed + 6, 2 * q), bwdPast,
                            TestInput(N, seed + 8, 4 * q)};
      KernelRunner ref{detail::PortableNTTKernel(), s};
      // Reference outputs are stored in the order the kernel loop reads them, with w advancing
      // once per input and mode.
      std::vector<Row> want;  // per input: full, lazy (forward), or full, lazy (inverse)
      for (const Row& in : fwdIns)
        for (bool lazy : {false, true}) want.push_back(ref.Forward(in, lazy));
      for (const Row& in : bwdIns)
        for (bool lazy : {false, true}) want.push_back(ref.Backward(in, lazy));
      for (const detail::NTTKernel* k : detail::NTTKernelRegistry().All()) {
        // The portable kernel is the reference, so comparing it with itself is skipped.
        if (k == &detail::PortableNTTKernel()) continue;
        KernelRunner kr{*k, s};
        size_t w = 0;
        for (const Row& in : fwdIns) {
          for (bool lazy : {false, true}) {
            ASSERT_EQ(kr.Forward(in, lazy), want[w]) << k->name << " N=" << N << " q=" << q;
            ASSERT_EQ(kr.ForwardInPlace(in, lazy), want[w++]) << k->name << " N=" << N << " q=" << q;
          }
        }
        for (const Row& in : bwdIns) {
          for (bool lazy : {false, true}) {
            ASSERT_EQ(kr.Backward(in, lazy), want[w]) << k->name << " N=" << N << " q=" << q;
            ASSERT_EQ(kr.BackwardInPlace(in, lazy), want[w++]) << k->name << " N=" << N << " q=" << q;
          }
        }
      }
    }
  }
}

// Ranges of the documented contract and reduction-invariance.
TEST(NTT, RangesAndRoundTrip) {
  const uint64_t q = 0x1fffffffffe00001ULL;
  for (Type t : {Type::Standard, Type::ConjugateInvariant}) {
    for (int N : {8, 16, 32, 64, 128, 1024}) {
      Ring r = MakeRing(N, {q}, t);
      const SubRing& s = *r.SubRings()[0];
      const Row in = TestInput(N, 99, 4 * q);
      Row reduced(in.size()), f(in.size()), fl(in.size()), fr(in.size()), b(in.size()), bl(in.size());
      for (size_t i = 0; i < in.size(); ++i) reduced[i] = in[i] % q;
      s.NTT(in, f);
      // A forward input below 4q must transform exactly as its reduced copy does.
      s.NTT(reduced, fr);
      EXPECT_EQ(f, fr);
      s.NTTLazy(in, fl);
      const bool ci = t == Type::ConjugateInvariant;
      int logN = 0;
      while ((1 << logN) < N) ++logN;
      // Lazy forward output stays below 6q, except for conjugate-invariant rings with N >= 16 and
      // odd logN, where it reaches 8q: N = 32 allows 8q, but N = 64 keeps 6q.
      const uint64_t bound = (ci && N >= 16 && (logN & 1)) ? 8 * q : 6 * q;
      for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_LT(f[i], q);
        EXPECT_LT(fl[i], bound);
        EXPECT_EQ(fl[i] % q, f[i]);
      }
      s.INTT(f, b);
      EXPECT_EQ(b, reduced);
      s.INTTLazy(f, bl);
      for (size_t i = 0; i < in.size(); ++i) {
        // Lazy inverse output is already below q for standard rings with N >= 16, and below 2q
        // otherwise.
        EXPECT_LT(bl[i], (!ci && N >= 16) ? q : 2 * q);
        EXPECT_EQ(bl[i] % q, reduced[i]);
      }
    }
  }
}

// Product through the transform equals the schoolbook negacyclic product; the
// conjugate-invariant transform is the first half of the degree-2N one.
TEST(NTT, SchoolbookAndConjugateInvariantDefinition) {
  const uint64_t q = 0x1fffffffffe00001ULL;
  const int N = 64;
  Ring r = MakeRing(N, {q}, Type::Standard);
  const SubRing& s = *r.SubRings()[0];
  const Row a = TestInput(N, 5, q), b = TestInput(N, 6, q);
  Row want(N, 0);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      // Schoolbook product with x^N = -1: products of degree N or more are subtracted at index
      // k-N.
      const uint64_t p = BRed(a[i], b[j], q, s.BRedConstant);
      const int k = i + j;
      if (k < N)
        want[k] = (want[k] + p) % q;
      else
        want[k - N] = (want[k - N] + q - p) % q;
    }
  Row fa(N), fb(N), prod(N);
  s.NTT(a, fa);
  s.NTT(b, fb);
  // MForm on one factor cancels the 2^64 division of MRed, which leaves the plain pointwise
  // product.
  for (int i = 0; i < N; ++i) prod[i] = MRed(fa[i], MForm(fb[i], q, s.BRedConstant), q, s.MRedConstant);
  s.INTT(prod, prod);
  EXPECT_EQ(prod, want);

  Ring ci = MakeRing(N, {q}, Type::ConjugateInvariant);
  Ring std2 = MakeRing(2 * N, {q}, Type::Standard);
  Row ext(2 * N, 0), fext(2 * N), fci(N);
  // ext is a_0 plus the sum of a_j(X^j + X^-j) in degree 2N, where X^-j = -X^(2N-j); the
  // conjugate-invariant transform of a must equal its first N values.
  for (int j = 0; j < N; ++j) ext[j] = a[j];
  for (int j = 1; j < N; ++j) ext[2 * N - j] = (q - a[j]) % q;
  std2.SubRings()[0]->NTT(ext, fext);
  ci.SubRings()[0]->NTT(a, fci);
  EXPECT_EQ(fci, Row(fext.begin(), fext.begin() + N));
}

TEST(NTT, ShortRowsFault) {
  Ring r = MakeRing(16, {97}, Type::Standard);
  const SubRing& s = *r.SubRings()[0];
  Row in(16, 1), shortRow(8, 7);
  try {
    // The length check fails before anything is written, and the message gives each length.
    s.NTT(in, shortRow);
    FAIL();
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "cannot nttCoreLazy: ensure that len(p1)=16, len(p2)=8 and len(roots)=16 >= N=16");
  }
  EXPECT_EQ(shortRow, Row(8, 7));  // nothing written
  EXPECT_THROW(s.INTT(shortRow, in), utils::Fault);
  Ring c = MakeRing(16, {193}, Type::ConjugateInvariant);
  try {
    c.SubRings()[0]->NTTLazy(shortRow, in);
    FAIL();
  } catch (const utils::Fault& f) {
    // The conjugate-invariant table holds 2N roots, hence 32 for N = 16.
    EXPECT_STREQ(f.what(),
                 "cannot nttCoreConjugateInvariantLazy: ensure that len(p1)=8, len(p2)=16 and len(roots)=32 >= N=16");
  }
  EXPECT_THROW(c.SubRings()[0]->INTTLazy(in, shortRow), utils::Fault);
}

TEST(NTT, RingRowsAndLevels) {
  const std::vector<uint64_t> moduli = {0x1fffffffffe00001ULL, 0x1fffffffffc80001ULL, 0x1fffffffffb40001ULL};
  Ring r = MakeRing(32, moduli, Type::Standard);
  Poly p = r.NewPoly();
  for (int i = 0; i <= p.Level(); ++i) {
    const Row in = TestInput(32, 40 + i, moduli[i]);
    p.Coeffs[i].assign(in.begin(), in.end());
  }
  Poly f = r.NewPoly();
  // The Ring transform applies each sub-ring's transform to its own row.
  r.NTT(p, f);
  for (int i = 0; i <= p.Level(); ++i) {
    Row want(32);
    r.SubRings()[i]->NTT(p.Coeffs[i], want);
    EXPECT_EQ(f.Coeffs[i], want);
  }
  // A level view touches only its rows; in place works.
  Poly g = p.CopyNew();
  // A view at level 1 transforms rows 0 and 1 only, here in place, and leaves row 2 as it was.
  r.AtLevel(1).NTT(g, g);
  EXPECT_EQ(g.Coeffs[2], p.Coeffs[2]);
  EXPECT_EQ(g.Coeffs[1], f.Coeffs[1]);
  // The lazy inverse of a standard ring of degree 32 is already below q, so the in-place round
  // trip restores p word for word.
  r.AtLevel(1).INTTLazy(g, g);
  EXPECT_TRUE(g.Equal(p));
  Poly back = r.NewPoly();
  r.INTT(f, back);
  EXPECT_TRUE(back.Equal(p));
  // A one-row polynomial against the three-row ring raises a fault.
  Poly small(32, 0);
  EXPECT_THROW(r.NTT(small, f), utils::Fault);
}

}  // namespace
}  // namespace pelorin::ring
