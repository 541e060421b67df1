#include "pelorin/core/rlwe/parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelorin/ring/primes.hpp"
#include "testing/result.hpp"

namespace pelorin::core::rlwe {
namespace {

using ring::DiscreteGaussian;
using ring::Ternary;
using ring::Uniform;

// Small NTT-friendly primes: 1 mod 64, so valid for both ring types at LogN 4.
const std::vector<uint64_t> kSmallQ = {193, 257, 449};
const std::vector<uint64_t> kSmallP = {577};

// Primes of 55, 40 and 40 bits, 1 mod 2^16 (LogN 14, either ring type).
const std::vector<uint64_t> kQ14 = {36028797017456641ULL, 1099512938497ULL, 1099514314753ULL};

ParametersLiteral Literal(int64_t logN, std::vector<uint64_t> q, std::optional<std::vector<uint64_t>> p = {}) {
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.Q = std::move(q);
  lit.P = std::move(p);
  return lit;
}

Parameters MustParams(const ParametersLiteral& lit) {
  return testhelp::ValueOrStop(NewParametersFromLiteral(lit));
}

std::string ErrOf(const ParametersLiteral& lit) {
  Result<Parameters> r = NewParametersFromLiteral(lit);
  if (r.Ok()) return "";
  // A failure carries no parameter set at all.
  if (!r.HasWarning()) {
    EXPECT_THROW((void)r.Value(), utils::Fault);
  }
  return r.Err().Message();
}

// ---- construction and validation ----

TEST(Parameters, LogNBounds) {
  EXPECT_EQ(ErrOf(Literal(3, kSmallQ)), "logN=3 is smaller than MinLogN=4");
  EXPECT_EQ(ErrOf(Literal(21, kSmallQ)), "logN=21 is larger than MaxLogN=20");
  EXPECT_EQ(ErrOf(Literal(-5, kSmallQ)), "logN=-5 is smaller than MinLogN=4");
  // 4 and 20 pass the bound check (20 then stops at the composite modulus).
  EXPECT_EQ(ErrOf(Literal(4, kSmallQ)), "");
  EXPECT_EQ(ErrOf(Literal(20, {15})), "a Qi (i=0) is not a prime");
}

TEST(Parameters, CheckModuli) {
  const uint64_t p61 = 0x1fffffffffe00001ULL;   // 61 bits
  const uint64_t p62 = 4611686018427387847ULL;  // 2^62 - 57, 62 bits
  ASSERT_TRUE(ring::IsPrime(p61));
  ASSERT_TRUE(ring::IsPrime(p62));
  const uint64_t composite40 = 1099511627777ULL;  // 2^40 + 1
  ASSERT_FALSE(ring::IsPrime(composite40));
  using P = std::optional<std::vector<uint64_t>>;
  const struct {
    std::vector<uint64_t> q;
    P p;
    const char* want;
  } cases[] = {
      {{97, p61}, std::nullopt, ""},
      {{97}, P(std::vector<uint64_t>{}), ""},
      {{97}, P(std::vector<uint64_t>{p61}), ""},
      {{0}, std::nullopt, "a Qi bit-size (i=0) is larger than 61"},
      {{97, p62}, std::nullopt, "a Qi bit-size (i=1) is larger than 61"},
      {{composite40}, std::nullopt, "a Qi (i=0) is not a prime"},
      // all size checks of a chain come first
      {{composite40, 0}, std::nullopt, "a Qi bit-size (i=1) is larger than 61"},
      // the whole Q chain before the P chain
      {{composite40}, P(std::vector<uint64_t>{0}), "a Qi (i=0) is not a prime"},
      {{97}, P(std::vector<uint64_t>{97, 0}), "a Pi bit-size (i=1) is larger than 61"},
      {{97}, P(std::vector<uint64_t>{4, p62}), "a Pi bit-size (i=1) is larger than 61"},
      {{97}, P(std::vector<uint64_t>{97, 4}), "a Pi (i=1) is not a prime"},
  };
  for (const auto& c : cases) {
    Error err = CheckModuli(c.q, c.p);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST(Parameters, LiteralDefaults) {
  const Parameters params = MustParams(Literal(4, kSmallQ));
  EXPECT_EQ(params.Xs(), ring::DistributionParameters(Ternary{0.6666666666666666, 0}));
  EXPECT_EQ(params.Xe(), ring::DistributionParameters(DiscreteGaussian{3.2, 19.2}));
  EXPECT_TRUE(params.DefaultScale().Equal(NewScale(1)));
  EXPECT_FALSE(params.DefaultScale().Mod.has_value());
  EXPECT_EQ(params.RingP(), nullptr);
  EXPECT_EQ(params.PCount(), 0);
  EXPECT_EQ(params.MaxLevelP(), -1);
  EXPECT_EQ(params.NoiseBound(), 19.2);
  EXPECT_EQ(params.NoiseFreshSK(), 3.2);

  // A zero scale with a modulus is replaced whole: the modulus goes with it.
  ParametersLiteral lit = Literal(4, kSmallQ);
  lit.DefaultScale = NewScaleModT(0, 17);
  EXPECT_FALSE(MustParams(lit).DefaultScale().Mod.has_value());
}

TEST(Parameters, LiteralPresenceRules) {
  ParametersLiteral lit = Literal(4, kSmallQ);
  lit.LogQ = std::vector<int64_t>{30};
  if constexpr (kLinux386) {
    EXPECT_EQ(ErrOf(lit), "rlwe.NewParametersFromLiteral: invalid parameter literal");
  } else {
    EXPECT_EQ(ErrOf(lit), "rlwe.NewParametersFromLiteral: both Q and LogQ fields are set");
  }
  lit.Q.reset();
  lit.LogQ.reset();
  if constexpr (kLinux386) {
    EXPECT_EQ(ErrOf(lit), "rlwe.NewParametersFromLiteral: invalid parameter literal");
  } else {
    EXPECT_EQ(ErrOf(lit), "rlwe.NewParametersFromLiteral: both Q and LogQ fields are empty");
  }
  lit = Literal(4, kSmallQ, kSmallP);
  lit.LogP = std::vector<int64_t>{30};
  if constexpr (kLinux386) {
    // The literal's Q and P are used as they are; LogP is ignored.
    const Parameters params = MustParams(lit);
    EXPECT_EQ(params.P(), kSmallP);
  } else {
    EXPECT_EQ(ErrOf(lit), "rlwe.NewParametersFromLiteral: both P and LogP fields are set");
  }
  // Sizes with a ring type that has no prime generation.
  lit = ParametersLiteral();
  lit.LogN = 4;
  lit.LogQ = std::vector<int64_t>{30};
  lit.RingType = static_cast<ring::Type>(2);
  if constexpr (kLinux386) {
    EXPECT_EQ(ErrOf(lit),
              "rlwe.NewParametersFromLiteral: invalid ring.Type, must be ring.ConjugateInvariant or ring.Standard");
  } else {
    // Nothing is generated; ring construction refuses the empty chain or the type.
    EXPECT_EQ(ErrOf(lit).rfind("cannot NewParameters: initRings/ringQ: ", 0), 0u);
  }
  // Present but empty Q passes the presence check and fails in ring construction.
  lit = Literal(4, {});
  const std::string err = ErrOf(lit);
  EXPECT_EQ(err.rfind("cannot NewParameters: initRings/ringQ: ", 0), 0u) << err;
}

TEST(Parameters, GeneratedModuli) {
  ParametersLiteral lit;
  lit.LogN = 4;
  lit.LogQ = std::vector<int64_t>{60, 40, 40};
  lit.LogP = std::vector<int64_t>{61};
  const Parameters params = MustParams(lit);

  const uint64_t nthRoot = 32;  // 2^(LogN + 1)
  auto g60 = ring::NewNTTFriendlyPrimesGenerator(60, nthRoot).Value();
  auto g40 = ring::NewNTTFriendlyPrimesGenerator(40, nthRoot).Value();
  auto g61 = ring::NewNTTFriendlyPrimesGenerator(61, nthRoot).Value();
  const std::vector<uint64_t> p40 = g40.NextAlternatingPrimes(2).Value();
  EXPECT_EQ(params.Q(), (std::vector<uint64_t>{g60.NextAlternatingPrime().Value(), p40[0], p40[1]}));
  EXPECT_EQ(params.P(), (std::vector<uint64_t>{g61.NextDownstreamPrime().Value()}));
  EXPECT_LT(params.P()[0], uint64_t{1} << 61);

  // One size shared by Q and P: Q takes the first prime, P the second.
  lit.LogQ = std::vector<int64_t>{50};
  lit.LogP = std::vector<int64_t>{50};
  const Parameters shared = MustParams(lit);
  const std::vector<uint64_t> p50 = ring::NewNTTFriendlyPrimesGenerator(50, nthRoot).Value().NextAlternatingPrimes(2).Value();
  EXPECT_EQ(shared.Q(), std::vector<uint64_t>{p50[0]});
  EXPECT_EQ(shared.P(), std::vector<uint64_t>{p50[1]});

  // The conjugate-invariant ring generates for 2^(LogN + 2), and LogNthRoot raises the bound.
  lit.RingType = ring::Type::ConjugateInvariant;
  EXPECT_EQ(MustParams(lit).Q()[0] % 64, 1u);
  lit.RingType = ring::Type::Standard;
  lit.LogNthRoot = 10;
  EXPECT_EQ(MustParams(lit).Q()[0] % 1024, 1u);

  if constexpr (!kLinux386) {
    // Explicit Q with generated P.
    ParametersLiteral mixed = Literal(4, kSmallQ);
    mixed.LogP = std::vector<int64_t>{30};
    const Parameters m = MustParams(mixed);
    EXPECT_EQ(m.Q(), kSmallQ);
    ASSERT_EQ(m.PCount(), 1);
    EXPECT_EQ(std::lround(std::log2(static_cast<double>(m.P()[0]))), 30);
  }
}

TEST(Parameters, GenModuliDirect) {
  // Empty size lists give absent chains.
  Result<GeneratedModuli> g = GenModuli(5, {}, std::vector<int64_t>{30});
  ASSERT_TRUE(g.Ok());
  EXPECT_FALSE(g.Value().Q.has_value());
  ASSERT_TRUE(g.Value().P.has_value());
  EXPECT_EQ(g.Value().P->size(), 1u);
  // No prime twice, every one 1 mod NthRoot, sizes in chain order.
  g = GenModuli(10, std::vector<int64_t>{40, 30, 40, 60}, std::vector<int64_t>{40, 61});
  ASSERT_TRUE(g.Ok()) << g.Err().Message();
  std::vector<uint64_t> all = *g.Value().Q;
  all.insert(all.end(), g.Value().P->begin(), g.Value().P->end());
  const int sizes[] = {40, 30, 40, 60, 40, 61};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i] % 1024, 1u);
    EXPECT_TRUE(ring::IsPrime(all[i]));
    EXPECT_EQ(std::lround(std::log2(static_cast<double>(all[i]))), sizes[i]) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]);
  }
  EXPECT_LT((*g.Value().P)[1], uint64_t{1} << 61);  // 61-bit primes are drawn below 2^61
  EXPECT_FALSE(GenModuli(-1, std::vector<int64_t>{30}, {}).Ok());
}

