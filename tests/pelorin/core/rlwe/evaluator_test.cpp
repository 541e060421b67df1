// Evaluator: key lookups, output sizing, gadget products over every
// decomposition path, relinearization, evaluation keys and automorphisms.
// Ciphertexts are built by hand (c1 uniform, c0 = m - c1·s - ...), and
// decrypted by the definition (Horner's rule in the NTT domain, then the
// centred CRT value), so the checks rely on nothing but the ring.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "encryptor_test_util.hpp"
#include "phase_test_util.hpp"

namespace pelorin::core::rlwe {
namespace {

using testutil::MakeParams;

std::function<Error(std::span<uint8_t>)> Entropy(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<uint8_t> p) {
    for (uint8_t& b : p) b = static_cast<uint8_t>((*rng)());
    return Error();
  };
}

struct World {
  Parameters params;
  KeyGenerator kg;
  SecretKey sk;
  std::mt19937_64 rng{7};

  World(Parameters p, uint64_t seed)
      : params(std::move(p)), kg(std::move(detail::NewKeyGeneratorFromEntropy(params, Entropy(seed))).Value()), sk(kg.GenSecretKeyNew().Value()) {}

  // Secret powers in NTT and Montgomery form over Q.
  ring::Poly SPow(int k) const {
    const ring::Ring& r = *params.RingQ();
    ring::Poly s = sk.Value.Q.CopyNew();
    ring::Poly out = s.CopyNew();
    for (int i = 1; i < k; ++i) {
      r.MulCoeffsMontgomery(out, s, out);  // (a·R)(b·R)/R stays in Montgomery form
    }
    return out;
  }

  // The coefficient form of a message poly with small integer coefficients.
  ring::Poly Message(int level, int64_t scale) {
    const ring::Ring r = params.RingQ()->AtLevel(level);
    std::vector<mpz_class> coeffs(static_cast<size_t>(params.N()));
    for (auto& c : coeffs) {
      c = static_cast<long>(static_cast<int64_t>(rng() % 17) - 8);
      c *= static_cast<long>(1);
      mpz_class sc;
      mpz_import(sc.get_mpz_t(), 1, -1, sizeof(int64_t), 0, 0, &scale);
      c *= sc;
    }
    ring::Poly m = r.NewPoly();
    r.SetCoefficientsBigint(coeffs, m);
    return m;
  }

  // A ciphertext of the given degree at level whose phase Σ c_i s^i is m.
  Ciphertext Encrypt(const ring::Poly& mCoeff, int degree, int level) {
    const ring::Ring r = params.RingQ()->AtLevel(level);
    Ciphertext ct = NewCiphertext(params, degree, level);
    for (int i = 1; i <= degree; ++i) {
      ring::Poly& c = ct.Value[static_cast<size_t>(i)];
      for (int j = 0; j <= level; ++j) {
        const uint64_t q = r.SubRings()[static_cast<size_t>(j)]->Modulus;
        for (auto& v : c.Row(j)) v = rng() % q;
      }
    }
    ring::Poly acc = r.NewPoly();
    r.NTT(mCoeff, acc);
    for (int i = 1; i <= degree; ++i) {
      ring::Poly t = r.NewPoly();
      r.MulCoeffsMontgomery(ct.Value[static_cast<size_t>(i)], SPow(i), t);
      r.Sub(acc, t, acc);
    }
    ct.Value[0]->Copy(acc);
    ct.Value[0]->Resize(level);
    if (!params.NTTFlag()) {
      for (auto& p : ct.Value) r.INTT(*p, *p);
    }
    return ct;
  }

  // Σ c_i s^i in the coefficient domain (rows 0..level).
  ring::Poly Phase(const Ciphertext& ct) const { return phasetest::Phase(params, ct, sk.Value.Q); }

