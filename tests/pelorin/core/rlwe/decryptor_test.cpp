#include <gtest/gtest.h>

#include <gmpxx.h>

#include <vector>

#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/utils/bignum/int.hpp"

// Ciphertexts here are made by hand: c0 = m - c1·s - c2·s^2 - ... computed in
// the coefficient domain by schoolbook negacyclic products over big
// integers, independently of the decryptor's NTT-domain Horner evaluation.

namespace pelorin::core::rlwe {
namespace {

using utils::bignum::LowU64;
using utils::bignum::NewIntU64;

constexpr int kN = 16;

Parameters MakeDecParams() {
  ParametersLiteral lit;
  lit.LogN = 4;
  lit.LogQ = std::vector<int64_t>{40, 40, 40};
  lit.LogP = std::vector<int64_t>{41};
  Result<Parameters> r = NewParametersFromLiteral(lit);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return std::move(r).Value();
}

// Deterministic pseudo-random words.
struct Lcg {
  uint64_t x;
  uint64_t Next() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x ^ (x >> 29);
  }
};

// Small secret in the coefficient domain, as signed integers in {-1, 0, 1}.
std::vector<int64_t> SmallSecret() {
  std::vector<int64_t> s(kN);
  for (int k = 0; k < kN; ++k) s[size_t(k)] = (k * 7 % 3) - 1;
  return s;
}

// The key as the generator makes it: s mod each modulus, NTT, Montgomery form.
SecretKey MakeKey(const Parameters& params, const std::vector<int64_t>& s) {
  SecretKey sk = NewSecretKey(params);
  auto fill = [&](ring::Poly& p, const std::vector<uint64_t>& moduli) {
    for (int r = 0; r <= p.Level(); ++r)
      for (int k = 0; k < kN; ++k) {
        const int64_t v = s[size_t(k)];
        p.Row(r)[size_t(k)] = v >= 0 ? uint64_t(v) : moduli[size_t(r)] - uint64_t(-v);
      }
  };
  fill(sk.Value.Q, params.Q());
  fill(sk.Value.P, params.P());
  RingQPOf(params).NTT(sk.Value, sk.Value);
  RingQPOf(params).MForm(sk.Value, sk.Value);
  return sk;
}

// a·b mod (X^N + 1, q) by the definition.
std::vector<uint64_t> NegacyclicMul(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, uint64_t q) {
  std::vector<mpz_class> acc(kN, 0);
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      mpz_class t = NewIntU64(a[size_t(i)]) * NewIntU64(b[size_t(j)]);
      if (i + j < kN) acc[size_t(i + j)] += t;
      else acc[size_t(i + j - kN)] -= t;
    }
  std::vector<uint64_t> out(kN);
  const mpz_class Q = NewIntU64(q);
  for (int k = 0; k < kN; ++k) {
    mpz_class r = acc[size_t(k)] % Q;
    if (r < 0) r += Q;
    out[size_t(k)] = LowU64(r);
  }
  return out;
}

// A ciphertext of the given degree at the given level (rows 0..level), in the
// coefficient domain, whose decryption under s is m. Rows above level hold
// unrelated values (they must be ignored).
struct Made {
  Ciphertext ct;
  ring::Poly m;  // coefficient domain, reduced
};

Made MakeCiphertext(const Parameters& params, const std::vector<int64_t>& s, int degree, int level, uint64_t seed) {
  const std::vector<uint64_t> Q = params.Q();
  Lcg g{seed};
  Made out{NewCiphertext(params, degree, level), ring::Poly(kN, level)};
  for (int r = 0; r <= level; ++r) {
    const uint64_t q = Q[size_t(r)];
    std::vector<uint64_t> sr(kN);
    for (int k = 0; k < kN; ++k) sr[size_t(k)] = s[size_t(k)] >= 0 ? uint64_t(s[size_t(k)]) : q - 1;
    std::vector<uint64_t> c0(kN);
    for (int k = 0; k < kN; ++k) out.m.Row(r)[size_t(k)] = c0[size_t(k)] = g.Next() % q;
    std::vector<uint64_t> spow = sr;  // s^i
    for (int i = 1; i <= degree; ++i) {
      ring::Poly& ci = *out.ct.Value[size_t(i)];
      std::vector<uint64_t> c(kN);
      for (int k = 0; k < kN; ++k) ci.Row(r)[size_t(k)] = c[size_t(k)] = g.Next() % q;
      const std::vector<uint64_t> t = NegacyclicMul(c, spow, q);
      for (int k = 0; k < kN; ++k) c0[size_t(k)] = (c0[size_t(k)] + q - t[size_t(k)]) % q;
      spow = NegacyclicMul(spow, sr, q);
    }
    for (int k = 0; k < kN; ++k) out.ct.Value[0]->Row(r)[size_t(k)] = c0[size_t(k)];
  }
  out.ct.MetaData->IsNTT = false;
  out.ct.MetaData->scale = NewScale(int64_t{1} << 20);
  out.ct.MetaData->LogDimensions = {0, 3};
  out.ct.MetaData->IsBatched = true;
  return out;
}