TEST(Parameters, GenerationErrors) {
  ParametersLiteral lit;
  lit.LogN = 4;
  lit.LogQ = std::vector<int64_t>{61};
  const std::string prefix = kLinux386 ? "" : "rlwe.NewParametersFromLiteral: unable to generate standard ring moduli: ";
  EXPECT_EQ(ErrOf(lit), prefix + "logQ[0]=61 is not in ]0, 60]");
  lit.LogQ = std::vector<int64_t>{40, 0};
  EXPECT_EQ(ErrOf(lit), prefix + "logQ[1]=0 is not in ]0, 60]");
  lit.LogQ = std::vector<int64_t>{40};
  lit.LogP = std::vector<int64_t>{62};
  EXPECT_EQ(ErrOf(lit), prefix + "logP[0]=62 is not in ]0,61]");
  lit.RingType = ring::Type::ConjugateInvariant;
  EXPECT_EQ(ErrOf(lit), (kLinux386 ? "" : "rlwe.NewParametersFromLiteral: unable to generate conjugate invariant ring moduli: ") +
                            std::string("logP[0]=62 is not in ]0,61]"));

  // More primes than the half-bit band holds.
  lit = ParametersLiteral();
  lit.LogN = 4;
  lit.LogQ = std::vector<int64_t>(8, 6);
  const std::string err = ErrOf(lit);
  EXPECT_NE(err.find("cannot GenModuli: failed to generate 8 primes of bit-size=6 for LogNthRoot=5: "), std::string::npos)
      << err;

  // Root exponents of 64 or more, or negative, end in an error instead of an endless search.
  for (int64_t logN : {int64_t{63}, int64_t{1} << 40, std::numeric_limits<int64_t>::max(), int64_t{-70}}) {
    lit = ParametersLiteral();
    lit.LogN = logN;
    lit.LogQ = std::vector<int64_t>{30};
    EXPECT_NE(ErrOf(lit), "") << logN;
  }
  lit = ParametersLiteral();
  lit.LogN = 4;
  lit.LogNthRoot = 64;
  lit.LogQ = std::vector<int64_t>{30};
  EXPECT_NE(ErrOf(lit).find("cannot GenModuli: LogNthRoot=64 is not in [0, 63]"), std::string::npos);
}