  // max |a - b| over the centred CRT values, as log2 (0 for equal).
  double LogDiff(const ring::Poly& a, const ring::Poly& b) const { return phasetest::LogDiff(params, a, b); }
};

std::shared_ptr<MemEvaluationKeySet> KeySet(World& w, std::vector<uint64_t> galEls, EvaluationKeyParameters evkp = {},
                                            bool rlk = true) {
  auto set = std::make_shared<MemEvaluationKeySet>();
  std::vector<EvaluationKeyParameters> ps{evkp};
  if (rlk) set->RelinearizationKey = std::make_shared<RelinearizationKey>(w.kg.GenRelinearizationKeyNew(w.sk, ps));
  set->GaloisKeys = std::make_shared<GaloisKeyMap>();
  for (auto& gk : w.kg.GenGaloisKeysNew(galEls, w.sk, ps)) set->GaloisKeys->emplace(gk.GaloisElement, std::move(gk));
  return set;
}

// ---- decomposition paths ----

struct PathCase {
  std::string name;
  std::vector<int64_t> logQ, logP;
  int base2;
  bool ntt;
  double noiseLog2;  // bound on log2 of the key-switching noise
};

class Paths : public ::testing::TestWithParam<PathCase> {};

TEST_P(Paths, RelinearizeAndAutomorphismDecrypt) {
  const PathCase& c = GetParam();
  World w(MakeParams(5, c.logQ, c.logP, c.ntt), 11);
  const uint64_t g = w.params.GaloisElement(3);
  EvaluationKeyParameters evkp;
  evkp.BaseTwoDecomposition = c.base2;
  Evaluator ev = NewEvaluator(w.params, KeySet(w, {g}, evkp));
  const int level = w.params.MaxLevel();
  const ring::Ring r = w.params.RingQ()->AtLevel(level);
  const ring::Poly m = w.Message(level, int64_t{1} << 62);

  // Relinearization: a fresh output, then in place.
  Ciphertext ct2 = w.Encrypt(m, 2, level);
  EXPECT_EQ(w.LogDiff(w.Phase(ct2), m), 0);
  Ciphertext out = NewCiphertext(w.params, 1, level);
  ASSERT_FALSE(ev.Relinearize(ct2, out));
  EXPECT_EQ(out.Degree(), 1);
  EXPECT_LE(w.LogDiff(w.Phase(out), m), c.noiseLog2);
  ASSERT_FALSE(ev.Relinearize(ct2, ct2));
  EXPECT_TRUE(ct2.Equal(out));

  // Automorphism: decrypts to φ_g(m).
  Ciphertext ct = w.Encrypt(m, 1, level);
  Ciphertext rot = NewCiphertext(w.params, 1, level);
  ASSERT_FALSE(ev.Automorphism(ct, g, rot));
  ring::Poly mg = r.NewPoly();
  r.Automorphism(m, g, mg);
  EXPECT_LE(w.LogDiff(w.Phase(rot), mg), c.noiseLog2);
  EXPECT_EQ(rot.MetaData->IsNTT, c.ntt);

  // Every residue of the gadget product is reduced.
  for (const auto& p : rot.Value)
    for (int i = 0; i <= level; ++i)
      for (uint64_t v : p->Row(i)) ASSERT_LT(v, r.SubRings()[static_cast<size_t>(i)]->Modulus);

  // In place gives the same words.
  Ciphertext inPlace = ct.CopyNew();
  ASSERT_FALSE(ev.Automorphism(inPlace, g, inPlace));
  EXPECT_TRUE(inPlace.Equal(rot));
}

INSTANTIATE_TEST_SUITE_P(
    Evaluator, Paths,
    ::testing::Values(PathCase{"SeveralP", {55, 40, 40, 40, 40}, {61, 61}, 0, true, 12},
                      PathCase{"SeveralPCoeff", {55, 40, 40, 40, 40}, {61, 61}, 0, false, 12},
                      PathCase{"OneP", {55, 40, 40}, {61}, 0, true, 12},
                      PathCase{"NoP", {55, 45, 45}, {}, 0, true, 60},
                      PathCase{"NoPCoeff", {55, 45, 45}, {}, 0, false, 60},
                      PathCase{"Base2OneP", {55, 40, 40}, {61}, 20, true, 12},
                      PathCase{"Base2NoP", {55, 45, 45}, {}, 16, true, 36}),
    [](const auto& i) { return i.param.name; });

// ---- hoisting and laziness ----

TEST(Evaluator, HoistedEqualsDirectAndLazyPlusModDown) {
  for (std::vector<int64_t> logP : {std::vector<int64_t>{61, 61}, std::vector<int64_t>{61}, std::vector<int64_t>{}}) {
    World w(MakeParams(5, {55, 40, 40, 40}, logP), 3);
    const std::vector<uint64_t> gs{w.params.GaloisElement(1), w.params.GaloisElement(5)};
    Evaluator ev = NewEvaluator(w.params, KeySet(w, gs));
    const int level = w.params.MaxLevel();
    const int levelP = w.params.MaxLevelP();
    Ciphertext ct = w.Encrypt(w.Message(level, int64_t{1} << 50), 1, level);
    std::vector<ringqp::Poly> decomp;
    for (int i = 0; i < w.params.QCount(); ++i) decomp.push_back(w.params.RingQP().NewPoly());
    ev.DecomposeNTT(level, levelP, levelP + 1, ct.Value[1], true, decomp);
    for (uint64_t g : gs) {
      Ciphertext direct = NewCiphertext(w.params, 1, level), hoisted = NewCiphertext(w.params, 1, level);
      ASSERT_FALSE(ev.Automorphism(ct, g, direct));
      ASSERT_FALSE(ev.AutomorphismHoisted(level, ct, decomp, g, hoisted));
      EXPECT_TRUE(direct.Equal(hoisted)) << logP.size();

      Element<ringqp::Poly> qp = NewElementExtended(w.params, 1, level, levelP);
      ASSERT_FALSE(ev.AutomorphismHoistedLazy(level, ct, decomp, g, qp));
      Ciphertext viaLazy = NewCiphertext(w.params, 1, level);
      ev.ModDown(level, levelP, qp, viaLazy);
      EXPECT_TRUE(viaLazy.Equal(direct)) << logP.size();
    }
  }
}

// ---- the reduction cadence of the gadget product ----

// Lazy products lie below 2q, so floor(2^64 / q) / 2 of them fit in a word:
// 7 or 8 for Q moduli of 60 bits (the largest), 3 or 4 for P moduli of 61
// bits. The cases hold several times that many digit products on the Q
// side, the P side or both, some ending exactly on a reduction, over the
// three paths and the path without P. Products of random words rarely come
// near the bound, so the P side of 61 bits (16 or more products) is where
// a cadence past the margin shows.
struct CadenceCase {
  std::string name;
  std::vector<int64_t> logQ, logP;
  int base2;
};

std::vector<int64_t> Bits(int64_t bits, int count) { return std::vector<int64_t>(static_cast<size_t>(count), bits); }

class Cadence : public ::testing::TestWithParam<CadenceCase> {};

// The lazy gadget product equals, word for word, the sum of the digit
// products reduced after every single product.
TEST_P(Cadence, LazyProductEqualsReduceEveryStep) {
  const CadenceCase& c = GetParam();
  World w(MakeParams(5, c.logQ, c.logP), 5);
  EvaluationKeyParameters evkp;
  evkp.BaseTwoDecomposition = c.base2;
  Evaluator ev = NewEvaluator(w.params, KeySet(w, {}, evkp));
  const RelinearizationKey& rlk = *ev.CheckAndGetRelinearizationKey().Value();
  const int levelQ = w.params.MaxLevel();
  const int levelP = w.params.MaxLevelP();
  const ringqp::Ring rqp = w.params.RingQP().AtLevel(levelQ, levelP);
  Ciphertext ct = w.Encrypt(w.Message(levelQ, 1), 1, levelQ);
  const ring::Poly& cx = ct.Value[1];

  // Digits by definition, each with its key entry.
  std::vector<std::pair<ringqp::Poly, const VectorQP*>> terms;
  if (c.base2 == 0) {
    std::vector<ringqp::Poly> d = NewDecompositionScratch(w.params);
    ev.DecomposeNTT(levelQ, levelP, std::max(levelP + 1, 1), cx, true, d);
    const int count = rlk.BaseRNSDecompositionVectorSize();
    for (int i = 0; i < count; ++i) terms.emplace_back(std::move(d[static_cast<size_t>(i)]), &rlk.Value[static_cast<size_t>(i)][0]);
  } else {
    ring::Poly coeff = cx.CopyNew();
    w.params.RingQ()->AtLevel(levelQ).INTT(coeff, coeff);
    const uint64_t mask = (uint64_t{1} << c.base2) - 1;
    for (int i = 0; i <= levelQ; ++i) {
      const auto& row = rlk.Value[static_cast<size_t>(i)];
      for (size_t j = 0; j < row.size(); ++j) {
        const int64_t shift = int64_t{c.base2} * static_cast<int64_t>(j);
        ringqp::Poly d = rqp.NewPoly();
        for (int k = 0; k < w.params.N(); ++k) {
          const uint64_t v = shift >= 64 ? 0 : (coeff.Row(i)[static_cast<size_t>(k)] >> shift) & mask;
          for (auto& r : d.Q.Coeffs) r[static_cast<size_t>(k)] = v;
          for (auto& r : d.P.Coeffs) r[static_cast<size_t>(k)] = v;
        }
        rqp.NTT(d, d);
        terms.emplace_back(std::move(d), &row[j]);
      }
    }
  }

  Element<ringqp::Poly> lazy = NewElementExtended(w.params, 1, levelQ, levelP);
  ASSERT_FALSE(ev.GadgetProductLazy(levelQ, cx, rlk, lazy));
  for (size_t k = 0; k < 2; ++k) {
    ringqp::Poly want = rqp.NewPoly();
    for (const auto& [d, entry] : terms) rqp.MulCoeffsMontgomeryThenAdd((*entry)[k], d, want);
    EXPECT_TRUE(want.Equal(lazy.Value[k])) << "polynomial " << k << ", " << terms.size() << " digit products";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Evaluator, Cadence,
    ::testing::Values(
        // Several P moduli: 9 and 8 digits.
        CadenceCase{"SeveralP_Q60x18_P61x2", Bits(60, 18), Bits(61, 2), 0},
        CadenceCase{"SeveralP_Q60x16_P61x2", Bits(60, 16), Bits(61, 2), 0},
        // One P modulus: 12, 16 and 24 digits.
        CadenceCase{"OneP_Q60x12_P61", Bits(60, 12), {61}, 0},
        CadenceCase{"OneP_Q60x16_P61", Bits(60, 16), {61}, 0},
        CadenceCase{"OneP_Q60x24_P61", Bits(60, 24), {61}, 0},
        // No P modulus: 32 digits.
        CadenceCase{"NoP_Q60x32", Bits(60, 32), {}, 0},
        // Base-2 digits: 6 rows of 6 columns, 4 rows of 8, 6 rows of 8.
        CadenceCase{"Base2_Q60x6_P61_w10", Bits(60, 6), {61}, 10},
        CadenceCase{"Base2_Q60x4_P61_w8", Bits(60, 4), {61}, 8},
        CadenceCase{"Base2_Q60x6_NoP_w8", Bits(60, 6), {}, 8}),
    [](const auto& i) { return i.param.name; });

TEST(Evaluator, GadgetProductLevelsAndDomains) {
  World w(MakeParams(4, {55, 40, 40, 40, 40}, {61, 61}), 5);
  Evaluator ev = NewEvaluator(w.params, KeySet(w, {}));
  const RelinearizationKey& rlk = *ev.CheckAndGetRelinearizationKey().Value();
  Ciphertext ct = w.Encrypt(w.Message(4, 1), 1, 4);
  Element<ringqp::Poly> lazy = NewElementExtended(w.params, 1, 4, 1);
  ASSERT_FALSE(ev.GadgetProductLazy(4, ct.Value[1], rlk, lazy));
  // GadgetProduct above the key's level works at the key's level.
  Ciphertext out = NewCiphertext(w.params, 1, 4);
  ev.GadgetProduct(9, ct.Value[1], rlk, out);
  Ciphertext out2 = NewCiphertext(w.params, 1, 4);
  ev.GadgetProduct(4, ct.Value[1], rlk, out2);
  EXPECT_TRUE(out.Equal(out2));
  // A coefficient-domain QP output receives the INTT of the NTT result.
  const ringqp::Ring rqp = w.params.RingQP();
  Element<ringqp::Poly> coeff = NewElementExtended(w.params, 1, 4, 1);
  coeff.MetaData->IsNTT = false;
  ring::Poly cxCoeff = ct.Value[1]->CopyNew();
  w.params.RingQ()->INTT(cxCoeff, cxCoeff);
  ASSERT_FALSE(ev.GadgetProductLazy(4, cxCoeff, rlk, coeff));
  ringqp::Poly back = lazy.Value[0]->CopyNew();
  rqp.INTT(back, back);
  EXPECT_TRUE(back.Equal(coeff.Value[0]));
}

TEST(Evaluator, HoistedLazyRefusesBaseTwoKeys) {
  World w(MakeParams(4, {55, 40}, {61}), 5);
  const uint64_t g = w.params.GaloisElement(1);
  EvaluationKeyParameters evkp;
  evkp.BaseTwoDecomposition = 10;
  Evaluator ev = NewEvaluator(w.params, KeySet(w, {g}, evkp));
  Element<ringqp::Poly> qp = NewElementExtended(w.params, 1, 1, 0);
  const Element<ringqp::Poly> before = qp.CopyNew();
  std::vector<ringqp::Poly> d;
  for (int i = 0; i < 2; ++i) d.push_back(w.params.RingQP().NewPoly());
  if constexpr (!kLinux386) {
    Error err = ev.GadgetProductHoistedLazy(1, d, *ev.CheckAndGetGaloisKey(g).Value(), qp);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "method is unsupported for BaseTwoDecomposition != 0");
    EXPECT_TRUE(qp.Equal(before));
  } else {
    EXPECT_THROW((void)ev.GadgetProductHoistedLazy(1, d, *ev.CheckAndGetGaloisKey(g).Value(), qp), utils::Fault);
  }
}

// ---- key lookups, copies, output sizing ----

// The first row of every scratch buffer of s (null for a buffer not made yet).
std::vector<const uint64_t*> ScratchRows(const EvaluatorScratch& s) {
  auto row = [](const ring::Poly& p) -> const uint64_t* { return p.Coeffs.empty() ? nullptr : p.Row(0).data(); };
  auto ct = [&](const Ciphertext& c, size_t i) { return c.Value.size() > i ? row(c.Value[i]) : nullptr; };
  return {row(s.Gadget.OtherDomain),  row(s.Gadget.Digit.Q),         s.Gadget.BitDigitNTT.data(),
          row(s.KeySwitch.Pair[0].Q), row(s.KeySwitch.Pair[1].P),    ct(s.KeySwitch.RingSwitch, 0),
          ct(s.Trace.Work, 1),        row(s.Trace.QP[3].Q),          s.Trace.Digits.empty() ? nullptr : row(s.Trace.Digits[0].Q)};
}

// Whether two evaluators hold any scratch row in common.
bool SharesScratch(const Evaluator& a, const Evaluator& b) {
  const auto ra = ScratchRows(a.Scratch()), rb = ScratchRows(b.Scratch());
  for (const uint64_t* x : ra)
    for (const uint64_t* y : rb)
      if (x != nullptr && x == y) return true;
  return false;
}

// Number of scratch buffers of ev made so far.
int ScratchMade(const Evaluator& ev) {
  int n = 0;
  for (const uint64_t* x : ScratchRows(ev.Scratch())) n += x != nullptr;
  return n;
}

TEST(Evaluator, KeyLookupsAndIndexTables) {
  World w(MakeParams(4, {55, 40}, {61}), 9);
  Evaluator bare = NewEvaluator(w.params);
  EXPECT_EQ(bare.CheckAndGetGaloisKey(5).Err().Message(), "evaluation key interface is nil");
  EXPECT_EQ(bare.CheckAndGetRelinearizationKey().Err().Message(), "evaluation key interface is nil");

  auto set = KeySet(w, {}, {}, false);
  Evaluator ev = NewEvaluator(w.params, set);
  Error relin = ev.CheckAndGetRelinearizationKey().Err();
  EXPECT_EQ(relin.Message(), "RelinearizationKey is nil: relineariztion key is missing");
  const uint64_t g = w.params.GaloisElement(2);
  EXPECT_EQ(ev.CheckAndGetGaloisKey(g).Err().Message(),
            fmt::format("GaloisKey[{}] is nil: key for galEl {} = 5^{{2}} key is missing", g, g));
  EXPECT_TRUE(ev.AutomorphismIndex(g).empty());

  // A key added after construction is found; its permutation is stored then.
  for (auto& gk : w.kg.GenGaloisKeysNew(std::vector<uint64_t>{g}, w.sk)) set->GaloisKeys->emplace(g, std::move(gk));
  Evaluator copy = ev.ShallowCopy();
  ASSERT_TRUE(ev.CheckAndGetGaloisKey(g).Ok());
  EXPECT_EQ(ev.AutomorphismIndex(g).size(), static_cast<size_t>(w.params.N()));
  EXPECT_TRUE(copy.AutomorphismIndex(g).empty());  // own table
  const uint64_t g2 = w.params.GaloisElement(1);
  for (auto& gk : w.kg.GenGaloisKeysNew(std::vector<uint64_t>{g2}, w.sk)) set->GaloisKeys->emplace(g2, std::move(gk));
  ASSERT_TRUE(copy.CheckAndGetGaloisKey(g2).Ok());
  EXPECT_TRUE(ev.AutomorphismIndex(g2).empty());
  EXPECT_FALSE(copy.AutomorphismIndex(g2).empty());
  EXPECT_FALSE(SharesScratch(copy, ev));

  // WithKey gives scratch of its own too and builds its table from the new set.
  Evaluator wk = bare.WithKey(set);
  EXPECT_FALSE(SharesScratch(wk, bare));
  EXPECT_FALSE(wk.AutomorphismIndex(g).empty());
  EXPECT_THROW((void)bare.WithKey(nullptr), utils::Fault);

  // Scratch is made on first use; copies of an evaluator that made it start
  // without any and make their own.
  EXPECT_EQ(ScratchMade(ev), 0);
  Ciphertext ct = w.Encrypt(w.Message(1, 1), 1, 1), out = NewCiphertext(w.params, 1, 1);
  auto warm = [&](Evaluator& e) {
    ASSERT_FALSE(e.Automorphism(ct, g, out));
    ASSERT_FALSE(e.PartialTracesSum(ct, 1, 3, out));
  };
  warm(ev);
  // All but the ring-switching ciphertext.
  EXPECT_EQ(ScratchMade(ev), 8);
  std::vector<Evaluator> copies;
  copies.push_back(ev.ShallowCopy());
  copies.push_back(ev.WithKey(set));
  for (Evaluator& c : copies) {
    EXPECT_EQ(ScratchMade(c), 0);
    warm(c);
    EXPECT_EQ(ScratchMade(c), 8);
    EXPECT_FALSE(SharesScratch(c, ev));
  }
}

TEST(Evaluator, InitOutputOps) {
  Parameters p = MakeParams(4, {55, 40, 40, 40, 40, 40}, {61});
  Evaluator ev = NewEvaluator(p);
  Element<ring::Poly> pt = NewElement(p, 0), ct = NewElement(p, 1), out = NewElement(p, 0);
  auto r = ev.InitOutputBinaryOp(&pt, &ct, 2, &out);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value().first, 1);
  EXPECT_EQ(ev.InitOutputBinaryOp(&pt, &pt, 2, &out).Err().Message(), "op0 and op1 cannot be both plaintexts");
  EXPECT_EQ(ev.InitOutputBinaryOp(&ct, &ct, 1, &out).Err().Message(),
            "op0 and op1 total degree cannot exceed 1 but is 2");
  EXPECT_EQ(ev.InitOutputBinaryOp(nullptr, &ct, 1, &out).Err().Message(), "op0, op1 and opOut cannot be nil");
  Element<ring::Poly> a = NewElement(p, 1, std::vector<int>{3}), b = NewElement(p, 1, std::vector<int>{5}),
                      o = NewElement(p, 1, std::vector<int>{4});
  EXPECT_EQ(ev.InitOutputBinaryOp(&a, &b, 2, &o).Value().second, 3);
  b.MetaData->IsBatched = true;
  EXPECT_EQ(ev.InitOutputBinaryOp(&a, &b, 2, &o).Err().Message(), "op1.El().IsBatched != opOut.El().IsBatched");
  b.MetaData->IsNTT = false;
  EXPECT_EQ(ev.InitOutputBinaryOp(&a, &b, 2, &o).Err().Message(), "op0.El().IsNTT or op1.El().IsNTT != true");
  Element<ring::Poly> nometa = NewElement(p, 1);
  nometa.MetaData = nullptr;
  EXPECT_EQ(ev.InitOutputBinaryOp(&a, &nometa, 2, &o).Err().Message(), "op0, op1 and opOut MetaData cannot be nil");
  EXPECT_EQ(ev.InitOutputUnaryOp(&b, &o).Err().Message(), "op0.IsNTT() != true");
  EXPECT_EQ(ev.InitOutputUnaryOp(&a, nullptr).Err().Message(), "op0 and opOut cannot be nil");
  EXPECT_EQ(ev.InitOutputUnaryOp(&a, &nometa).Err().Message(), "op0 and opOut MetaData cannot be nil");
  auto u = ev.InitOutputUnaryOp(&a, &o);
  EXPECT_EQ(u.Value(), std::make_pair(1, 3));
}

