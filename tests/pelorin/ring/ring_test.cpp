/*
 * Tests how rings are built and what a built ring exposes. The topics are argument checks with
 * their exact error texts, the NTT tables of a small ring over 97, the primitive-root search and
 * factor checks, levels and rescale constants, conversion between standard and conjugate-invariant
 * rings, type names and their JSON, and polynomial shape checks. Most tests build a ring with
 * NewRing, check Ok, take Value and read sub-rings through SubRings. Errors are compared by
 * message text, while misuse such as an out-of-range level is expected to throw utils::Fault
 * rather than return an error.
 */
#include "pelorin/ring/ring.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelorin/utils/bignum/int.hpp"
#include "ring_kat_data.hpp"

namespace pelorin::ring {
namespace {

// Yields the error message of a failed Result and an empty string for a success, so one EXPECT_EQ
// checks both the outcome and the text.
std::string ErrText(const Result<Ring>& r) { return r.Ok() ? "" : r.Err().Message(); }

TEST(Ring, ConstructionErrors) {
  const std::string deg = "invalid ring degree: must be a power of 2 greater than 8";
  EXPECT_TRUE(NewRing(8, {97}).Ok());
  // Degree 8 is accepted just above, while 4, 12 (not a power of two), 0 and -8 all get the same
  // message.
  for (int64_t N : {4, 12, 0, -8}) EXPECT_EQ(ErrText(NewRing(N, {97})), deg) << N;
  EXPECT_EQ(ErrText(NewRing(8, {})), "invalid ModuliChain (must be a non-empty []uint64)");
  EXPECT_EQ(ErrText(NewRing(8, {97, 193, 97})), "invalid ModuliChain (moduli are not distinct)");
  EXPECT_EQ(ErrText(NewRing(8, {0})), "invalid t parameters (missing)");
  // With N = 65536 the NthRoot is 131072, and 65537 - 1 = 65536 is not a multiple of it, so the
  // congruence check rejects this prime.
  EXPECT_EQ(ErrText(NewRing(65536, {65537})), "invalid modulus: 65537 != 1 mod NthRoot)");
  // 1921 - 1 = 1920 is a multiple of 16, so 1921 passes the congruence check for N = 8 and only
  // the primality test refuses it.
  EXPECT_EQ(ErrText(NewRing(8, {17 * 113})), "invalid modulus: 1921 is not prime)");
  EXPECT_EQ(ErrText(NewRingFromType(8, {97}, static_cast<Type>(7))), "invalid ring type");
  EXPECT_THROW((void)Ring().N(), utils::Fault);  // a placeholder ring has no degree
}

TEST(Ring, TablesOfTheSmallExample) {
  Result<Ring> rr = NewRing(8, {97});
  ASSERT_TRUE(rr.Ok());
  const Ring& r = rr.Value();
  const SubRing& s = *r.SubRings()[0];
  // NthRoot is 16 = 2N for a standard ring; 97 - 1 = 96 = 2^5 * 3 gives the factor list {2, 3},
  // and 5 generates the multiplicative group mod 97.
  const NTTTable& t = *s.Table;
  EXPECT_EQ(t.NthRoot, 16u);
  EXPECT_EQ(t.PrimitiveRoot, 5u);
  EXPECT_EQ(t.RootsForward, (std::vector<uint64_t>{61, 81, 24, 43, 3, 66, 95, 53}));
  std::vector<uint64_t> plainBack;
  // Backward roots are converted with IMForm before being compared with plain residues.
  for (uint64_t w : t.RootsBackward) plainBack.push_back(IMForm(w, 97, s.MRedConstant));
  EXPECT_EQ(plainBack, (std::vector<uint64_t>{1, 75, 47, 33, 85, 70, 18, 89}));
  EXPECT_EQ(t.NInv, 44u);
  // 97 needs 7 bits, so the mask is 2^7 - 1 = 127.
  EXPECT_EQ(s.Mask, 127u);
  EXPECT_EQ(s.Factors, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(r.Type(), Type::Standard);
  EXPECT_EQ(r.N(), 8);
  EXPECT_EQ(r.LogN(), 3);
  EXPECT_EQ(r.NthRoot(), 16u);
  // A single modulus leaves no higher level to rescale from, so the list is empty and level 1
  // below is past the maximum level 0.
  EXPECT_TRUE(r.RescaleConstants().empty());
  EXPECT_EQ(r.AtLevel(0).Level(), 0);
  EXPECT_THROW((void)r.AtLevel(1), utils::Fault);
}

TEST(Ring, PrimitiveRoots) {
  struct Case {
    uint64_t q, g;
  };
  for (Case c : {Case{65537, 3}, Case{40961, 3}, Case{3 * (1 << 18) + 1, 10}, Case{12289, 11}, Case{7681, 17}}) {
    Result<PrimitiveRootResult> r = PrimitiveRoot(c.q, std::nullopt);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.Value().Root, c.g) << c.q;
    // A falsy error means the check passed, here confirming g against the factor list
    // PrimitiveRoot returned with it.
    EXPECT_FALSE(CheckPrimitiveRoot(c.g, c.q, r.Value().Factors));
  }
  // Generated primes against the independent computation.
  const std::pair<const uint64_t*, const uint64_t*> seqs[] = {{ring_kat::kDown61, ring_kat::kDown61Roots},
                                                              {ring_kat::kAlt55, ring_kat::kAlt55Roots},
                                                              {ring_kat::kAlt40, ring_kat::kAlt40Roots}};
  // The first six primes of each known-answer sequence are checked against roots computed
  // independently.
  for (auto [ps, gs] : seqs)
    for (int i = 0; i < 6; ++i) {
      Result<PrimitiveRootResult> r = PrimitiveRoot(ps[i], std::nullopt);
      ASSERT_TRUE(r.Ok());
      EXPECT_EQ(r.Value().Root, gs[i]) << ps[i];
    }
  // 96 = 2^5 * 3, so {2} misses the factor 3 and 6 is not prime.
  EXPECT_FALSE(CheckFactors(96, std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(CheckFactors(96, std::vector<uint64_t>{2}).Message(), "incomplete factor list");
  EXPECT_EQ(CheckFactors(96, std::vector<uint64_t>{6}).Message(), "composite factor");
  // 2 is a quadratic residue mod 97 because 97 is 1 mod 8, so 2^48 = 1 and 2 fails the test for
  // factor 2.
  EXPECT_EQ(CheckPrimitiveRoot(2, 97, std::vector<uint64_t>{2, 3}).Message(), "invalid primitive root");
  // A given (even empty) list is checked first.
  Result<PrimitiveRootResult> bad = PrimitiveRoot(97, std::vector<uint64_t>{});
  EXPECT_EQ(bad.Err().Message(), "incomplete factor list");
  EXPECT_TRUE(bad.Failed());
  // Moduli without a generator end the search with an error instead of looping.
  EXPECT_FALSE(PrimitiveRoot(2, std::nullopt).Ok());
  EXPECT_FALSE(PrimitiveRoot(3, std::nullopt).Ok());
}

// Given primitive roots and factor lists (a ring description) are stored
// when they hold and refused otherwise.
TEST(Ring, GivenRootsAndFactors) {
  // Builds a two-sub-ring description as JSON bytes with moduli 97 and 193 (192 = 2^6 * 3, hence
  // factors {2, 3} for both); only the primitive root given for 97 varies.
  const auto describe = [](uint64_t root97) {
    const std::string s = R"([{"Type":0,"LogN":3,"NthRoot":2,"Modulus":97,"Factors":[2,3],"PrimitiveRoot":)" +
                          std::to_string(root97) +
                          R"(},{"Type":0,"LogN":3,"NthRoot":2,"Modulus":193,"Factors":[2,3],"PrimitiveRoot":5}])";
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  Ring r;
  // UnmarshalJSON returns a falsy error on success, and the default-constructed ring takes its
  // sub-rings from the text.
  ASSERT_FALSE(r.UnmarshalJSON(describe(5)));
  EXPECT_EQ(r.SubRings()[1]->Table->PrimitiveRoot, 5u);
  // 2 does not generate the group mod 97, so the same text with root 2 is refused with the
  // checker's own message.
  EXPECT_EQ(r.UnmarshalJSON(describe(2)).Message(), "invalid primitive root");
}

// Sub-rings are handed out read-only: neither the list nor a sub-ring (nor
// its table, nor its transform) can be modified through a ring.
using SubRingView = decltype(std::declval<const Ring&>().SubRings());
// These compile-time checks stop the build, not just a test, if an accessor starts handing out a
// mutable sub-ring, table or transform.
static_assert(std::is_same_v<SubRingView, std::span<const std::shared_ptr<const SubRing>>>);
static_assert(std::is_const_v<std::remove_reference_t<decltype(*std::declval<SubRingView>()[0])>>);
static_assert(std::is_const_v<std::remove_reference_t<decltype(*std::declval<const SubRing&>().Table)>>);
static_assert(std::is_const_v<std::remove_reference_t<decltype(*std::declval<const SubRing&>().ntt)>>);
static_assert(!std::is_assignable_v<decltype((std::declval<const SubRing&>().Modulus)), uint64_t>);

TEST(Ring, QueriesLevelsAndRescaleConstants) {
  // Three primes of about 61 bits each, so the full modulus has about 183 bits, as LogModuli
  // confirms below.
  const std::vector<uint64_t> m = {ring_kat::kDown61[0], ring_kat::kDown61[1], ring_kat::kDown61[2]};
  Result<Ring> rr = NewRing(1 << 10, m);
  ASSERT_TRUE(rr.Ok()) << rr.Err().Message();
  const Ring& r = rr.Value();
  EXPECT_EQ(r.MaxLevel(), 2);
  EXPECT_EQ(r.Level(), 2);
  EXPECT_EQ(r.ModuliChain(), m);
  EXPECT_EQ(r.ModuliChainLength(), 3);
  EXPECT_EQ(r.LogN(), 10);
  mpz_class Q = 1;
  for (uint64_t q : m) Q *= utils::bignum::NewIntU64(q);
  EXPECT_EQ(r.Modulus(), Q);
  EXPECT_EQ(r.AtLevel(0).Modulus(), utils::bignum::NewIntU64(m[0]));
  // LogModuli reports the same value for a level-1 view as for the whole ring.
  EXPECT_EQ(r.AtLevel(1).LogModuli(), r.LogModuli());
  EXPECT_NEAR(r.LogModuli(), 3 * 61.0, 0.01);
  EXPECT_EQ(r.AtLevel(1).NewPoly().Level(), 1);
  EXPECT_EQ(r.NewPoly().N(), 1024);
  EXPECT_THROW((void)r.AtLevel(-1), utils::Fault);
  EXPECT_THROW((void)r.AtLevel(3), utils::Fault);
  // Level views share the chain.
  EXPECT_EQ(r.AtLevel(0).SubRings().data(), r.SubRings().data());
  // Rescale constants: MForm(q_j - q_l^-1 mod q_j).
  ASSERT_EQ(r.RescaleConstants().size(), 2u);
  // Level l has l constants, one per lower modulus j. IMForm undoes the stored form, and BRed
  // multiplies by q_l mod q_j; the product must be -1, i.e. q_j - 1.
  for (int l = 1; l <= 2; ++l) {
    ASSERT_EQ(r.RescaleConstants()[l - 1].size(), static_cast<size_t>(l));
    for (int j = 0; j < l; ++j) {
      const SubRing& s = *r.SubRings()[j];
      const uint64_t v = IMForm(r.RescaleConstants()[l - 1][j], m[j], s.MRedConstant);
      EXPECT_EQ(BRed(v, m[l] % m[j], m[j], s.BRedConstant), m[j] - 1);  // v = -q_l^-1
    }
  }
  // The ring's per-modulus constants equal those generated directly from the same modulus.
  EXPECT_EQ(r.MRedConstants()[1], GenMRedConstant(m[1]));
  EXPECT_EQ(r.BRedConstants()[2], GenBRedConstant(m[2]));
}

TEST(Ring, TypeConversions) {
  Result<Ring> rr = NewRing(16, {97});
  ASSERT_TRUE(rr.Ok());
  Result<Ring> ci = rr.Value().ConjugateInvariantRing();
  ASSERT_TRUE(ci.Ok());
  // The conjugate-invariant ring made from degree 16 has N = 8 but NthRoot 32, four times N;
  // StandardRing restores N = 16.
  EXPECT_EQ(ci.Value().N(), 8);
  EXPECT_EQ(ci.Value().NthRoot(), 32u);
  EXPECT_EQ(ci.Value().Type(), Type::ConjugateInvariant);
  Result<Ring> back = ci.Value().StandardRing();
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back.Value().N(), 16);
  EXPECT_EQ(back.Value().Type(), Type::Standard);
  // Converting a conjugate-invariant ring again keeps N = 8.
  EXPECT_EQ(ci.Value().ConjugateInvariantRing().Value().N(), 8);
  // From N = 8 the conjugate-invariant degree would be 4, which fails the degree check.
  EXPECT_EQ(ErrText(NewRing(8, {97}).Value().ConjugateInvariantRing()),
            "invalid ring degree: must be a power of 2 greater than 8");
}

TEST(Ring, TypeTextAndJSON) {
  EXPECT_EQ(TypeString(Type::Standard), "Standard");
  EXPECT_EQ(TypeString(Type::ConjugateInvariant), "ConjugateInvariant");
  // Values outside the enum print as "Invalid".
  EXPECT_EQ(TypeString(static_cast<Type>(5)), "Invalid");
  EXPECT_EQ(MarshalJSON(Type::ConjugateInvariant), "\"ConjugateInvariant\"");
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  Type t = Type::Standard;
  EXPECT_FALSE(UnmarshalJSON(bytes("\"ConjugateInvariant\""), &t));
  EXPECT_EQ(t, Type::ConjugateInvariant);
  EXPECT_EQ(UnmarshalJSON(bytes("\"Other\""), &t).Message(), "invalid ring type: Other");
  // Only a quoted type name decodes: a bare number and an unterminated string both return an
  // error.
  EXPECT_TRUE(UnmarshalJSON(bytes("1"), &t));
  EXPECT_TRUE(UnmarshalJSON(bytes("\"Standard"), &t));
  // Deep nesting is refused before decoding, by the shared depth guard.
  EXPECT_EQ(UnmarshalJSON(bytes(std::string(100000, '[') + std::string(100000, ']')), &t).Message(),
            "json: the text nests deeper than 64 levels");
}

TEST(Ring, CheckPolyShape) {
  // Two moduli give maximum level 1, so a polynomial at level l needs l + 1 rows of 8
  // coefficients.
  Result<Ring> rr = NewRing(8, {97, 193});
  ASSERT_TRUE(rr.Ok());
  const Ring& r = rr.Value();
  // CheckPolyShape returns a falsy error when the shape fits; a two-row polynomial fits level 1
  // and also level 0, which needs only one row.
  EXPECT_FALSE(r.CheckPolyShape(r.NewPoly(), 1));
  EXPECT_FALSE(r.CheckPolyShape(r.NewPoly(), 0));
  EXPECT_FALSE(r.CheckPolyShape(Poly(8, 0), 0));
  EXPECT_TRUE(r.CheckPolyShape(Poly(8, 0), 1));   // too few rows for the level
  EXPECT_TRUE(r.CheckPolyShape(Poly(8, 2), 1));   // more rows than moduli
  EXPECT_TRUE(r.CheckPolyShape(Poly(16, 1), 1));  // wrong degree
  // Levels 2 and -1 lie outside 0..1.
  EXPECT_TRUE(r.CheckPolyShape(Poly(8, 1), 2));
  EXPECT_TRUE(r.CheckPolyShape(Poly(8, 1), -1));
  Poly ragged(8, 1);
  ragged.Coeffs[1].resize(7);
  EXPECT_TRUE(r.CheckPolyShape(ragged, 0));  // every row, not only those of the level
}

}  // namespace
}  // namespace pelorin::ring