TEST(Parameters, DistributionChecks) {
  ParametersLiteral lit = Literal(4, kSmallQ);
  lit.Xs = Uniform{};
  EXPECT_EQ(ErrOf(lit), "secret distribution type must be Ternary or DiscretGaussian but is ring.Uniform");
  lit = Literal(4, kSmallQ);
  lit.Xe = Uniform{};
  EXPECT_EQ(ErrOf(lit), "error distribution type must be Ternary or DiscretGaussian but is ring.Uniform");
  // Called directly, an absent distribution is refused too.
  Result<Parameters> r = NewParameters(4, kSmallQ, std::nullopt, ring::DistributionParameters(), DefaultXe,
                                       ring::Type::Standard, NewScale(1), false);
  EXPECT_EQ(r.Err().Message(), "secret distribution type must be Ternary or DiscretGaussian but is <nil>");

  // A zero-weight secret is refused: Ternary{0, 0} (its JSON form does not
  // read back), a negative density (it draws no non-zero coefficient).
  lit = Literal(4, kSmallQ);
  lit.Xs = Ternary{-0.01, 0};
  r = NewParametersFromLiteral(lit);
  EXPECT_FALSE(r.HasValue());
  EXPECT_EQ(r.Err().Message().rfind(R"(secret distribution Xs {"Type":"Ternary","P":-0.01} draws too few)", 0), 0u)
      << r.Err().Message();

  // A density of 1 or more leaves 0 no probability: refused, naming the
  // member, rather than taken with an error deviation of 0 (P 1, a warning)
  // or NaN (P above 1). A NaN density has no JSON form.
  lit = Literal(4, kSmallQ);
  lit.Xe = Ternary{1, 0};
  r = NewParametersFromLiteral(lit);
  EXPECT_FALSE(r.HasValue());
  EXPECT_EQ(r.Err().Message(), R"(error distribution Xe {"Type":"Ternary","P":1} cannot draw: P must be below 1 )"
                               "(the sampler draws 0 with probability 1 - P)");
  lit.Xe = Ternary{std::numeric_limits<double>::quiet_NaN(), 0};
  EXPECT_EQ(ErrOf(lit), "error distribution has no JSON form: json: unsupported value: NaN");
}

