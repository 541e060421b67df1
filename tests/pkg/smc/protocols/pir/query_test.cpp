#include "pkg/smc/protocols/pir/query.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/smc/protocols/pir/test_params.hpp"
#include "testing/result.hpp"

namespace pkg::smc::protocols::pir {
namespace {

#include "query_kat.inc"

namespace ring = pelorin::ring;

// The b components of a query, parsed from its bytes.
std::vector<ring::Poly> ParseBs(const Query& q, const Parameters& p) {
  std::vector<ring::Poly> out;
  const size_t ps = static_cast<size_t>(p.PolySize());
  for (size_t at = kQuerySeedSize; at < q.size(); at += ps) {
    ring::Poly b;
    EXPECT_FALSE(b.UnmarshalBinary(std::span(q).subspan(at, ps)));
    out.push_back(std::move(b));
  }
  return out;
}

// Centred coefficient of x modulo q.
int64_t Centred(uint64_t x, uint64_t q) {
  return x > q / 2 ? -static_cast<int64_t>(q - x) : static_cast<int64_t>(x);
}

// The largest |INTT(b + a*s) - m| over both rows.
int64_t Noise(const Parameters& p, const ring::Poly& b, const ring::Poly& a, const rlwe::SecretKey& sk,
              const ring::Poly& m) {
  const ring::Ring& r = *p.RingQ();
  ring::Poly ph = b.CopyNew();
  r.MulCoeffsMontgomeryThenAdd(a, sk.Value.Q, ph);
  r.INTT(ph, ph);
  r.Sub(ph, m, ph);
  int64_t worst = 0;
  for (int i = 0; i < 2; ++i) {
    for (const uint64_t v : ph.Row(i)) worst = std::max(worst, std::abs(Centred(v, p.Q()[static_cast<size_t>(i)])));
  }
  return worst;
}

SeedSource FixedSeed(std::span<const uint8_t> seed) {
  std::vector<uint8_t> s(seed.begin(), seed.end());
  return [s](std::span<uint8_t> out) -> Error {
    std::copy(s.begin(), s.end(), out.begin());
    return {};
  };
}

class QueryTest : public ::testing::Test {
 protected:
  // The set of tools/query_kat.py: N = 32, four objects per entry.
  Parameters params = testparams::Build(testparams::Small(5, 2, 2, 1, 8));
  std::shared_ptr<rlwe::SecretKey> sk = std::make_shared<rlwe::SecretKey>(params.GenSecretKey());
};

TEST_F(QueryTest, ByteLayoutAndLengths) {
  QueryGenerator gen(params, sk);
  ASSERT_EQ(params.NbObjectsPerEntry(), 4);
  ASSERT_OK_AND_ASSIGN(Query q, gen.GenQuery(5));
  // Seed, gadget b, then 2 * 4 rows.
  EXPECT_EQ(q.size(), 64u + 9u * static_cast<size_t>(params.PolySize()));
  EXPECT_EQ(params.PolySize(), 16 * 32 + 24);
  // Every b: 2 rows of N reduced words, little-endian counts.
  for (const ring::Poly& b : ParseBs(q, params)) {
    ASSERT_EQ(b.Level(), 1);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(b.Row(i).size(), 32u);
      for (const uint64_t v : b.Row(i)) ASSERT_LT(v, params.Q()[static_cast<size_t>(i)]);
    }
  }
  const uint8_t head[16] = {2, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(q.data() + 64, head, 16), 0);

  // One object per entry: seed and one b.
  const Parameters one = testparams::Build(testparams::Small(5, 2, 2, 1, 32));
  QueryGenerator gen1(one, sk);
  ASSERT_OK_AND_ASSIGN(Query q1, gen1.GenQuery(3));
  EXPECT_EQ(q1.size(), 64u + static_cast<size_t>(one.PolySize()));

