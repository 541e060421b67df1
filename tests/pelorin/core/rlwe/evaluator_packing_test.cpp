// Expansion and packing of ciphertexts against their definitions.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <memory>
#include <random>
#include <vector>

#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "phase_test_util.hpp"

namespace pelorin::core::rlwe {

// Reaches the flavour-independent bodies, so that both builds test them.
struct PackingAccess {
  // In the 32-bit flavour the public Expand is called; otherwise the test calls expandImpl
  // directly.
  static Result<CiphertextMap> Expand(Evaluator& ev, const Ciphertext& ct, int logN, int logGap) {
    if constexpr (kLinux386) return ev.Expand(ct, logN, logGap);
    return ev.expandImpl(ct, logN, logGap);
  }
  // Same split as Expand: the public Pack in the 32-bit flavour, packImpl otherwise.
  static Result<std::shared_ptr<Ciphertext>> Pack(Evaluator& ev, CiphertextMap& cts, int logGap, bool zero) {
    if constexpr (kLinux386) return ev.Pack(cts, logGap, zero);
    return ev.packImpl(cts, logGap, zero);
  }
};

namespace {

// Test fixture built from fixed seeds, so every run sees the same secret, masks and messages. The
// ring has N = 16 (LogN 4), Q moduli of 55 and 45 bits, one 61-bit P modulus, and NTT form on.
struct PackWorld {
  Parameters params;
  KeyGenerator kg;
  SecretKey sk;
  std::mt19937_64 rng{5};
  std::vector<int64_t> coeffs;

  static Parameters Make() {
    ParametersLiteral lit;
    lit.LogN = 4;
    lit.LogQ = std::vector<int64_t>{55, 45};
    lit.LogP = std::vector<int64_t>{61};
    lit.NTTFlag = true;
    return NewParametersFromLiteral(lit).Value();
  }
  // The generator sits behind a shared_ptr, so copies of the returned function draw from one
  // stream. Each byte is the low 8 bits of a 64-bit draw.
  static std::function<Error(std::span<uint8_t>)> Entropy() {
    auto rng = std::make_shared<std::mt19937_64>(77);
    return [rng](std::span<uint8_t> p) {
      for (uint8_t& b : p) b = static_cast<uint8_t>((*rng)());
      return Error();
    };
  }
  // The member initialisers run in declaration order. kg needs params and sk needs kg, so the
  // fields must stay declared in that order.
  PackWorld() : params(Make()), kg(std::move(detail::NewKeyGeneratorFromEntropy(params, Entropy())).Value()), sk(kg.GenSecretKeyNew().Value()) {}