// ---- refusals: messages in check order, nothing written ----

// A refused output initialisation writes nothing: the output's metadata
// (every field differs from what a success would set) and words stay.
TEST(Evaluator, RefusedInitOutputLeavesTheOutputUntouched) {
  Parameters p = MakeParams(4, {55, 40, 40, 40}, {61});
  Evaluator ev = NewEvaluator(p);
  std::mt19937_64 rng(5);
  Element<ring::Poly> out = NewElement(p, 2, std::vector<int>{1});
  for (auto& poly : out.Value)
    for (auto& row : poly->Coeffs)
      for (auto& w : row) w = rng() % 1000;
  out.MetaData->IsNTT = false;
  out.MetaData->IsMontgomery = true;
  out.MetaData->IsBatched = true;
  out.MetaData->LogDimensions = {1, 2};
  out.MetaData->scale = p.NewScale(12345.0);
  const Element<ring::Poly> before = out.CopyNew();

  const Element<ring::Poly> pt = NewElement(p, 0), ct = NewElement(p, 1, std::vector<int>{3});
  Element<ring::Poly> batched = NewElement(p, 1), coeffs = NewElement(p, 1);
  batched.MetaData->IsBatched = true;
  coeffs.MetaData->IsNTT = false;
  ASSERT_TRUE(ct.MetaData->IsNTT);
  ASSERT_FALSE(ct.MetaData->IsBatched);
  const struct {
    const char* name;
    const Element<ring::Poly>* op0;
    const Element<ring::Poly>* op1;  // null: the unary form
    int maxDegree;
  } cases[] = {
      {"both plaintexts", &pt, &pt, 2},
      {"total degree above the bound", &ct, &ct, 1},
      {"batched flags differ", &ct, &batched, 2},
      {"domains differ", &ct, &coeffs, 2},
      {"unary, op0 not in the NTT domain", &coeffs, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused = c.op1 ? !ev.InitOutputBinaryOp(c.op0, c.op1, c.maxDegree, &out).Ok()
                               : !ev.InitOutputUnaryOp(c.op0, &out).Ok();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(out.Equal(before));
  }
}

TEST(Evaluator, RefusalsLeaveOutputUnchanged) {
  World w(MakeParams(4, {55, 40, 40}, {61}), 13);
  const uint64_t g = w.params.GaloisElement(1);
  Evaluator ev = NewEvaluator(w.params, KeySet(w, {g}, {}, false));
  Ciphertext ct = w.Encrypt(w.Message(2, 1), 1, 2);
  Ciphertext out = w.Encrypt(w.Message(2, 1), 1, 2);
  const Ciphertext before = out.CopyNew();

  EXPECT_EQ(ev.Relinearize(ct, out).Message(), "cannot relinearize: ctIn.Degree() should be 2 but is 1");
  Ciphertext ct2 = w.Encrypt(w.Message(2, 1), 2, 2);
  EXPECT_EQ(ev.Relinearize(ct2, out).Message(),
            "cannot relinearize: RelinearizationKey is nil: relineariztion key is missing");
  Ciphertext ct3 = NewCiphertext(w.params, 2, 2);
  EXPECT_EQ(ev.Automorphism(ct3, g, out).Message(),
            "cannot apply Automorphism: input and output Ciphertext must be of degree 1");
  const uint64_t missing = w.params.GaloisElement(2);
  EXPECT_EQ(ev.Automorphism(ct, missing, out).Message(),
            fmt::format("cannot apply Automorphism: GaloisKey[{}] is nil: key for galEl {} = 5^{{2}} key is missing",
                        missing, missing));
  EXPECT_EQ(ev.AutomorphismHoisted(2, ct3, {}, g, out).Message(),
            "cannot apply AutomorphismHoisted: input and output Ciphertext must be of degree 1");
  EXPECT_EQ(ev.ApplyEvaluationKey(ct3, EvaluationKey(), out).Message(),
            "cannot ApplyEvaluationKey: input and output Ciphertext must be of degree 1");
  // Shape faults of received ciphertexts are errors: a short row, too few rows.
  Ciphertext bad = ct.CopyNew();
  bad.Value[1]->Coeffs[1].resize(3);
  EXPECT_TRUE(ev.Automorphism(bad, g, out));
  Ciphertext shortOut = ct.CopyNew();
  shortOut.Value[1]->Coeffs.resize(1);
  Error e = ev.Automorphism(ct, g, shortOut);
  EXPECT_TRUE(e);
  Ciphertext wideDeg = NewCiphertext(w.params, 1, 2);
  for (auto& row : wideDeg.Value[0]->Coeffs) row.resize(64);
  EXPECT_TRUE(ev.Automorphism(wideDeg, g, out));
  EXPECT_TRUE(out.Equal(before));
  // Element 1 needs no key, and copies metadata.
  Evaluator bare = NewEvaluator(w.params);
  ct.MetaData->scale = w.params.NewScale(1024.0);
  ASSERT_FALSE(bare.Automorphism(ct, 1, out));
  EXPECT_TRUE(out.Equal(ct));
}

TEST(Evaluator, AutomorphismLevels) {
  World w(MakeParams(4, {55, 40, 40}, {61}), 17);
  const uint64_t g = w.params.GaloisElement(1);
  Evaluator ev = NewEvaluator(w.params, KeySet(w, {g}));
  const ring::Poly m = w.Message(2, int64_t{1} << 50);
  Ciphertext ct = w.Encrypt(m, 1, 2);
  Ciphertext low = NewCiphertext(w.params, 1, 1);
  ASSERT_FALSE(ev.Automorphism(ct, g, low));
  EXPECT_EQ(low.Level(), 1);
  Ciphertext ctLow = w.Encrypt(w.Message(1, 1), 1, 1);
  Ciphertext high = NewCiphertext(w.params, 1, 2);
  ASSERT_FALSE(ev.Automorphism(ctLow, g, high));
  EXPECT_EQ(high.Level(), 1);
  // Relinearize into a lower-level degree-2 output.
  Ciphertext ct2 = w.Encrypt(m, 2, 2);
  Ciphertext out2 = NewCiphertext(w.params, 2, 1);
  ASSERT_FALSE(ev.Relinearize(ct2, out2));
  EXPECT_EQ(out2.Degree(), 1);
  EXPECT_EQ(out2.Level(), 1);
  EXPECT_LE(w.LogDiff(w.Phase(out2), m), 12);
}

TEST(Evaluator, ApplyEvaluationKeyBetweenSecrets) {
  // A Galois key of g switches from s to φ_{g^-1}(s): use it as the key
  // between two secrets.
  World w(MakeParams(5, {55, 40, 40}, {61, 61}), 19);
  const uint64_t g = w.params.GaloisElement(3);
  auto set = KeySet(w, {g}, {}, false);
  const EvaluationKey& evk = set->GaloisKeys->at(g);
  Evaluator ev = NewEvaluator(w.params);
  const ring::Ring& r = *w.params.RingQ();
  const ring::Poly m = w.Message(2, int64_t{1} << 50);
  Ciphertext ct = w.Encrypt(m, 1, 2);
  ct.MetaData->scale = w.params.NewScale(4096.0);
  Ciphertext out = NewCiphertext(w.params, 1, 2);
  ASSERT_FALSE(ev.ApplyEvaluationKey(ct, evk, out));
  EXPECT_TRUE(out.MetaData->Equal(*ct.MetaData));
  World w2(w.params, 19);
  r.AutomorphismNTT(w.sk.Value.Q, w.params.ModInvGaloisElement(g), w2.sk.Value.Q);
  EXPECT_LE(w2.LogDiff(w2.Phase(out), m), 12);
  EXPECT_GT(w.LogDiff(w.Phase(out), m), 60);  // no longer under s
  // In place gives the same words.
  ASSERT_FALSE(ev.ApplyEvaluationKey(ct, evk, ct));
  EXPECT_TRUE(ct.Equal(out));

  // Ring degrees: the larger one must be the evaluator's.
  Parameters half = MakeParams(4, {55, 40, 40}, {61, 61});
  Evaluator evHalf = NewEvaluator(half);
  Ciphertext ctHalf = NewCiphertext(half, 1, 2);
  EXPECT_EQ(evHalf.ApplyEvaluationKey(ctHalf, evk, out).Message(),
            "cannot ApplyEvaluationKey: opOut ring degree does not match evaluator params ring degree");
  EXPECT_EQ(evHalf.ApplyEvaluationKey(out, evk, ctHalf).Message(),
            "cannot ApplyEvaluationKey: ctIn ring degree does not match evaluator params ring degree");
}

TEST(GaloisElementsForPack, Lists) {
  Parameters p = MakeParams(4, {55}, {});
  EXPECT_TRUE(GaloisElementsForPack(p, 0).empty());
  std::vector<uint64_t> all = GaloisElementsForPack(p, 4);
  ASSERT_EQ(all.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], p.GaloisElement(int64_t{1} << i));
  EXPECT_EQ(all[3], 1u);
  EXPECT_EQ(all[4], p.RingQ()->NthRoot() - 1);
  EXPECT_THROW((void)GaloisElementsForPack(p, 5), utils::Fault);
  EXPECT_THROW((void)GaloisElementsForPack(p, -1), utils::Fault);
}

}  // namespace
}  // namespace pelorin::core::rlwe