// Takes every polynomial of ct to the NTT domain at level.
void ToNTT(const Parameters& params, Ciphertext& ct, int level) {
  const ring::Ring r = params.RingQ()->AtLevel(level);
  for (auto& p : ct.Value) r.NTT(*p, *p);
  ct.MetaData->IsNTT = true;
}

// Rows 0..level of a equal those of b.
bool EqualRows(const ring::Poly& a, const ring::Poly& b, int level) {
  for (int r = 0; r <= level; ++r)
    if (!std::equal(a.Row(r).begin(), a.Row(r).end(), b.Row(r).begin(), b.Row(r).end())) return false;
  return true;
}

class DecryptorTest : public ::testing::Test {
 protected:
  Parameters params = MakeDecParams();
  std::vector<int64_t> s = SmallSecret();
  SecretKey sk = MakeKey(params, s);
};

TEST_F(DecryptorTest, DecryptsEveryDegreeInBothDomains) {
  for (int degree : {0, 1, 2, 7, 9}) {
    for (bool ntt : {false, true}) {
      SCOPED_TRACE(testing::Message() << "degree " << degree << (ntt ? " NTT" : " coefficients"));
      const int level = params.MaxLevel();
      Made made = MakeCiphertext(params, s, degree, level, 1000 + uint64_t(degree));
      ring::Poly want = made.m.CopyNew();
      if (ntt) {
        ToNTT(params, made.ct, level);
        params.RingQ()->NTT(want, want);
      }
      Result<Decryptor> dec = NewDecryptor(params, sk);
      ASSERT_TRUE(dec.Ok()) << dec.Err().Message();
      Result<Plaintext> pt = dec.Value().DecryptNew(made.ct);
      ASSERT_TRUE(pt.Ok()) << pt.Err().Message();
      const ring::Poly& got = *pt.Value().Value;
      EXPECT_EQ(got.Level(), level);
      EXPECT_TRUE(got.Equal(want));  // reduced residues, in the ciphertext's domain
      EXPECT_TRUE(pt.Value().MetaData->Equal(*made.ct.MetaData));
    }
  }
}

TEST_F(DecryptorTest, LevelsOfThePlaintextDecideTheDecryptionLevel) {
  Made made = MakeCiphertext(params, s, 1, 2, 7);
  Decryptor dec = NewDecryptor(params, sk).Value();

  // A plaintext above the ciphertext's level is shrunk to it; extra
  // polynomials are dropped.
  Made low = MakeCiphertext(params, s, 1, 1, 8);
  Plaintext high = NewPlaintext(params, 2);
  high.Resize(2, 2);
  ASSERT_FALSE(dec.Decrypt(low.ct, high));
  EXPECT_EQ(high.Degree(), 0);
  EXPECT_EQ(high.Level(), 1);
  EXPECT_TRUE(high.Value.Same(high.Polys()[0]));
  EXPECT_TRUE(high.Value->Equal(low.m));

  // A plaintext below the ciphertext's level decrypts at its own level; the
  // ciphertext's higher rows are ignored.
  for (auto& p : made.ct.Value)
    for (uint64_t& x : p->Row(2)) x = 0xFFFFFFFFFFFFFFFFULL;  // not even residues
  Plaintext pt0 = NewPlaintext(params, 0);
  ASSERT_FALSE(dec.Decrypt(made.ct, pt0));
  EXPECT_EQ(pt0.Level(), 0);
  EXPECT_TRUE(EqualRows(*pt0.Value, made.m, 0));
}

TEST_F(DecryptorTest, MetadataIsCopiedWhateverThePlaintextHeld) {
  Made made = MakeCiphertext(params, s, 1, 2, 9);
  ToNTT(params, made.ct, 2);
  made.ct.MetaData->IsMontgomery = true;
  Plaintext pt = NewPlaintext(params, 2);
  pt.MetaData->scale = NewScale(3.0);
  pt.MetaData->IsBatched = false;
  pt.MetaData->LogDimensions = {5, 5};
  Decryptor dec = NewDecryptor(params, sk).Value();
  ASSERT_FALSE(dec.Decrypt(made.ct, pt));
  EXPECT_TRUE(pt.MetaData->Equal(*made.ct.MetaData));
  EXPECT_NE(pt.MetaData.get(), made.ct.MetaData.get());
}