  // Two queries for the same position share nothing.
  ASSERT_OK_AND_ASSIGN(Query q2, gen.GenQuery(5));
  EXPECT_NE(std::vector<uint8_t>(q.begin(), q.begin() + 64), std::vector<uint8_t>(q2.begin(), q2.begin() + 64));
}

// Digit widths as wide as an int64 holds give one digit each, and the query
// never forms 2^DecompDK for them.
TEST_F(QueryTest, WidestDigitsGiveOneDigit) {
  ParametersLiteral lit = testparams::Small(5, 2, 2, 1, 8);
  lit.DecompL = lit.DecompDK = std::numeric_limits<int64_t>::max();
  lit.DecompExtract = int64_t{1} << 30;
  const Parameters wide = testparams::Build(lit);
  EXPECT_EQ(wide.DecompBITL(), 1);
  EXPECT_EQ(wide.DecompBITDK(), 1);
  EXPECT_EQ(wide.DecompBITExtract(), 1);
  EXPECT_EQ(wide.QuerySize(), 2u + 2u * 2u);
  QueryGenerator gen(wide, sk);
  ASSERT_OK_AND_ASSIGN(Query q, gen.GenQuery(5));
  EXPECT_EQ(q.size(), 64u + 3u * static_cast<size_t>(wide.PolySize()));
}

TEST_F(QueryTest, AComponentsRegeneratedFromTheSeedDecryptToThePlaintexts) {
  QueryGenerator gen(params, sk);
  gen.SetSeedSourceForTesting(FixedSeed(kQuerySeed));
  const uint64_t position = 6;  // entry 1, object 2: offset 16
  ASSERT_OK_AND_ASSIGN(Query q, gen.GenQuery(position));
  EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.begin() + 64), std::vector<uint8_t>(kQuerySeed, kQuerySeed + 64));
  const std::vector<ring::Poly> bs = ParseBs(q, params);
  ASSERT_EQ(bs.size(), 9u);

  // The independent model's a components, per flavour.
  const std::span<const uint64_t> model = pelorin::kLinux386 ? std::span<const uint64_t>(kQueryA386)
                                                             : std::span<const uint64_t>(kQueryA);
  ASSERT_EQ(model.size(), 9u * 64);
  const ring::Ring& r = *params.RingQ();

  // Expected plaintexts in the coefficient domain, reduced.
  ring::Poly m0(32, 1);
  gen.GenQueryPolynomial(position, m0);
  r.Reduce(m0, m0);
  ring::Poly xi(32, 1);
  gen.GenXiPolynomial(position, xi);

  for (size_t k = 0; k < bs.size(); ++k) {
    SCOPED_TRACE(k);
    ring::Poly a(32, 1);
    for (int i = 0; i < 2; ++i) {
      std::copy_n(model.begin() + static_cast<std::ptrdiff_t>(k * 64 + 32 * static_cast<size_t>(i)), 32,
                  a.Row(i).begin());
    }
    ring::Poly m(32, 1);
    if (k == 0) {
      m = m0.CopyNew();
    } else {
      // Row (i, j): 2^(8i) X^-16 in row j only.
      const size_t i = (k - 1) / 2, j = (k - 1) % 2;
      ring::Poly scaled = xi.CopyNew();
      r.MulScalar(scaled, uint64_t{1} << (8 * i), scaled);
      std::copy(scaled.Row(static_cast<int>(j)).begin(), scaled.Row(static_cast<int>(j)).end(),
                m.Row(static_cast<int>(j)).begin());
    }
    EXPECT_LE(Noise(params, bs[k], a, *sk, m), 40);
  }
}

TEST_F(QueryTest, ErrorsDoNotComeFromTheSeed) {
  // The same seed twice: the same a components, different errors, so every b differs.
  QueryGenerator gen(params, sk);
  gen.SetSeedSourceForTesting(FixedSeed(kQuerySeed));
  ASSERT_OK_AND_ASSIGN(Query q1, gen.GenQuery(1));
  ASSERT_OK_AND_ASSIGN(Query q2, gen.GenQuery(1));
  const std::vector<ring::Poly> b1 = ParseBs(q1, params), b2 = ParseBs(q2, params);
  ASSERT_EQ(b1.size(), b2.size());
  const ring::Ring& r = *params.RingQ();
  for (size_t k = 0; k < b1.size(); ++k) {
    EXPECT_FALSE(b1[k].Equal(b2[k])) << k;
    // b1 - b2 = e1 - e2 (same a, same plaintext): small.
    ring::Poly d(32, 1);
    r.Sub(b1[k], b2[k], d);
    r.INTT(d, d);
    for (int i = 0; i < 2; ++i) {
      for (const uint64_t v : d.Row(i)) EXPECT_LE(std::abs(Centred(v, params.Q()[static_cast<size_t>(i)])), 80);
    }
  }
}