// Distributions that would draw without end, draw nothing but 0 or never
// 0 (a ternary density of 1 or more), are refused when the parameters are made, naming the member; their neighbours
// just inside the limits draw, and are taken or else refused for drawing
// too few non-zero coefficients at N = 16 (the next test).
TEST(Parameters, DistributionsThatCannotDrawAreRefused) {
  const double ternaryLimit = std::ldexp(1.0, -54);  // 1 - P rounds to 1 at and below it
  struct Case {
    ring::DistributionParameters d;
    const char* refusal;  // nullptr: accepted
  };
  const char* endless = "cannot draw: the sampler's tables round P to 0 and 1 - P to 1";
  const char* unbounded = "cannot draw in bounded time: Bound keeps";
  const char* onlyZero = "draws only 0: every sample within Bound rounds to 0";
  const char* tooFew = "draws too few non-zero coefficients";
  const char* noZero = "cannot draw: P must be below 1 (the sampler draws 0 with probability 1 - P)";
  const Case cases[] = {
      {Ternary{1, 0}, noZero},
      {Ternary{1.5, 0}, noZero},
      {Ternary{1e308, 0}, noZero},
      {Ternary{std::nextafter(1.0, 0.0), 0}, nullptr},  // draws 0 once in 2^53
      {Ternary{1e-17, 0}, endless},
      {Ternary{ternaryLimit, 0}, endless},
      {Ternary{std::nextafter(ternaryLimit, 1.0), 0}, tooFew},
      {Ternary{1e-16, 0}, tooFew},
      {Ternary{1e-10, 0}, tooFew},
      {DiscreteGaussian{3.2, 1e-300}, unbounded},
      {DiscreteGaussian{1, 1e-10}, unbounded},
      {DiscreteGaussian{1e15, 0.5}, unbounded},
      {DiscreteGaussian{3.2, 0.01}, unbounded},
      {DiscreteGaussian{8, 0.627}, unbounded},  // keeps 0.06246 of the draws
      {DiscreteGaussian{8, 0.628}, tooFew},     // keeps 0.06256, a fifth of them non-zero
      {DiscreteGaussian{8, 0.7}, nullptr},
      {DiscreteGaussian{3.2, -1}, "cannot draw: Sigma and Bound must be non-negative"},
      {DiscreteGaussian{-3.2, 19.2}, "cannot draw: Sigma and Bound must be non-negative"},
      {DiscreteGaussian{0.1, 0.4}, onlyZero},
      {DiscreteGaussian{1, std::nextafter(0.5, 0.0)}, onlyZero},
      {DiscreteGaussian{1, 0.5}, tooFew},
      {DiscreteGaussian{0.0354, 19.2}, onlyZero},  // no finite normal draw reaches 0.5 / Sigma
      {DiscreteGaussian{0.0355, 19.2}, tooFew},
      {DiscreteGaussian{3.2, 19.2}, nullptr},
  };
  for (const Case& c : cases) {
    const std::string text = c.d.MarshalJSON().Value();
    for (const bool secret : {true, false}) {
      SCOPED_TRACE(text + (secret ? " as Xs" : " as Xe"));
      ParametersLiteral lit = Literal(4, kSmallQ);
      (secret ? lit.Xs : lit.Xe) = c.d;
      const std::string err = ErrOf(lit);
      if (!c.refusal) {
        EXPECT_EQ(err, "");
        continue;
      }
      const std::string named = (secret ? "secret distribution Xs " : "error distribution Xe ") + text + " ";
      EXPECT_EQ(err.rfind(named, 0), 0u) << err;
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    }
  }
}

