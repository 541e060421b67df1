/*
 * Tests of the CKKS Encoder. Round trips cover both ring types, double and arbitrary precision,
 * several levels and slot counts. Further checks pin down the sparse-slot layout, unbatched
 * coefficient encoding, the exact error messages, refusal of non-finite or overflowing input,
 * quantised public decoding with its tie rule, the noise-margin window, shallow copies, the FFT
 * entry points and the conversion of constants to RNS scalars. The helpers MakeParams,
 * RandomComplex, PrecisionBits and PlaintextAt build the parameters, inputs and plaintexts that
 * every test starts from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "pelorin/core/rlwe/ring_degree.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"

namespace pelorin::schemes::ckks {
namespace {

using ::testing::HasSubstr;

// Builds a ring of degree 2^logN with a 60-bit first modulus, qCount - 1 moduli of 45 bits and one
// 61-bit P. For example, MakeParams(6, 45) gives LogQ {60, 45, 45} and a maximum level of 2.
Parameters MakeParams(int logN, int logScale, ring::Type t = ring::Type::Standard, int qCount = 3) {
  ParametersLiteral lit;
  lit.LogN = logN;
  std::vector<int64_t> logQ{60};
  for (int i = 1; i < qCount; ++i) logQ.push_back(45);
  // A scale above 2^53 needs wider moduli, so the chain becomes four 60-bit primes. Level 0 then
  // still holds only 60 bits, which is why scale-90 cases start at level 1.
  if (logScale > 53) logQ = std::vector<int64_t>{60, 60, 60, 60};
  lit.LogQ = logQ;
  lit.LogP = std::vector<int64_t>{61};
  lit.RingType = t;
  lit.LogDefaultScale = logScale;
  Result<Parameters> r = NewParametersFromLiteral(lit);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

// Deterministic per seed, with both parts uniform in [-1, 1), so a failing case repeats exactly.
std::vector<Complex128> RandomComplex(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<Complex128> v(n);
  for (auto& x : v) x = Complex128(d(rng), d(rng));
  return v;
}

// -log2 of the largest absolute error over the entries.
double PrecisionBits(const std::vector<Complex128>& want, const std::vector<Complex128>& got) {
  double m = 0;
  for (size_t i = 0; i < want.size(); ++i) m = std::max(m, std::abs(want[i] - got[i]));
  // An exact match would give log2(0), so it is reported as 1000 bits. For example, a largest
  // error of 2^-40 gives 40.
  return m == 0 ? 1000 : -std::log2(m);
}

// Cols is the log2 of the slot count that Encode and Decode use for this plaintext.
rlwe::Plaintext PlaintextAt(const Parameters& p, int level, int logSlots) {
  rlwe::Plaintext pt = NewPlaintext(p, level);
  pt.MetaData->LogDimensions.Cols = logSlots;
  return pt;
}

// Full and sparse slot vectors, both ring types, both precisions, at level 0
// (one modulus) and at the top level (reconstruction from the moduli).
TEST(CkksEncoder, EncodeDecodeRoundTrip) {
  struct Case {
    ring::Type type;
    int logScale;
    uint32_t prec;
  };
  // A prec of 0 lets the encoder choose params.EncodingPrecision(); 80 forces the
  // arbitrary-precision path; scale 2^90 needs the four-prime chain.
  for (const Case c : {Case{ring::Type::Standard, 45, 0}, Case{ring::Type::ConjugateInvariant, 45, 0},
                       Case{ring::Type::Standard, 45, 80}, Case{ring::Type::ConjugateInvariant, 90, 0}}) {
    const Parameters params = MakeParams(6, c.logScale, c.type);
    Encoder enc(params, c.prec);
    EXPECT_EQ(enc.Prec(), c.prec != 0 ? c.prec : params.EncodingPrecision());
    const bool real = c.type == ring::Type::ConjugateInvariant;
    // The lowest level whose modulus holds the scaled values.
    for (int level : {c.logScale > 55 ? 1 : 0, params.MaxLevel()}) {
      for (int logSlots : {0, 2, params.LogMaxSlots()}) {
        const size_t slots = size_t{1} << logSlots;
        // The seed mixes logSlots and level, so each combination encodes a different vector.
        auto v = RandomComplex(slots, static_cast<uint32_t>(logSlots + 10 * level));
        // The conjugate-invariant ring carries only real values, so imaginary parts are zeroed
        // before the result is compared.
        if (real)
          for (auto& x : v) x = Complex128(x.real(), 0);
        rlwe::Plaintext pt = PlaintextAt(params, level, logSlots);
        ASSERT_TRUE(enc.Encode(std::span<const Complex128>(v), pt).Ok());
        std::vector<Complex128> got(slots);
        ASSERT_TRUE(enc.Decode(pt, std::span<Complex128>(got)).Ok());
        EXPECT_GT(PrecisionBits(v, got), 35) << "level " << level << " logSlots " << logSlots << " prec " << enc.Prec();
      }
    }
  }
}

// The arbitrary-precision path carries more than double precision.
TEST(CkksEncoder, ArbitraryPrecisionKeepsMoreThan53Bits) {
  // Scale 2^90 exceeds double precision; the next assertion pins the encoder's default precision
  // for these parameters at 90 bits.
  const Parameters params = MakeParams(5, 90, ring::Type::Standard);
  Encoder enc(params);
  ASSERT_EQ(enc.Prec(), 90u);
  const int logSlots = params.LogMaxSlots();
  std::vector<Complex> v;
  // One third has no exact binary form. A 53-bit path would leave an error near 2^-54 here, well
  // above the 2^-70 bound checked below.
  const Float third = Float(1, 90) / Float(3, 90);
  for (int i = 0; i < (1 << logSlots); ++i) v.emplace_back(Float(third), Float(-i, 90) * third);
  rlwe::Plaintext pt = PlaintextAt(params, params.MaxLevel(), logSlots);
  ASSERT_TRUE(enc.Encode(std::span<const Complex>(v), pt).Ok());
  std::vector<Complex> got(v.size());
  ASSERT_TRUE(enc.Decode(pt, std::span<Complex>(got)).Ok());
  for (size_t i = 0; i < v.size(); ++i) {
    Float d = got[i].Real() - v[i].Real();
    d.Abs(d);
    EXPECT_LT(d.Float64(), 0x1p-70) << i;
  }
}

// Allocations of the multi-precision libraries, counted while installed.
struct MpAllocationCounter {
  // The hooks are captureless lambdas so they convert to plain function pointers, which means the
  // saved originals and the count must be static.
  static inline long count = 0;
  static inline void* (*alloc)(size_t) = nullptr;
  static inline void* (*grow)(void*, size_t, size_t) = nullptr;
  static inline void (*release)(void*, size_t) = nullptr;
  MpAllocationCounter() {
    // The current functions are saved first so the destructor can restore them. The counting hooks
    // forward to the saved ones and only count allocations and regrowths, never frees.
    mp_get_memory_functions(&alloc, &grow, &release);
    mp_set_memory_functions([](size_t n) { return ++count, alloc(n); },
                            [](void* p, size_t o, size_t n) { return ++count, grow(p, o, n); }, release);
    // Reset after installation, so only calls made while the counter lives are counted.
    count = 0;
  }
  ~MpAllocationCounter() { mp_set_memory_functions(alloc, grow, release); }
};

// The arbitrary-precision path allocates per call, never per coefficient:
// encoding and decoding 4 values costs as many allocations as 32 (64).
TEST(CkksEncoder, ArbitraryPrecisionAllocatesNothingPerCoefficient) {
  const Parameters params = MakeParams(6, 90, ring::Type::Standard);
  Encoder enc(params);
  // Batched runs encode 2^logN slots. Unbatched runs write 2^logN coefficients with the slot count
  // at its maximum. Each run encodes and then decodes to doubles and to Floats.
  const auto allocations = [&](int logN, bool batched) {
    const size_t n = size_t{1} << logN;
    const int logSlots = batched ? logN : params.LogMaxSlots();
    std::vector<double> in(n, -0.3), out(n);
    std::vector<Float> outF;
    for (size_t i = 0; i < n; ++i) outF.emplace_back(0.0, 90);
    rlwe::Plaintext pt = PlaintextAt(params, params.MaxLevel(), logSlots);
    pt.MetaData->IsBatched = batched;
    long c = -1;
    // The counter is rebuilt each round, so the count kept is the one from the second round, after
    // the first has set up any lazily built scratch.
    for (int round = 0; round < 2; ++round) {  // the second round runs on warm scratch
      MpAllocationCounter counter;
      EXPECT_TRUE(enc.Encode(std::span<const double>(in), pt).Ok());
      EXPECT_TRUE(enc.Decode(pt, std::span<double>(out)).Ok());
      EXPECT_TRUE(enc.Decode(pt, std::span<Float>(outF)).Ok());
      c = MpAllocationCounter::count;
    }
    return c;
  };
  // 4 slots against 32 slots: equal counts mean nothing grows with the number of values.
  EXPECT_EQ(allocations(2, true), allocations(5, true));
  // 4 coefficients against all 64 coefficients of the ring.
  EXPECT_EQ(allocations(2, false), allocations(6, false));
  EXPECT_GT(allocations(5, true), 0);  // the counter sees the per-call scratch
}

// One vector at each ring degree of practice, default-like moduli, scale 2^45.
TEST(CkksEncoder, FullSlotsAtPracticalDegrees) {
  // logN from 12 to 16 with seven moduli (60 + 6 × 45 bits), at the top level and with full slots.
  for (int logN = 12; logN <= 16; ++logN) {
    const Parameters params = MakeParams(logN, 45, ring::Type::Standard, 7);
    Encoder enc(params);
    const size_t slots = static_cast<size_t>(params.MaxSlots());
    std::mt19937_64 rng(static_cast<uint64_t>(logN));
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> v(slots);
    for (auto& x : v) x = d(rng);
    rlwe::Plaintext pt = NewPlaintext(params, params.MaxLevel());
    ASSERT_TRUE(enc.Encode(std::span<const double>(v), pt).Ok());
    std::vector<double> got(slots);
    ASSERT_TRUE(enc.Decode(pt, std::span<double>(got)).Ok());
    double m = 0;
    for (size_t i = 0; i < slots; ++i) m = std::max(m, std::fabs(v[i] - got[i]));
    EXPECT_GT(-std::log2(m), 35) << "logN " << logN;
  }
}

// Sparse slots spread over the ring: only every gap-th coefficient of each
// half is used, and the values decode back from a plaintext at any level.
TEST(CkksEncoder, SparseSlotsAreSpreadByTheGap) {
  const Parameters params = MakeParams(6, 45);
  Encoder enc(params);
  const int logSlots = 2;
  // gap = (N / 2) >> logSlots. For N = 64 and 4 slots this is 32 >> 2 = 8, so only coefficients 0,
  // 8, 16, … may be nonzero.
  const size_t gap = static_cast<size_t>(params.N() / 2) >> logSlots;
  const auto v = RandomComplex(4, 3);
  rlwe::Plaintext pt = PlaintextAt(params, 1, logSlots);
  // Without NTT form the rows hold plain coefficients, so the zero pattern can be read off
  // directly.
  pt.MetaData->IsNTT = false;
  ASSERT_TRUE(enc.Encode(std::span<const Complex128>(v), pt).Ok());
  // Level 1 has two moduli, so both RNS rows are checked.
  for (int j = 0; j <= 1; ++j)
    for (size_t k = 0; k < static_cast<size_t>(params.N()); ++k)
      if (k % gap != 0) {
        EXPECT_EQ(pt.Value->Row(j)[k], 0u) << k;
      }
  // Decode writes only the 4 slot entries; the sentinels past them must survive.
  std::vector<Complex128> got(6, Complex128(9, 9));  // longer than the slots
  ASSERT_TRUE(enc.Decode(pt, std::span<Complex128>(got)).Ok());
  EXPECT_GT(PrecisionBits(v, std::vector<Complex128>(got.begin(), got.begin() + 4)), 35);
  EXPECT_EQ(got[4], Complex128(9, 9));
  EXPECT_EQ(got[5], Complex128(9, 9));

  // Fewer values than slots: the others decode as 0.
  const std::vector<double> two{0.5, -0.25};
  // Level 2 with 8 slots but only two values given.
  rlwe::Plaintext pt2 = PlaintextAt(params, 2, 3);
  ASSERT_TRUE(enc.Encode(std::span<const double>(two), pt2).Ok());
  std::vector<double> back(8);
  ASSERT_TRUE(enc.Decode(pt2, std::span<double>(back)).Ok());
  EXPECT_NEAR(back[0], 0.5, 1e-10);
  EXPECT_NEAR(back[1], -0.25, 1e-10);
  for (size_t i = 2; i < 8; ++i) EXPECT_NEAR(back[i], 0, 1e-10);
}

TEST(CkksEncoder, ConjugateInvariantDropsImaginaryParts) {
  const Parameters params = MakeParams(5, 45, ring::Type::ConjugateInvariant);
  Encoder enc(params);
  const auto v = RandomComplex(static_cast<size_t>(params.MaxSlots()), 4);
  // Level 1; the imaginary parts of the random input must vanish on decoding.
  rlwe::Plaintext pt = NewPlaintext(params, 1);
  ASSERT_TRUE(enc.Encode(std::span<const Complex128>(v), pt).Ok());
  std::vector<Complex128> got(v.size());
  ASSERT_TRUE(enc.Decode(pt, std::span<Complex128>(got)).Ok());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_NEAR(got[i].real(), v[i].real(), 1e-10);
    EXPECT_NEAR(got[i].imag(), 0, 1e-10);
  }
}

TEST(CkksEncoder, UnbatchedCoefficients) {
  const Parameters params = MakeParams(5, 45);
  Encoder enc(params);
  rlwe::Plaintext pt = NewPlaintext(params, 2);
  // Unbatched: the values become the scaled coefficients themselves, with no embedding.
  pt.MetaData->IsBatched = false;
  std::vector<double> v(static_cast<size_t>(params.N()));
  // Every value is a multiple of 2^-2, so at scale 2^45 it encodes exactly and decodes with no
  // error.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) - 7.25;
  ASSERT_TRUE(enc.Encode(std::span<const double>(v), pt).Ok());
  std::vector<double> got(v.size() + 1, 42);
  // logprec 3 quantises to steps of 2^-3, which multiples of 2^-2 pass unchanged; the extra 33rd
  // entry is left untouched.
  ASSERT_TRUE(enc.DecodePublic(pt, std::span<double>(got), 3).Ok());
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(got[i], v[i]);
  EXPECT_EQ(got.back(), 42);
  std::vector<Float> gotF(3);
  // A Float output of length 3 takes only the first three coefficients.
  ASSERT_TRUE(enc.Decode(pt, std::span<Float>(gotF)).Ok());
  EXPECT_EQ(gotF[0].Float64(), -7.25);

  // 33 values for a ring of N = 32 coefficients.
  v.push_back(1);
  EXPECT_EQ(enc.Encode(std::span<const double>(v), pt).Message(),
            "cannot Encode: maximum number of values is 32 but len(values) is 33");
  const std::vector<Complex128> c(2);
  // An unbatched plaintext refuses complex values.
  EXPECT_THAT(enc.Encode(std::span<const Complex128>(c), pt).Message(), HasSubstr("cannot Encode: "));
}

TEST(CkksEncoder, Errors) {
  const Parameters params = MakeParams(5, 45);
  Encoder enc(params);
  const std::vector<double> v{1, 2};
  rlwe::Plaintext pt = NewPlaintext(params, 1);
  // For N = 32 there are at most 16 slots, so the log is at most 4; 5 is out of range.
  pt.MetaData->LogDimensions.Cols = params.LogMaxSlots() + 1;
  EXPECT_EQ(enc.Encode(std::span<const double>(v), pt).Message(),
            "cannot Embed: logSlots (5) must be greater or equal to 0 and smaller than 4");
  std::vector<double> out(2);
  EXPECT_EQ(enc.Decode(pt, std::span<double>(out)).Message(), "cannot Decode: ensure that 0 <= logSlots (5) <= 4");
  pt.MetaData->LogDimensions.Cols = -1;
  EXPECT_THAT(enc.Encode(std::span<const double>(v), pt).Message(), HasSubstr("logSlots (-1)"));
  pt.MetaData->LogDimensions.Cols = 0;
  // Cols 0 means one slot, which cannot take two values.
  EXPECT_EQ(enc.Encode(std::span<const double>(v), pt).Message(),
            "cannot Embed: ensure that #values (2) <= slots (1) <= maxCols (16)");
  // An empty FloatSliceIn or FloatSlice holds no supported element type.
  EXPECT_THAT(enc.Encode(FloatSliceIn{}, pt).Message(), HasSubstr("cannot Embed: supported types"));
  EXPECT_THAT(enc.Decode(pt, FloatSlice{}).Message(), HasSubstr("cannot decode: supported types"));
  std::vector<double> d(4);
  // FFT on real doubles is refused, with an IFFT-prefixed message.
  EXPECT_THAT(enc.FFT(std::span<double>(d), 2).Message(), HasSubstr("cannot IFFT: "));
  // A default-built PolyOut is not a valid target for Embed.
  EXPECT_THAT(enc.Embed(std::span<const double>(v).first(1), *pt.MetaData, PolyOut{}).Message(),
              HasSubstr("cannot Embed: invalid polyOut"));
  // A zero scale cannot be decoded.
  pt.MetaData->scale = rlwe::NewScale(0);
  // The scale was set to 0 on the line above, which makes decoding divide by nothing usable.
  EXPECT_THAT(enc.Decode(pt, std::span<double>(out)).Message(), HasSubstr("cannot Decode: invalid plaintext scale"));
}

// NaN and infinities (converting them to integers is undefined), and finite
// values whose product with the scale overflows, are refused before anything
// is written, in both precisions.
TEST(CkksEncoder, NonFiniteValuesAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (uint32_t prec : {0u, 80u}) {
    const Parameters params = MakeParams(5, 45);
    Encoder enc(params, prec);
    for (double bad : {nan, inf, -inf}) {
      rlwe::Plaintext pt = NewPlaintext(params, 1);
      const std::vector<double> v{1, bad};
      EXPECT_EQ(enc.Encode(std::span<const double>(v), pt).Message(), "cannot Embed: values[1] is not a finite number");
      // Refusal comes before any write: the plaintext still equals a fresh Poly of N coefficients
      // at level 1.
      EXPECT_TRUE(pt.Value->Equal(ring::Poly(params.N(), 1))) << "plaintext untouched";
      // The unbatched path checks finiteness with its own message.
      pt.MetaData->IsBatched = false;
      EXPECT_THAT(enc.Encode(std::span<const double>(v), pt).Message(), HasSubstr("cannot Encode: value 1 is not finite"));
    }
  }
  const Parameters params = MakeParams(5, 45);
  Encoder enc(params);
  rlwe::Plaintext pt = NewPlaintext(params, 1);
  // 1e300 times 2^45 exceeds the double range although each value is finite.
  const std::vector<double> huge{1e300, 1e300};
  EXPECT_THAT(enc.Encode(std::span<const double>(huge), pt).Message(), HasSubstr("overflows"));
}

TEST(CkksEncoder, DecodePublicQuantises) {
  const Parameters params = MakeParams(5, 45);
  Encoder enc(params);
  const auto v = RandomComplex(16, 8);
  rlwe::Plaintext pt = NewPlaintext(params, 2);
  ASSERT_TRUE(enc.Encode(std::span<const Complex128>(v), pt).Ok());
  std::vector<Complex128> got(16);
  // logprec 10 rounds each real and imaginary part to a multiple of 2^-10, so the error is at most
  // half a step, 2^-11.
  ASSERT_TRUE(enc.DecodePublic(pt, std::span<Complex128>(got), 10).Ok());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::ldexp(got[i].real(), 10), std::round(std::ldexp(got[i].real(), 10)));
    EXPECT_EQ(std::ldexp(got[i].imag(), 10), std::round(std::ldexp(got[i].imag(), 10)));
    EXPECT_LE(std::abs(got[i].real() - v[i].real()), 0x1p-11 + 1e-9);
  }
  std::vector<double> reals(16);
  ASSERT_TRUE(enc.DecodePublic(pt, std::span<double>(reals), 10).Ok());
  // Real decoding gives the same quantised real parts as complex decoding.
  EXPECT_EQ(reals[3], got[3].real());
}

// At exact ties quantised decoding rounds halves away from zero: slots of
// k * 2^-11 at logprec 10 (a constant vector decodes to exactly that in
// doubles), in both precisions, to complex and to real doubles.
TEST(CkksEncoder, DecodePublicRoundsTiesAwayFromZero) {
  const Parameters params = MakeParams(5, 45);
  for (uint32_t prec : {0u, 128u}) {
    Encoder enc(params, prec);
    for (double k : {1.0, -1.0, 3.0, 5.0, -5.0}) {
      SCOPED_TRACE(testing::Message() << "precision " << enc.Prec() << ", k " << k);
      const double tie = std::ldexp(k, -11);
      // tie / 2^-10 = k / 2. Rounding halves away from zero gives 1 → 1, 3 → 2, 5 → 3; rounding
      // half to even would give 0, 2, 2.
      const double want = std::ldexp(std::round(k / 2), -10);  // 1 -> 1, 3 -> 2, 5 -> 3 (not 0, 2, 2)
      const std::vector<Complex128> v(16, Complex128(tie, -tie));
      rlwe::Plaintext pt = NewPlaintext(params, 2);
      ASSERT_TRUE(enc.Encode(std::span<const Complex128>(v), pt).Ok());
      std::vector<Complex128> exact(16), got(16);
      ASSERT_TRUE(enc.Decode(pt, std::span<Complex128>(exact)).Ok());
      // The exact decode must reproduce the tie bit for bit, or the quantised check would not test
      // a tie.
      ASSERT_EQ(exact[5], v[5]);
      ASSERT_TRUE(enc.DecodePublic(pt, std::span<Complex128>(got), 10).Ok());
      std::vector<double> reals(16);
      ASSERT_TRUE(enc.DecodePublic(pt, std::span<double>(reals), 10).Ok());
      for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(got[i], Complex128(want, -want)) << i;
        EXPECT_EQ(reals[i], want) << i;
      }
    }
  }
}

// A copy shares the tables and owns its scratch: same results, independent use.
// An encoder with a noise margin takes a coefficient up to the margin
// inside the edges of its level's window and refuses one past it, on both
// paths and for both signs; its copies keep the margin, and an encoder
// without one (the same tables) still takes the edges themselves. One slot
// at scale 1: the value is the coefficient (Q one 50-bit prime, whose edges
// are exact doubles).
TEST(CkksEncoder, NoiseMarginNarrowsTheWindow) {
  ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{50};
  lit.LogP = std::vector<int64_t>{61};
  lit.LogDefaultScale = 20;
  // A single 50-bit prime. The scale is later forced to 1, so the default scale of 2^20 plays no
  // part.
  const Parameters params = std::move(NewParametersFromLiteral(lit)).Value();
  const uint64_t q = params.Q()[0];
  // q is odd. pos and -neg are the edges of the window the plain encoder accepts, and both fit
  // exactly in a double since q < 2^50.
  const double pos = static_cast<double>((q - 3) / 2), neg = static_cast<double>((q + 1) / 2);
  constexpr int kMargin = 1000;
  struct Case {
    double value;
    bool plainFits, marginFits;
  };
  // With a margin of 1000 the accepted range shrinks by 1000 at each edge: pos - 1000 fits, pos -
  // 999 does not.
  const Case cases[] = {
      {pos - kMargin, true, true},      {pos - kMargin + 1, true, false}, {pos, true, false},
      {pos + 1, false, false},          {-(neg - kMargin), true, true},   {-(neg - kMargin) - 1, true, false},
      {-neg, true, false},              {-neg - 1, false, false},         {0, true, true},
  };
  for (const uint32_t prec : {0u, 100u}) {
    SCOPED_TRACE(prec);
    Encoder plain(params, prec);
    // Copied before the margin is set, so plain keeps a margin of 0 while sharing the tables.
    Encoder margined = plain.ShallowCopy();
    margined.SetNoiseMargin(mpz_class(kMargin));
    // Copied after the margin is set, so the copy must inherit 1000.
    Encoder copy = margined.ShallowCopy();
    EXPECT_EQ(plain.NoiseMargin(), 0);
    EXPECT_EQ(copy.NoiseMargin(), kMargin);
    rlwe::Plaintext pt = PlaintextAt(params, 0, 0);
    // At scale 1 a single slot's value is the coefficient, so the cases probe the window edges
    // directly.
    pt.MetaData->scale = rlwe::NewScale(1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      const std::vector<double> v{c.value};
      for (Encoder* e : {&plain, &margined, &copy}) {
        const bool fits = e == &plain ? c.plainFits : c.marginFits;
        const utils::Error err = e->Encode(std::span<const double>(v), pt);
        if (fits) {
          EXPECT_FALSE(err) << err.Message();
        } else {
          EXPECT_THAT(err.Message(), HasSubstr("cannot Embed: the values do not fit level 0"));
        }
      }
    }
  }
}

TEST(CkksEncoder, ShallowCopyAndTransforms) {
  const Parameters params = MakeParams(5, 45);
  Encoder enc(params);
  Encoder cp = enc.ShallowCopy();
  // Equal data pointers show that the rotation-group table is shared, not copied.
  EXPECT_EQ(cp.RotGroup().data(), enc.RotGroup().data());
  const auto v = RandomComplex(16, 9);
  rlwe::Plaintext a = NewPlaintext(params, 2), b = NewPlaintext(params, 2);
  ASSERT_TRUE(enc.Encode(std::span<const Complex128>(v), a).Ok());
  ASSERT_TRUE(cp.Encode(std::span<const Complex128>(v), b).Ok());
  EXPECT_TRUE(a.Value->Equal(*b.Value));

  auto w = v;
  // IFFT followed by FFT over 2^4 values must return the input to better than 45 bits.
  ASSERT_TRUE(enc.IFFT(std::span<Complex128>(w), 4).Ok());
  ASSERT_TRUE(enc.FFT(std::span<Complex128>(w), 4).Ok());
  EXPECT_GT(PrecisionBits(v, w), 45);
  std::vector<Complex> c(16);
  EXPECT_THAT(enc.FFT(std::span<Complex>(c), 4).Message(), HasSubstr("cannot IFFT: "));
  // For N = 32, valid logN values run from 0 to 4.
  EXPECT_THAT(enc.IFFT(std::span<Complex128>(w), -1).Message(), HasSubstr("cannot IFFT: logN (-1)"));
  EXPECT_THAT(enc.IFFT(std::span<Complex128>(w), 5).Message(), HasSubstr("cannot IFFT: logN (5)"));
  // A NaN logprec is refused.
  EXPECT_THAT(enc.DecodePublic(a, std::span<Complex128>(w), std::nan("")).Message(), HasSubstr("invalid logprec"));
}

TEST(CkksEncoder, ConstantsAsRNSScalars) {
  const Parameters params = MakeParams(5, 45);
  const ring::Ring r = params.RingQ()->AtLevel(2);
  const auto q = r.ModuliChain();
  // Without a scale the value is rounded as is: 2.5 goes to 3, and -2.5 goes to -3, stored as q -
  // 3 in each residue.
  const RNSScalarPair s = bigComplexToRNSScalar(r, nullptr, Complex(Float(2.5, 64), Float(-2.5, 64)));
  const RNSScalarPair z = bigComplexToRNSScalar(r, nullptr, Complex(Float(0.0, 64), Float(0.0, 64)));
  // Level 2 has three moduli, so all three residues are checked.
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(s.RNSReal[j], 3u);
    EXPECT_EQ(s.RNSImag[j], q[j] - 3);
    EXPECT_EQ(z.RNSReal[j], 0u);
    EXPECT_EQ(z.RNSImag[j], 0u);
  }
  const Float scale(0x1p10, 128);
  const RNSScalarPair t = bigComplexToRNSScalar(r, &scale, Complex(Float(0.25, 64), Float()));
  // The scale multiplies first: 0.25 × 2^10 = 256.
  EXPECT_EQ(t.RNSReal[0], 256u);
}

}  // namespace
}  // namespace pelorin::schemes::ckks