TEST(QueryPolynomials, PositionExamples) {
  // N = 64, L = 2, D = 2, K = 2, BL = BDK = 4 (30-bit q0, base 2^8).
  const Parameters p = testparams::Build(testparams::Small(6, 2, 2, 2, 64));
  QueryGenerator gen(p, nullptr);
  ASSERT_EQ(p.QuerySize(), 2u * 4 + 2u * 2 * 2 * 4);
  // Entry e = L * (1 + D) = 6: x = 0, digits h0 = 1, h1 = 1.
  ring::Poly m(64, 1);
  gen.GenQueryPolynomial(6, m);
  std::vector<uint64_t> want0(64, 0), want1(64, 0);
  for (int i = 0; i < 4; ++i) want0[static_cast<size_t>(i * 2 + 0)] = uint64_t{1} << (8 * i);
  const size_t base = 8, half = 16;  // L*BL, D*K*BDK
  for (size_t j = 0; j < 4; ++j) {
    for (size_t t = 0; t < 2; ++t) {
      want0[base + j * 4 + t * 2 + 1] = uint64_t{1} << (8 * j);
      want1[base + half + j * 4 + t * 2 + 1] = uint64_t{1} << (8 * j);
    }
  }
  EXPECT_EQ(std::vector<uint64_t>(m.Row(0).begin(), m.Row(0).end()), want0);
  EXPECT_EQ(std::vector<uint64_t>(m.Row(1).begin(), m.Row(1).end()), want1);
  // Row 1 holds 2^24 unreduced above nothing; row 0 places 1 at L*BL + 1 and L*BL + D + 1.
  EXPECT_EQ(m.Row(0)[9], 1u);
  EXPECT_EQ(m.Row(0)[11], 1u);
  EXPECT_EQ(m.Row(1)[25], 1u);
  EXPECT_EQ(m.Row(1)[27], 1u);
  EXPECT_EQ(m.Row(0)[13], 256u);  // 2^DecompDK shifted by D*K

  // Object selection with ObjectSize 16 (four per entry): position 6 -> entry 1, offset 32.
  const Parameters p4 = testparams::Build(testparams::Small(6, 2, 2, 2, 16));
  QueryGenerator g4(p4, nullptr);
  ring::Poly xi(64, 1);
  g4.GenXiPolynomial(6, xi);
  EXPECT_EQ(xi.Row(0)[64 - 32], p4.Q()[0] - 1);
  EXPECT_EQ(xi.Row(1)[64 - 32], p4.Q()[1] - 1);
  ring::Poly m4(64, 1);
  g4.GenQueryPolynomial(6, m4);
  EXPECT_EQ(m4.Row(0)[1], 1u);  // entry 1: x = 1
  // Position 0: X^0.
  ring::Poly one(64, 1);
  g4.GenXiPolynomial(0, one);
  EXPECT_EQ(one.Row(0)[0], 1u);
  EXPECT_EQ(one.Row(1)[0], 1u);
}

TEST(QueryPolynomials, PresetExample) {
  // N12Q112 with ObjectSize 1024: position 6 is entry 1 at offset 2048 and the
  // query is 64 + 7 polynomials long.
  ParametersLiteral lit;
  static_cast<SchemeParametersLiteral&>(lit) = N12Q112;
  lit.L = 16;
  lit.D = 4;
  lit.K = 2;
  lit.ObjectSize = 1024;
  ASSERT_OK_AND_ASSIGN(Parameters p, NewParametersFromLiteral(lit));
  QueryGenerator gen(p, nullptr);
  EXPECT_EQ(gen.QueryByteLen(), 64u + 7u * static_cast<uint64_t>(p.PolySize()));
  ring::Poly xi(4096, 1);
  gen.GenXiPolynomial(6, xi);
  EXPECT_EQ(xi.Row(0)[4096 - 2048], p.Q()[0] - 1);
  ring::Poly m(4096, 1);
  gen.GenQueryPolynomial(6, m);
  EXPECT_EQ(m.Row(0)[1], 1u);
  EXPECT_EQ(m.Row(0)[16 + 1], uint64_t{1} << 19);
}

TEST(QueryGeneration, Refusals) {
  auto sk = std::make_shared<rlwe::SecretKey>();
  // QuerySize above N although L + D*K fits: 4*4 + 2*2*4*4 = 80 > 32.
  const Parameters wide = testparams::Build(testparams::Small(5, 4, 4, 2, 32));
  int drawn = 0;
  QueryGenerator g(wide, sk);
  g.SetSeedSourceForTesting([&](std::span<uint8_t>) -> Error {
    ++drawn;
    return {};
  });
  EXPECT_TRUE(g.GenQuery(0).Failed());
  EXPECT_EQ(drawn, 0) << "refused before the seed is drawn";

  // An empty database (L = 0) cannot be addressed.
  const Parameters empty = testparams::Build(testparams::Small(5, 0, 2, 1, 32));
  EXPECT_TRUE(QueryGenerator(empty, sk).GenQuery(0).Failed());

  // A failing random source.
  const Parameters ok = testparams::Build(testparams::Small(5, 2, 2, 1, 32));
  QueryGenerator bad(ok, sk);
  bad.SetSeedSourceForTesting([](std::span<uint8_t>) { return Error::New("no entropy"); });
  Result<Query> r = bad.GenQuery(0);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "crypto rand error: no entropy");
}

}  // namespace
}  // namespace pkg::smc::protocols::pir