// A secret or an error must draw at least min(N / 4, 64) non-zero
// coefficients per polynomial on average, as the sampler draws them
// (Gaussian samples rounded after the bound test, a density as its tables
// hold it, a weight capped at N): rarer ones are refused, naming the
// member, as Xs and as Xe; what drew enough before is taken.
TEST(Parameters, DistributionsThatDrawTooFewNonZeroCoefficientsAreRefused) {
  struct Case {
    int logN;
    ring::DistributionParameters d;
    bool refused;
  };
  const Case cases[] = {
      {10, DiscreteGaussian{0.1, 0.6}, true},  // non-zero once in 1.7 million draws
      {10, DiscreteGaussian{0.04, 19.2}, true},
      {10, DiscreteGaussian{3.2, 0.5}, true},  // only a draw of 0.5 itself rounds to 1
      {10, DiscreteGaussian{1, 0.5}, true},
      {10, DiscreteGaussian{6.37, 0.5}, true},
      {10, DiscreteGaussian{0.15, 19.2}, true},  // 0.88 per polynomial
      {10, DiscreteGaussian{0.268, 19.2}, true},  // 63.5
      {10, DiscreteGaussian{0.27, 19.2}, false},  // 65.6
      {10, Ternary{1e-12, 0}, true},
      {10, Ternary{1e-9, 0}, true},
      {10, Ternary{-0.5, 0}, true},
      {10, Ternary{0, 1}, true},
      {10, Ternary{0, 2}, true},
      {10, Ternary{0, 63}, true},
      {10, Ternary{0, -5}, true},
      {12, Ternary{0.0005, 0}, true},  // 2 per polynomial
      {12, Ternary{0.015, 0}, true},   // 61.4
      {12, Ternary{0.016, 0}, false},  // 65.5
      {4, Ternary{0, 3}, true},
      {4, Ternary{0.2, 0}, true},  // 3.2 of the 4 needed at N = 16
      {4, DiscreteGaussian{8, 0.628}, true},
      // Kept.
      {10, Ternary{0, 64}, false},
      {10, Ternary{0, 120}, false},
      {10, Ternary{0, 192}, false},
      {10, Ternary{0.5, 0}, false},
      {10, DiscreteGaussian{1, 6}, false},
      {10, DiscreteGaussian{3.2, 6}, false},
      {10, DefaultXs, false},
      {10, DefaultXe, false},
      {4, DefaultXs, false},  // 10.7 at N = 16
      {4, DefaultXe, false},  // 14.0
      {4, Ternary{0.5, 0}, false},   // 8
      {4, Ternary{0.25, 0}, false},  // 4, the least
      {4, Ternary{0, 4}, false},
      {4, Ternary{0, 64}, false},  // every coefficient
      {4, DiscreteGaussian{1, 6}, false},  // 9.9
      {4, DiscreteGaussian{3.2, 6}, false},
      {16, Ternary{0, 64}, false},
  };
  for (const Case& c : cases) {
    const std::string text = c.d.MarshalJSON().Value();
    for (const bool secret : {true, false}) {
      SCOPED_TRACE(testing::Message() << text << (secret ? " as Xs" : " as Xe") << " at LogN " << c.logN);
      ParametersLiteral lit;
      lit.LogN = c.logN;
      lit.LogQ = std::vector<int64_t>{40};
      (secret ? lit.Xs : lit.Xe) = c.d;
      const std::string err = ErrOf(lit);
      if (!c.refused) {
        EXPECT_EQ(err, "");
        continue;
      }
      const std::string named = (secret ? "secret distribution Xs " : "error distribution Xe ") + text +
                                " draws too few non-zero coefficients: ";
      EXPECT_EQ(err.rfind(named, 0), 0u) << err;
    }
  }
  ParametersLiteral lit;
  lit.LogN = 12;
  lit.LogQ = std::vector<int64_t>{40};
  lit.Xs = Ternary{0, 2};
  EXPECT_EQ(ErrOf(lit),
            R"(secret distribution Xs {"Type":"Ternary","H":2} draws too few non-zero coefficients: 2 per polynomial )"
            "on average at N = 4096, below the 64 that a secret or the noise of an encryption needs (N / 4, at most "
            "64)");

  EXPECT_EQ(ExpectedNonZeroCoefficients(Ternary{0.5, 0}, 16), 8);
  EXPECT_EQ(ExpectedNonZeroCoefficients(Ternary{0.25, 0}, 16), 4);
  EXPECT_EQ(ExpectedNonZeroCoefficients(Ternary{0, 200}, 16), 16);
  EXPECT_EQ(MinNonZeroCoefficients(16), 4);
  EXPECT_EQ(MinNonZeroCoefficients(256), 64);
  EXPECT_EQ(MinNonZeroCoefficients(int64_t{1} << 20), 64);
}