  // Polynomial with the given integer coefficients times 2^40.
  ring::Poly Poly(const std::vector<int64_t>& c) const {
    const ring::Ring& r = *params.RingQ();
    // The coefficients go through mpz_class so SetCoefficientsBigint gets big integers. For
    // example, -3 becomes -3·2^40.
    std::vector<mpz_class> big(c.size());
    for (size_t i = 0; i < c.size(); ++i) {
      big[i] = static_cast<long>(c[i]);
      big[i] <<= 40;
    }
    ring::Poly m = r.NewPoly();
    r.SetCoefficientsBigint(big, m);
    return m;
  }
  // Encrypts with no noise: c1 is uniform per modulus row and c0 = NTT(m) - c1·s. The phase c0 +
  // c1·s is therefore exactly m.
  Ciphertext Encrypt(const ring::Poly& m, bool ntt) {
    const ring::Ring& r = *params.RingQ();
    Ciphertext ct = NewCiphertext(params, 1, params.MaxLevel());
    for (int j = 0; j <= r.Level(); ++j)
      for (auto& v : ct.Value[1]->Row(j)) v = rng() % r.SubRings()[static_cast<size_t>(j)]->Modulus;
    ring::Poly t = r.NewPoly();
    r.NTT(m, ct.Value[0]);
    r.MulCoeffsMontgomery(ct.Value[1], sk.Value.Q, t);
    r.Sub(ct.Value[0], t, ct.Value[0]);
    // For coefficient-domain inputs, both polynomials leave the NTT domain and the metadata is
    // updated to match.
    if (!ntt) {
      r.INTT(ct.Value[0], ct.Value[0]);
      r.INTT(ct.Value[1], ct.Value[1]);
      ct.MetaData->IsNTT = false;
    }
    return ct;
  }
  // Rounded coefficients of the phase divided by 2^40.
  std::vector<int64_t> Decrypt(const Ciphertext& ct) const {
    std::vector<int64_t> out;
    // Rounds to the nearest multiple of 2^40 by adding 2^39 and floor-dividing. A phase of -3·2^40
    // + 2^38 gives floor(-2.25) = -3. Any error of magnitude below 2^39 vanishes.
    for (const mpz_class& v : phasetest::Centred(params, phasetest::Phase(params, ct, sk.Value.Q), ct.Level())) {
      mpz_class x = v + (mpz_class(1) << 39);
      mpz_fdiv_q_2exp(x.get_mpz_t(), x.get_mpz_t(), 40);
      out.push_back(static_cast<int64_t>(x.get_si()));
    }
    return out;
  }
  // Builds the union of the elements that Expand and Pack need, with duplicates removed. Element 1
  // is dropped because the identity automorphism needs no key.
  std::shared_ptr<MemEvaluationKeySet> Keys() {
    std::vector<uint64_t> gals = GaloisElementsForExpand(params, params.LogN());
    for (uint64_t g : GaloisElementsForPack(params, params.LogN())) gals.push_back(g);
    std::sort(gals.begin(), gals.end());
    gals.erase(std::unique(gals.begin(), gals.end()), gals.end());
    gals.erase(std::remove(gals.begin(), gals.end(), uint64_t{1}), gals.end());
    auto set = std::make_shared<MemEvaluationKeySet>();
    set->GaloisKeys = std::make_shared<GaloisKeyMap>();
    for (auto& gk : kg.GenGaloisKeysNew(gals, sk)) set->GaloisKeys->emplace(gk.GaloisElement, std::move(gk));
    return set;
  }
  // Coefficients lie in [-9, 9], so after scaling by 2^40 they stay far below Q.
  std::vector<int64_t> Message() {
    std::vector<int64_t> c(static_cast<size_t>(params.N()));
    for (auto& v : c) v = static_cast<int64_t>(rng() % 19) - 9;
    return c;
  }
};

// Expanding with logN = LogN and no gap yields N ciphertexts. Entry k decrypts to the constant
// m[k]. Packing them back at gap LogN must rebuild m in both domains, and Expand must leave ct
// unchanged.
TEST(Packing, ExpandThenPackRecoversTheMessage) {
  PackWorld w;
  Evaluator ev = NewEvaluator(w.params, w.Keys());
  const int N = w.params.N();
  for (bool ntt : {true, false}) {
    const std::vector<int64_t> m = w.Message();
    const Ciphertext ct = w.Encrypt(w.Poly(m), ntt);
    const Ciphertext before = ct.CopyNew();
    Result<CiphertextMap> ex = PackingAccess::Expand(ev, ct, w.params.LogN(), 0);
    ASSERT_TRUE(ex.Ok()) << ex.Err().Message();
    EXPECT_TRUE(ct.Equal(before));
    ASSERT_EQ(ex.Value().size(), static_cast<size_t>(N));
    for (const auto& [k, c] : ex.Value()) {
      EXPECT_EQ(c->MetaData->IsNTT, ntt);
      std::vector<int64_t> want(static_cast<size_t>(N), 0);
      want[0] = m[static_cast<size_t>(k)];
      EXPECT_EQ(w.Decrypt(*c), want) << k;
    }
    CiphertextMap cts = ex.Value();
    Result<std::shared_ptr<Ciphertext>> packed = PackingAccess::Pack(ev, cts, w.params.LogN(), true);
    ASSERT_TRUE(packed.Ok()) << packed.Err().Message();
    EXPECT_EQ(w.Decrypt(*packed.Value()), m);
  }
}

// With logN 2 and logGap 1 there are two outputs, keyed 0 and 2. Entry k holds m[e] at position e
// - k for every e ≡ k mod 4. For example, entry 2 has m[2] at 0 and m[6] at 4, with zeros
// elsewhere. logN 0 returns the input as a single entry.
TEST(Packing, ExpandWithGap) {
  PackWorld w;
  Evaluator ev = NewEvaluator(w.params, w.Keys());
  const std::vector<int64_t> m = w.Message();
  const Ciphertext ct = w.Encrypt(w.Poly(m), true);
  Result<CiphertextMap> ex = PackingAccess::Expand(ev, ct, 2, 1);
  ASSERT_TRUE(ex.Ok());
  ASSERT_EQ(ex.Value().size(), 2u);
  for (int k : {0, 2}) {
    std::vector<int64_t> want(m.size(), 0);
    for (size_t e = static_cast<size_t>(k); e < m.size(); e += 4) want[e - static_cast<size_t>(k)] = m[e];
    EXPECT_EQ(w.Decrypt(*ex.Value().at(k)), want) << k;
  }
  Result<CiphertextMap> one = PackingAccess::Expand(ev, ct, 0, 0);
  ASSERT_EQ(one.Value().size(), 1u);
  EXPECT_EQ(w.Decrypt(*one.Value().at(0)), m);
  EXPECT_EQ(one.Value().at(0)->MetaData->LogDimensions.Cols, 0);
}

// Packing two ciphertexts at gap 1 with zeroing puts m0's even coefficients at even positions and
// m1's even coefficients one place later. For example, position 3 gets m1[2]. Odd input
// coefficients do not survive.
TEST(Packing, PackTwoInterleaves) {
  PackWorld w;
  Evaluator ev = NewEvaluator(w.params, w.Keys());
  const std::vector<int64_t> m0 = w.Message(), m1 = w.Message();
  CiphertextMap cts;
  cts[0] = std::make_shared<Ciphertext>(w.Encrypt(w.Poly(m0), true));
  cts[1] = std::make_shared<Ciphertext>(w.Encrypt(w.Poly(m1), true));
  Result<std::shared_ptr<Ciphertext>> p = PackingAccess::Pack(ev, cts, 1, true);
  ASSERT_TRUE(p.Ok()) << p.Err().Message();
  std::vector<int64_t> want(m0.size());
  for (size_t e = 0; e < m0.size(); e += 2) {
    want[e] = m0[e];
    want[e + 1] = m1[e];
  }
  EXPECT_EQ(w.Decrypt(*p.Value()), want);
}

// Uses an evaluator without keys. The refusals are checked in order: fewer than two inputs, no
// keys, a degree-2 input, then keys spaced too closely for the gap. A gap beyond 2 + LogN also
// errors. None of these calls may alter the inputs.
TEST(Packing, RefusalsLeaveInputsUnchanged) {
  PackWorld w;
  Evaluator bare = NewEvaluator(w.params);
  CiphertextMap cts;
  cts[0] = std::make_shared<Ciphertext>(w.Encrypt(w.Poly(w.Message()), false));
  EXPECT_EQ(PackingAccess::Pack(bare, cts, 1, true).Err().Message(), "cannot Pack: #cts must be at least 2");
  cts[1] = std::make_shared<Ciphertext>(w.Encrypt(w.Poly(w.Message()), false));
  const Ciphertext c0 = cts[0]->CopyNew(), c1 = cts[1]->CopyNew();
  Result<std::shared_ptr<Ciphertext>> missing = PackingAccess::Pack(bare, cts, 1, true);
  EXPECT_EQ(missing.Err().Message(), "cannot apply Automorphism: evaluation key interface is nil");
  cts[2] = std::make_shared<Ciphertext>(NewCiphertext(w.params, 2, 1));
  EXPECT_EQ(PackingAccess::Pack(bare, cts, 2, true).Err().Message(), "cannot Pack: cts[2].Degree() != 1");
  cts.erase(2);
  CiphertextMap spread{{0, cts[0]}, {3, cts[1]}};
  EXPECT_EQ(PackingAccess::Pack(bare, spread, 2, false).Err().Message(),
            "cannot Pack: gaps between ciphertexts is smaller than inputLogGap > N");
  EXPECT_TRUE(PackingAccess::Pack(bare, cts, 2 + w.params.LogN(), true).Err());
  EXPECT_TRUE(cts[0]->Equal(c0));
  EXPECT_TRUE(cts[1]->Equal(c1));
  Ciphertext ct3 = NewCiphertext(w.params, 2, 1);
  EXPECT_EQ(PackingAccess::Expand(bare, ct3, 2, 0).Err().Message(), "cannot Expand: ct.Degree() != 1");
}

// Entry i of the table multiplies X^(2^i) to exactly one in NTT form. The test checks this for
// X·inv[0] and X^4·inv[2]. A log of 0 gives an empty table.
TEST(Packing, GenXPow2InverseOfX) {
  PackWorld w;
  const ring::Ring& r = *w.params.RingQ();
  std::vector<ring::Poly> inv = GenXPow2(r, 3, true);
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_TRUE(GenXPow2(r, 0, true).empty());
  ring::Poly x = r.NewMonomialXi(1), one = r.NewMonomialXi(0);
  r.NTT(x, x);
  r.NTT(one, one);
  ring::Poly prod = r.NewPoly();
  r.MulCoeffsMontgomery(x, inv[0], prod);
  EXPECT_TRUE(prod.Equal(one));
  ring::Poly x4 = r.NewMonomialXi(4);
  r.NTT(x4, x4);
  r.MulCoeffsMontgomery(x4, inv[2], prod);
  EXPECT_TRUE(prod.Equal(one));
}

}  // namespace
}  // namespace pelorin::core::rlwe