TEST_F(DecryptorTest, MalformedCiphertextsAreErrorsAndLeaveThePlaintext) {
  Decryptor dec = NewDecryptor(params, sk).Value();
  struct Case {
    const char* name;
    void (*mutate)(Ciphertext&);
    const char* message;  // exact, or nullptr for any
  };
  const Case cases[] = {
      {"no metadata", [](Ciphertext& c) { c.MetaData.reset(); }, nullptr},
      {"no polynomial", [](Ciphertext& c) { c.Value.clear(); }, nullptr},
      {"polynomial 0 without rows", [](Ciphertext& c) { c.Value[0]->Coeffs.clear(); }, "level cannot be negative"},
      {"polynomial 1 with too few rows", [](Ciphertext& c) { c.Value[1]->Resize(0); }, nullptr},
      {"short row", [](Ciphertext& c) { c.Value[1]->Coeffs[1].resize(8); }, nullptr},
      {"long row", [](Ciphertext& c) { c.Value[0]->Coeffs[0].resize(32); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Made made = MakeCiphertext(params, s, 1, 2, 11);
    c.mutate(made.ct);
    Plaintext pt = NewPlaintext(params, 2);
    for (uint64_t& x : pt.Value->Row(0)) x = 5;
    Plaintext before = pt.CopyNew();
    Error e = dec.Decrypt(made.ct, pt);
    ASSERT_TRUE(e);
    if (c.message) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_TRUE(pt.Equal(before));
    EXPECT_FALSE(dec.DecryptNew(made.ct).Ok());
  }

  // Above the maximum level: DecryptNew refuses before making a plaintext.
  Made made = MakeCiphertext(params, s, 1, 2, 12);
  for (auto& p : made.ct.Value) p->Resize(3);
  Result<Plaintext> r = dec.DecryptNew(made.ct);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "level cannot be larger than max level");
  Plaintext big = NewPlaintext(params, 2);
  big.Value->Resize(3);
  EXPECT_EQ(dec.Decrypt(made.ct, big).Message(), "level cannot be larger than max level");
}

TEST_F(DecryptorTest, KeysAreCheckedAgainstTheParameters) {
  // Ring degree: the exact message.
  SecretKey wrongN = sk.CopyNew();
  for (auto& row : wrongN.Value.Q.Coeffs) row.resize(32);
  Result<Decryptor> r = NewDecryptor(params, wrongN);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "cannot NewDecryptor: secret_key ring degree does not match parameters ring degree");
  SecretKey empty;
  EXPECT_FALSE(NewDecryptor(params, empty).Ok());

  // Row counts: more rows than moduli, a ragged P part.
  SecretKey tooMany = sk.CopyNew();
  tooMany.Value.Q.Resize(3);
  EXPECT_FALSE(NewDecryptor(params, tooMany).Ok());
  SecretKey ragged = sk.CopyNew();
  ragged.Value.P.Coeffs[0].resize(4);
  EXPECT_FALSE(NewDecryptor(params, ragged).Ok());

  Decryptor dec = NewDecryptor(params, sk).Value();
  EXPECT_FALSE(dec.WithKey(wrongN).Ok());
  EXPECT_FALSE(dec.WithKey(tooMany).Ok());

  // A key with fewer Q rows serves the levels it covers and refuses the others.
  SecretKey low = sk.CopyNew();
  low.Value.Q.Resize(0);
  Result<Decryptor> lowDec = dec.WithKey(low);
  ASSERT_TRUE(lowDec.Ok()) << lowDec.Err().Message();
  Made made = MakeCiphertext(params, s, 2, 2, 13);
  EXPECT_FALSE(lowDec.Value().DecryptNew(made.ct).Ok());
  Plaintext pt0 = NewPlaintext(params, 0);
  ASSERT_FALSE(lowDec.Value().Decrypt(made.ct, pt0));
  EXPECT_TRUE(EqualRows(*pt0.Value, made.m, 0));
}

TEST_F(DecryptorTest, ShallowCopyAndWithKey) {
  Made made = MakeCiphertext(params, s, 2, 2, 14);
  Decryptor dec = NewDecryptor(params, sk).Value();
  Decryptor copy = dec.ShallowCopy();
  EXPECT_TRUE(copy.DecryptNew(made.ct).Value().Value->Equal(made.m));
  EXPECT_TRUE(copy.GetRLWEParameters().Equal(params));

  // Bound to another secret, the same ciphertext no longer decrypts to m.
  std::vector<int64_t> s2 = s;
  s2[0] = -s2[0] + (s2[0] == 0 ? 1 : 0);
  SecretKey other = MakeKey(params, s2);
  Decryptor d2 = dec.WithKey(other).Value();
  EXPECT_FALSE(d2.DecryptNew(made.ct).Value().Value->Equal(made.m));
  EXPECT_TRUE(dec.DecryptNew(made.ct).Value().Value->Equal(made.m));
}

TEST_F(DecryptorTest, PlaintextSharingACiphertextPolynomial) {
  Decryptor dec = NewDecryptor(params, sk).Value();
  Made made = MakeCiphertext(params, s, 1, 2, 15);
  Plaintext view = made.ct.Plaintext();
  EXPECT_TRUE(dec.Decrypt(made.ct, view));

  // Degree 0: decrypting onto itself reduces in place.
  Made zero = MakeCiphertext(params, s, 0, 2, 16);
  Plaintext self = zero.ct.Plaintext();
  ASSERT_FALSE(dec.Decrypt(zero.ct, self));
  EXPECT_TRUE(self.Value->Equal(zero.m));
}

}  // namespace
}  // namespace pelorin::core::rlwe