TEST(Parameters, InvalidRingType) {
  ParametersLiteral lit = Literal(4, kSmallQ);
  lit.RingType = static_cast<ring::Type>(2);
  EXPECT_EQ(ErrOf(lit), "cannot NewParameters: initRings/ringQ: invalid ring type");
  // A ring that cannot hold the P chain: 97 is not 1 mod 64 (the conjugate-invariant NthRoot at LogN 4).
  lit = Literal(4, kSmallQ, std::vector<uint64_t>{97});
  lit.RingType = ring::Type::ConjugateInvariant;
  EXPECT_EQ(ErrOf(lit).rfind("cannot NewParameters: initRings/ringP: ", 0), 0u);
}

TEST(Parameters, NewDistribution) {
  const Distribution g = NewDistribution(DiscreteGaussian{3.2, 19.2}, 10);
  EXPECT_EQ(g.Std, 3.2);
  EXPECT_EQ(g.AbsBound, 19.2);
  EXPECT_EQ(g.Type(), "DiscreteGaussian");
  const Distribution tp = NewDistribution(Ternary{0.5, 0}, 10);
  EXPECT_EQ(tp.Std, std::sqrt(0.5));  // sqrt(1 - P)
  EXPECT_EQ(tp.AbsBound, 1);
  const Distribution th = NewDistribution(Ternary{0, 64}, 10);
  EXPECT_EQ(th.Std, std::sqrt(64.0 / 1023.0));
  EXPECT_THROW((void)NewDistribution(Uniform{}, 10), utils::Fault);
  try {
    (void)NewDistribution(ring::DistributionParameters(), 10);
    FAIL();
  } catch (const utils::Fault& f) {
    EXPECT_STREQ(f.what(), "invalid dist");
  }
}

TEST(Parameters, StandardParametersAndLiteral) {
  ParametersLiteral lit = Literal(4, kSmallQ, kSmallP);
  lit.RingType = ring::Type::ConjugateInvariant;
  lit.Xs = Ternary{0, 8};  // enough at the standard set's N = 32 too
  lit.NTTFlag = true;
  const Parameters ci = MustParams(lit);
  EXPECT_EQ(ci.NthRoot(), 64u);

  Result<Parameters> std_ = ci.StandardParameters();
  ASSERT_TRUE(std_.Ok());
  const Parameters& s = std_.Value();
  EXPECT_EQ(s.LogN(), 5);
  EXPECT_EQ(s.RingType(), ring::Type::Standard);
  EXPECT_EQ(s.Q(), kSmallQ);
  EXPECT_EQ(s.P(), kSmallP);
  EXPECT_EQ(s.RingQ()->N(), 32);
  EXPECT_EQ(s.RingP()->N(), 32);
  EXPECT_EQ(s.NthRoot(), 64u);
  EXPECT_TRUE(s.NTTFlag());
  // The distribution figures keep their values for the old degree.
  EXPECT_EQ(s.Xs(), ci.Xs());

  const Parameters plain = MustParams(Literal(4, kSmallQ));
  EXPECT_TRUE(plain.StandardParameters().Value().Equal(plain));

  // The literal of a parameter set rebuilds it.
  for (const Parameters* p : {&ci, &plain, &s}) {
    const ParametersLiteral back = p->ParametersLiteral();
    EXPECT_EQ(back.LogNthRoot, 0);
    EXPECT_FALSE(back.LogQ.has_value());
    EXPECT_FALSE(back.LogP.has_value());
    ASSERT_TRUE(back.P.has_value());
    EXPECT_TRUE(MustParams(back).Equal(*p));
  }
  EXPECT_TRUE(plain.ParametersLiteral().P->empty());
}

TEST(Parameters, CopiesShareRings) {
  const Parameters a = MustParams(Literal(4, kSmallQ, kSmallP));
  const Parameters b = a;
  EXPECT_EQ(a.RingQ(), b.RingQ());
  EXPECT_EQ(a.RingP(), b.RingP());
  EXPECT_EQ(&a.GetRLWEParameters(), &a);
  const ring::ringqp::Ring qp = a.RingQP();
  ASSERT_TRUE(qp.RingQ && qp.RingP);
  EXPECT_EQ(qp.RingQ->ModuliChain(), kSmallQ);
  EXPECT_EQ(qp.RingP->ModuliChain(), kSmallP);
  EXPECT_EQ(qp.RingQ->SubRings().data(), a.RingQ()->SubRings().data());  // tables are shared
  EXPECT_FALSE(MustParams(Literal(4, kSmallQ)).RingQP().RingP.has_value());
  const ParameterProvider& provider = b;
  EXPECT_TRUE(provider.GetRLWEParameters().Equal(a));
}

}  // namespace
}  // namespace pelorin::core::rlwe
