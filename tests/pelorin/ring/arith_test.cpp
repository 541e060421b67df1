// Coefficient-wise arithmetic of Ring and SubRing.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "arith_test_util.hpp"
#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/ring/detail/vec_kernels.hpp"
#include "pelorin/ring/detail/vec_kernels_fast.hpp"
#include "pelorin/ring/row_ops.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {
namespace {

using arithtest::kQ40;
using arithtest::kQ61a;
using arithtest::kQ61b;
using arithtest::MakeRing;
using arithtest::Mod;
using arithtest::RandomPoly;
using arithtest::Z;

// ---- worked examples over q = 97, N = 8 ----

class Q97 : public ::testing::Test {
 protected:
  // One modulus, 97, with N = 8, so s is the only row's sub-ring; Row(v) is eight copies of v.
  Ring r = MakeRing(8, {97});
  const SubRing& s = *r.SubRings()[0];
  std::vector<uint64_t> Row(uint64_t v) { return std::vector<uint64_t>(8, v); }
};

TEST_F(Q97, WorkedExamples) {
  std::vector<uint64_t> out = Row(10);
  s.MulCoeffsMontgomeryLazyThenAddLazy(Row(86), Row(5), out);  // 86 = MForm(3): 10 + 15
  EXPECT_EQ(out, Row(25));
  out = Row(10);
  s.MulCoeffsMontgomeryLazyThenSubLazy(Row(86), Row(5), out);  // 10 + 2q - 15
  EXPECT_EQ(out, Row(189));
  // A lazy product of zero comes out as q, 97, and not 0.
  s.MulCoeffsMontgomeryLazy(Row(0), Row(42), out);
  EXPECT_EQ(out, Row(97));
  // Neg computes q - a, so zero negates to 97.
  s.Neg(Row(0), out);
  EXPECT_EQ(out, Row(97));
  s.Sub(Row(5), Row(5), out);
  EXPECT_EQ(out, Row(0));
  // The lazy 5 + 97 - 5 stays 97, where Sub above gives 0.
  s.SubLazy(Row(5), Row(5), out);
  EXPECT_EQ(out, Row(97));
  // (2^64 - 1) mod 97 is 60.
  s.Reduce(Row(~uint64_t{0}), out);
  EXPECT_EQ(out, Row(60));
  s.MForm(Row(3), out);
  EXPECT_EQ(out, Row(86));
  // The Montgomery product of MForm(3) and 5 cancels the Montgomery factor, which leaves the plain
  // product 15.
  s.MulCoeffsMontgomery(Row(86), Row(5), out);
  EXPECT_EQ(out, Row(15));
}

TEST_F(Q97, DoubleScalarHalves) {
  Poly ones = r.NewPoly();
  for (auto& w : ones.Coeffs[0]) w = 1;
  Poly out = r.NewPoly();
  // The first scalar multiplies positions 0 to 3 and the second positions 4 to 7.
  r.MulDoubleRNSScalar(ones, {2}, {3}, out);
  EXPECT_EQ(out.Coeffs[0], (std::vector<uint64_t>{2, 2, 2, 2, 3, 3, 3, 3}));
  // 1 + 5 = 6, and 1 + 96 = 97, which reduces to 0.
  r.AddDoubleRNSScalar(ones, {5}, {96}, out);
  EXPECT_EQ(out.Coeffs[0], (std::vector<uint64_t>{6, 6, 6, 6, 0, 0, 0, 0}));
  // 1 - 5 = -4, which is 93 mod 97, and 1 - 1 = 0.
  r.SubDoubleRNSScalar(ones, {5}, {1}, out);
  EXPECT_EQ(out.Coeffs[0], (std::vector<uint64_t>{93, 93, 93, 93, 0, 0, 0, 0}));
  out.Coeffs[0].assign(8, 10);
  // These add to the earlier contents: 10 + 2 = 12 and 10 + 3 = 13.
  r.MulDoubleRNSScalarThenAdd(ones, {2}, {3}, out);
  EXPECT_EQ(out.Coeffs[0], (std::vector<uint64_t>{12, 12, 12, 12, 13, 13, 13, 13}));
}

TEST_F(Q97, MaskVec) {
  const std::vector<uint64_t> in = {0xffff, 0x1234, 0, ~uint64_t{0}, 1, 2, 3, 0x8000000000000000ULL};
  std::vector<uint64_t> out(8, 7);
  // out is (in >> shift) & mask. Shifts of 64 or more give all zeros, and out is prefilled with 7
  // so that writing zeros is observed.
  MaskVec(in, 64, ~uint64_t{0}, out);
  EXPECT_EQ(out, std::vector<uint64_t>(8, 0));
  out.assign(8, 7);
  MaskVec(in, 100, ~uint64_t{0}, out);
  EXPECT_EQ(out, std::vector<uint64_t>(8, 0));
  MaskVec(in, 0, 0xff, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{0xff, 0x34, 0, 0xff, 1, 2, 3, 0}));
  MaskVec(in, 4, 0xf, out);
  // Shift 4 with mask 0xf: 0x1234 gives 0x123 & 0xf = 3, and the words 1, 2 and 3 give 0.
  EXPECT_EQ(out, (std::vector<uint64_t>{0xf, 0x3, 0, 0xf, 0, 0, 0, 0}));
  MaskVec(in, 63, 1, out);
  // Only bit 63 survives: it is set in ~0 and in 0x8000000000000000.
  EXPECT_EQ(out, (std::vector<uint64_t>{0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_THROW(MaskVec(in, -1, 1, out), utils::Fault);
}

// ---- every element-wise operation against its formula, in place too ----

struct ElementCase {
  // name becomes the test name and must be unique; op runs the Ring method and want gives the
  // expected word.
  std::string name;
  // The ring operation on (p1, p2, p3).
  std::function<void(const Ring&, const Poly&, const Poly&, Poly&)> op;
  // The expected word from (a, b, c) and the sub-ring.
  std::function<uint64_t(uint64_t, uint64_t, uint64_t, const SubRing&)> want;
  uint64_t rangeA = 1, rangeB = 1;  // inputs below rangeX * q (0: any word)
};

// Lets gtest print a case by its name.
void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name; }

std::vector<ElementCase> ElementCases() {
  using S = const SubRing&;
  // These bind the sub-ring's Montgomery and Barrett constants for the formulas below.
  auto mred = [](uint64_t a, uint64_t b, S s) { return MRed(a, b, s.Modulus, s.MRedConstant); };
  auto mredl = [](uint64_t a, uint64_t b, S s) { return MRedLazy(a, b, s.Modulus, s.MRedConstant); };
  auto bred = [](uint64_t a, uint64_t b, S s) { return BRed(a, b, s.Modulus, s.BRedConstant); };
  std::vector<ElementCase> c;
// BIN turns a two-input Ring method into a case. Name is both stringified and called as r.Name,
// and expr may use a, b, cc (the earlier output word), q and s. The void casts keep formulas that
// ignore some of these from warning.
#define BIN(Name, expr, ra, rb)                                                                       \
  c.push_back({#Name, [](const Ring& r, const Poly& x, const Poly& y, Poly& z) { r.Name(x, y, z); }, \
               [=](uint64_t a, uint64_t b, uint64_t cc, S s) {                                       \
                 const uint64_t q = s.Modulus;                                                       \
                 (void)q, (void)a, (void)b, (void)cc;                                                \
                 return static_cast<uint64_t>(expr);                                                 \
               },                                                                                    \
               ra, rb})
// UN handles one-input methods: the second polynomial is ignored and rangeB stays 1.
#define UN(Name, expr, ra)                                                                          \
  c.push_back({#Name, [](const Ring& r, const Poly& x, const Poly&, Poly& z) { r.Name(x, z); },    \
               [=](uint64_t a, uint64_t, uint64_t, S s) {                                          \
                 const uint64_t q = s.Modulus;                                                     \
                 (void)q;                                                                          \
                 return static_cast<uint64_t>(expr);                                               \
               },                                                                                  \
               ra, 1})
  BIN(Add, (a + b) % q, 1, 1);
  BIN(AddLazy, a + b, 1, 1);
  BIN(Sub, (a + q - b) % q, 1, 1);
  BIN(SubLazy, a + q - b, 1, 1);
  UN(Neg, q - a, 1);
  UN(Reduce, a % q, 0);
  UN(ReduceLazy, BRedAddLazy(a, q, s.BRedConstant), 0);
  // The exact product, computed with big integers and then reduced, so both inputs may be any
  // word.
  BIN(MulCoeffsBarrett, Mod(Z(a) * Z(b), q), 0, 0);
  BIN(MulCoeffsBarrettLazy, BRedLazy(a, b, q, s.BRedConstant), 0, 0);
  BIN(MulCoeffsBarrettThenAdd, (cc + bred(a, b, s)) % q, 0, 0);
  BIN(MulCoeffsBarrettThenAddLazy, cc + bred(a, b, s), 0, 0);
  // Montgomery products take a as any word but b below q.
  BIN(MulCoeffsMontgomery, mred(a, b, s), 0, 1);
  BIN(MulCoeffsMontgomeryLazy, mredl(a, b, s), 0, 1);
  // The accumulating forms take a below 2q; cc is the output's earlier word, below q.
  BIN(MulCoeffsMontgomeryThenAdd, (cc + mred(a, b, s)) % q, 2, 1);
  BIN(MulCoeffsMontgomeryThenAddLazy, cc + mred(a, b, s), 2, 1);
  BIN(MulCoeffsMontgomeryLazyThenAddLazy, cc + mredl(a, b, s), 2, 1);
  BIN(MulCoeffsMontgomeryThenSub, (cc + q - mred(a, b, s)) % q, 2, 1);
  BIN(MulCoeffsMontgomeryThenSubLazy, cc + q - mred(a, b, s), 2, 1);
  // At q = 97 this is the worked 10 + 194 - 15 = 189.
  BIN(MulCoeffsMontgomeryLazyThenSubLazy, cc + 2 * q - mredl(a, b, s), 2, 1);
  BIN(MulCoeffsMontgomeryLazyThenNeg, 2 * q - mredl(a, b, s), 2, 1);
  // Montgomery form is a·2^64 mod q, computed exactly.
  UN(MForm, Mod(Z(a) << 64, q), 0);
  UN(MFormLazy, MFormLazy(a, q, s.BRedConstant), 0);
  UN(IMForm, IMForm(a, q, s.MRedConstant), 0);
#undef BIN
#undef UN
  return c;
}

class ElementWise : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ElementWise, MatchesFormulaAndWorksInPlace) {
  const ElementCase& tc = GetParam();
  const Ring r = MakeRing(32, {kQ61a, kQ40, 193});
  std::mt19937_64 rng(7);
  const Poly a = RandomPoly(r, rng, tc.rangeA);
  const Poly b = RandomPoly(r, rng, tc.rangeB);
  // c0 is the output's prior contents, which the ThenAdd and ThenSub operations read as cc.
  const Poly c0 = RandomPoly(r, rng, 1);

  Poly out = c0.CopyNew();
  tc.op(r, a, b, out);
  for (int i = 0; i <= r.Level(); ++i) {
    const SubRing& s = *r.SubRings()[static_cast<size_t>(i)];
    for (size_t j = 0; j < 32; ++j)
      ASSERT_EQ(out.Coeffs[i][j], tc.want(a.Coeffs[i][j], b.Coeffs[i][j], c0.Coeffs[i][j], s))
          << "row " << i << " position " << j;
  }
  // Output = first input, and output = second input.
  Poly inA = a.CopyNew();
  tc.op(r, inA, b, inA);
  Poly outA = c0.CopyNew();
  tc.op(r, a, b, outA);
  // Accumulating operations are not checked in place: there the output is also the third operand,
  // so aliasing it with a or b changes the result. Non-accumulating ones, LazyThenNeg included,
  // must match outA.
  if (tc.name.find("ThenAdd") == std::string::npos && tc.name.find("ThenSub") == std::string::npos) {
    EXPECT_TRUE(inA.Equal(outA));
    Poly inB = b.CopyNew();
    tc.op(r, a, inB, inB);
    EXPECT_TRUE(inB.Equal(outA));
  }
}

// Each case is named by its method name, which gtest needs to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Ops, ElementWise, ::testing::ValuesIn(ElementCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Arith, MontgomeryProductIsTheRingProduct) {
  // NTT, Montgomery product with the Montgomery form of one factor, inverse
  // NTT: the negacyclic product, checked against the schoolbook oracle.
  for (const Type t : {Type::Standard}) {
    const Ring r = MakeRing(16, {kQ61a, kQ61b, kQ40}, t);
    std::mt19937_64 rng(11);
    const Poly a = RandomPoly(r, rng), b = RandomPoly(r, rng);
    Poly A = r.NewPoly(), B = r.NewPoly(), C = r.NewPoly();
    r.NTT(a, A);
    r.NTT(b, B);
    // Montgomery form on one factor cancels the 2^-64 of the Montgomery product, so C is the plain
    // negacyclic product.
    r.MForm(B, B);
    r.MulCoeffsMontgomery(A, B, C);
    r.INTT(C, C);
    for (int i = 0; i <= r.Level(); ++i)
      EXPECT_EQ(C.Coeffs[i], arithtest::NegacyclicProduct(a.Coeffs[i], b.Coeffs[i], r.SubRings()[i]->Modulus));
  }
}

TEST(Arith, LevelViewTouchesOnlyItsRows) {
  const Ring full = MakeRing(8, {kQ61a, kQ61b, kQ40});
  // The level-1 view covers rows 0 and 1 of the three; row 2 is saved so that it can be checked
  // unchanged.
  const Ring r = full.AtLevel(1);
  std::mt19937_64 rng(3);
  const Poly a = RandomPoly(full, rng), b = RandomPoly(full, rng);
  Poly out = RandomPoly(full, rng);
  const auto top = out.Coeffs[2];
  r.Add(a, b, out);
  r.MulScalar(a, 5, out);
  r.MultByMonomial(a, 3, out);
  EXPECT_EQ(out.Coeffs[2], top);
  // Operands with too few rows are a programming fault.
  Poly small(8, 0);
  EXPECT_THROW(r.Add(a, small, out), utils::Fault);
  // A short output row too.
  Poly shortRow = r.NewPoly();
  // Row 1 shortened to 4 words, half of N.
  shortRow.Coeffs[1].resize(4);
  EXPECT_THROW(r.Add(a, b, shortRow), utils::Fault);
}

// ---- scalars ----

TEST(Arith, ScalarOperations) {
  const Ring r = MakeRing(8, {kQ61a, kQ40, 97});
  std::mt19937_64 rng(5);
  const Poly a = RandomPoly(r, rng);
  const Poly c0 = RandomPoly(r, rng);
  Poly out = r.NewPoly(), ref = r.NewPoly();

  // MulScalar with a scalar above every q equals the reduced scalar per row.
  const uint64_t big = ~uint64_t{0} - 12345;
  // A scalar above every modulus acts as its residue in each row, checked against exact
  // big-integer arithmetic.
  r.MulScalar(a, big, out);
  for (int i = 0; i <= r.Level(); ++i) {
    const uint64_t q = r.SubRings()[i]->Modulus;
    for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out.Coeffs[i][j], Mod(Z(a.Coeffs[i][j]) * Z(big), q));
  }

  // MulScalarThenAdd / ThenSub: p2 +- a*s.
  out = c0.CopyNew();
  r.MulScalarThenAdd(a, 1000003, out);
  ref = c0.CopyNew();
  r.MulScalarThenSub(a, 1000003, ref);
  for (int i = 0; i <= r.Level(); ++i) {
    const uint64_t q = r.SubRings()[i]->Modulus;
    for (size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(out.Coeffs[i][j], Mod(Z(c0.Coeffs[i][j]) + Z(a.Coeffs[i][j]) * 1000003, q));
      // ThenSub reduces the negative difference into [0, q).
      EXPECT_EQ(ref.Coeffs[i][j], Mod(Z(c0.Coeffs[i][j]) - Z(a.Coeffs[i][j]) * 1000003, q));
    }
  }
  // A multiple of q (here of the product of all moduli) leaves p2 unchanged.
  out = c0.CopyNew();
  const Ring r97 = MakeRing(8, {97});
  Poly c97 = r97.NewPoly(), a97 = r97.NewPoly();
  for (size_t j = 0; j < 8; ++j) c97.Coeffs[0][j] = j, a97.Coeffs[0][j] = 90 - j;
  Poly o97 = c97.CopyNew();
  // 97 · 5 is 0 mod 97, so subtracting a times it leaves c97 unchanged.
  r97.MulScalarThenSub(a97, 97 * 5, o97);
  EXPECT_TRUE(o97.Equal(c97));

  // Bigint scalars: -1 adds and multiplies by q_i - 1; a large one reduces.
  r.AddScalarBigint(a, mpz_class(-1), out);
  r.SubScalar(a, 1, ref);
  EXPECT_TRUE(out.Equal(ref));
  // Neg maps 0 to q, so Reduce is needed to match MulScalarBigint by -1.
  r.MulScalarBigint(a, mpz_class(-1), out);
  r.Neg(a, ref);
  r.Reduce(ref, ref);
  EXPECT_TRUE(out.Equal(ref));
  // 2^200 + 12345 needs reduction per row before use.
  const mpz_class huge = (mpz_class(1) << 200) + 12345;
  r.MulScalarBigint(a, huge, out);
  // Subtracting -huge is adding huge.
  r.SubScalarBigint(a, -huge, ref);
  for (int i = 0; i <= r.Level(); ++i) {
    const uint64_t q = r.SubRings()[i]->Modulus;
    for (size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(out.Coeffs[i][j], Mod(Z(a.Coeffs[i][j]) * huge, q));
      EXPECT_EQ(ref.Coeffs[i][j], Mod(Z(a.Coeffs[i][j]) + huge, q));
    }
  }
  out = c0.CopyNew();
  r.MulScalarBigintThenAdd(a, huge, out);
  for (int i = 0; i <= r.Level(); ++i)
    for (size_t j = 0; j < 8; ++j)
      EXPECT_EQ(out.Coeffs[i][j], Mod(Z(c0.Coeffs[i][j]) + Z(a.Coeffs[i][j]) * huge, r.SubRings()[i]->Modulus));

  // RNS scalar in Montgomery form, and a vector shared by every row.
  const Ring::RNSScalar s = r.NewRNSScalarFromUInt64(77);
  Ring::RNSScalar sm(s.size());
  // The scalar goes into Montgomery form so that the Montgomery product gives plain 77 · a.
  r.MFormRNSScalar(s, sm);
  r.MulRNSScalarMontgomery(a, sm, out);
  r.MulScalar(a, 77, ref);
  EXPECT_TRUE(out.Equal(ref));
  // A scalar with two residues does not match the three rows, so it faults.
  EXPECT_THROW(r.MulRNSScalarMontgomery(a, {1, 2}, out), utils::Fault);
  std::vector<uint64_t> vec(8);
  // vec is in Montgomery form for modulus 97 only, so only row 2 is checked.
  for (size_t j = 0; j < 8; ++j) vec[j] = MForm(j + 1, 97, r.SubRings()[2]->BRedConstant);
  r.MulByVectorMontgomery(a, vec, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out.Coeffs[2][j], a.Coeffs[2][j] * (j + 1) % 97);
  out = c0.CopyNew();
  r.MulByVectorMontgomeryThenAddLazy(a, vec, out);
  // The lazy add is not reduced, so the sum can reach or pass 97.
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out.Coeffs[2][j], c0.Coeffs[2][j] + a.Coeffs[2][j] * (j + 1) % 97);
}

TEST(Arith, SubRingScalarKernels) {
  const Ring r = MakeRing(8, {97});
  const SubRing& s = *r.SubRings()[0];
  const uint64_t m3 = 86;  // MForm(3)
  const std::vector<uint64_t> a = {0, 1, 50, 96, 120, 150, 193, 5};  // lazy words below 2q
  const std::vector<uint64_t> b = {96, 0, 50, 1, 10, 20, 30, 40};
  std::vector<uint64_t> out(8);
  // (a + b) · 3 mod 97, with a lazy below 2q.
  s.AddLazyThenMulScalarMontgomery(a, b, m3, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], (a[j] + b[j]) * 3 % 97);
  s.AddScalarLazyThenMulScalarMontgomery(a, 7, m3, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], (a[j] + 7) * 3 % 97);
  // 7 + 2q - a, left unreduced.
  s.AddScalarLazyThenNegTwoModulusLazy(a, 7, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], 7 + 194 - a[j]);
  // a + 2q - b stays non-negative because a is below 2q and b below q.
  s.SubThenMulScalarMontgomeryTwoModulus(a, b, m3, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], (a[j] + 194 - b[j]) * 3 % 97);
  s.MulScalarMontgomeryThenAddScalar(a, 5, m3, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], (a[j] * 3 + 5) % 97);
  const std::vector<uint64_t> w3 = {0, 96, 97, 193, 194, 290, 150, 60};  // below 3q
  out = w3;
  s.Reduce3QThenSub(b, out);
  // w3 below 3q is reduced, then b is subtracted mod 97.
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], (w3[j] + 97 - b[j]) % 97);
  out = w3;
  s.Reduce3QThenSubMulScalarMontgomeryThenAdd(b, a, m3, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], (w3[j] + 2 * 97 - (b[j] + a[j] * 3 % 97) % 97) % 97);
  s.MulCoeffsMontgomeryThenSubThenMulScalarMontgomery(b, std::vector<uint64_t>(8, 86), a, m3, out);  // b*3 - a, *3
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], (b[j] * 3 % 97 + 2 * 97 - a[j]) * 3 % 97);
  // Centred values mod 13 (above 6 stand for negatives) carried to 97.
  const std::vector<uint64_t> small = {0, 1, 6, 7, 12, 3, 10, 5};
  // Values above 6 stand for value - 13: 7 is -6, which gives 91; 12 is -1, which gives 96; 10 is
  // -3, which gives 94.
  s.LiftCentered(small, 13, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{0, 1, 6, 91, 96, 3, 94, 5}));
  out = {96, 96, 96, 96, 96, 0, 0, 0};
  s.LiftCenteredThenAdd(small, 13, out);
  // Added mod 97: 96 + 1 = 97, which gives 0; 96 + 91 = 187, which gives 90; 96 + 96 = 192, which
  // gives 95.
  EXPECT_EQ(out, (std::vector<uint64_t>{96, 0, 5, 90, 95, 3, 94, 5}));
  s.MulScalarMontgomeryLazy(a, m3, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], MRedLazy(a[j], m3, 97, s.MRedConstant));
  s.AddScalarLazy(a, 5, out);
  // The lazy kernels do no reduction; these small words keep every product within 64 bits.
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], a[j] + 5);
  s.MulCoeffsLazy(a, b, out);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], a[j] * b[j]);
  std::vector<uint64_t> acc(8, 1);
  s.MulCoeffsLazyThenAddLazy(a, b, acc);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(acc[j], 1 + a[j] * b[j]);
  std::vector<uint64_t> shortOut(4);
  // An output shorter than the inputs faults.
  EXPECT_THROW(s.Add(a, b, shortOut), utils::Fault);
}

// ---- monomials, shifts, evaluation ----

TEST(Arith, MultByMonomial) {
  const Ring r = MakeRing(8, {97, kQ40});
  std::mt19937_64 rng(9);
  Poly a = RandomPoly(r, rng);
  a.Coeffs[0][3] = 0;  // a zero that gets negated
  const int N = 8;
  auto mul = [&](int64_t k) {
    Poly out = r.NewPoly();
    r.MultByMonomial(a, k, out);
    return out;
  };
  EXPECT_TRUE(mul(0).Equal(a));
  // X^(2N) = 1 in this negacyclic ring, so k = 0, 16 and -32 all leave a as it is.
  EXPECT_TRUE(mul(2 * N).Equal(a));
  EXPECT_TRUE(mul(-4 * N).Equal(a));
  // X^N = -1, so every word becomes q - a.
  const Poly neg = mul(N);
  for (int i = 0; i <= 1; ++i)
    for (size_t j = 0; j < 8; ++j) EXPECT_EQ(neg.Coeffs[i][j], r.SubRings()[i]->Modulus - a.Coeffs[i][j]);
  // The zero planted at position 3 negates to 97, not 0, which is why the loop below compares
  // Reduced words.
  EXPECT_EQ(neg.Coeffs[0][3], 97u);
  const Poly one = mul(1);
  // Times X, coefficient 7 wraps around to position 0 with its sign flipped.
  EXPECT_EQ(one.Coeffs[0][0], 97 - a.Coeffs[0][7]);
  EXPECT_EQ(one.Coeffs[0][1], a.Coeffs[0][0]);
  // k is taken modulo 2N: X^-1 = X^15 and X^-48 = X^16 · X^-64 ... that is, X^(-3N) = X^N.
  EXPECT_TRUE(mul(-1).Equal(mul(2 * N - 1)));
  EXPECT_TRUE(mul(-3 * N).Equal(mul(N)));
  // Against the schoolbook product with X^k, for every k in [-2N, 2N).
  for (int64_t k = -2 * N; k < 2 * N; ++k) {
    const Poly out = mul(k);
    for (int i = 0; i <= 1; ++i) {
      const uint64_t q = r.SubRings()[i]->Modulus;
      std::vector<uint64_t> mono(8, 0);
      // e is k mod 2N in [0, 2N). For example k = -3 gives 13, which is at least N, so X^13 = -X^5
      // and mono[5] = q - 1.
      const int64_t e = ((k % (2 * N)) + 2 * N) % (2 * N);
      if (e < N) mono[e] = 1;
      else mono[e - N] = q - 1;
      EXPECT_EQ(arithtest::Reduced(out.Coeffs[i], q), arithtest::NegacyclicProduct(a.Coeffs[i], mono, q)) << k;
    }
    // In place must give the same result.
    Poly inPlace = a.CopyNew();
    r.MultByMonomial(inPlace, k, inPlace);
    EXPECT_TRUE(inPlace.Equal(out)) << k;
  }
}

TEST(Arith, ShiftRotatesEveryRow) {
  const Ring r = MakeRing(8, {97}).AtLevel(0);
  Poly a(8, 1);  // two rows: Shift ignores the level
  for (size_t j = 0; j < 8; ++j) a.Coeffs[0][j] = j, a.Coeffs[1][j] = 10 + j;
  Poly out(8, 1);
  // A rotation by N = 8 is the identity.
  r.Shift(a, 8, out);
  EXPECT_TRUE(out.Equal(a));
  // A cyclic rotation with no sign change, unlike MultByMonomial: -1 moves each word one place up
  // and wraps 7 to the front, and 3 moves each word three places down.
  r.Shift(a, -1, out);
  EXPECT_EQ(out.Coeffs[0], (std::vector<uint64_t>{7, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(out.Coeffs[1], (std::vector<uint64_t>{17, 10, 11, 12, 13, 14, 15, 16}));
  r.Shift(a, 3, out);
  EXPECT_EQ(out.Coeffs[0], (std::vector<uint64_t>{3, 4, 5, 6, 7, 0, 1, 2}));
  Poly inPlace = a.CopyNew();
  r.Shift(inPlace, 3, inPlace);
  EXPECT_TRUE(inPlace.Equal(out));
}

TEST(Arith, EvalPolyScalar) {
  const Ring r = MakeRing(8, {kQ61a, 97});
  std::mt19937_64 rng(13);
  std::vector<Poly> ps;
  for (int k = 0; k < 4; ++k) ps.push_back(RandomPoly(r, rng));
  Poly out = r.NewPoly();
  // With a single polynomial the result is ps[0], whatever the scalar.
  r.EvalPolyScalar(std::span<const Poly>(ps.data(), 1), 5, out);
  EXPECT_TRUE(out.Equal(ps[0]));
  const uint64_t s = 123456789;
  r.EvalPolyScalar(ps, s, out);
  for (int i = 0; i <= 1; ++i) {
    const uint64_t q = r.SubRings()[i]->Modulus;
    for (size_t j = 0; j < 8; ++j) {
      mpz_class want = 0, pw = 1;
      // Horner's check by powers: pw runs through s^0 to s^3.
      for (const Poly& p : ps) want += Z(p.Coeffs[i][j]) * pw, pw *= Z(s);
      EXPECT_EQ(out.Coeffs[i][j], Mod(want, q));
    }
  }
  // The output may be the last polynomial but no other one.
  Poly last = ps.back().CopyNew();
  std::vector<Poly> qs = {ps[0], ps[1], ps[2], last};
  // Writing into the last polynomial is accepted.
  r.EvalPolyScalar(qs, s, qs.back());
  EXPECT_TRUE(qs.back().Equal(out));
  // Writing into any other input faults, and so does an empty list.
  EXPECT_THROW(r.EvalPolyScalar(ps, s, ps[0]), utils::Fault);
  EXPECT_THROW(r.EvalPolyScalar(std::span<const Poly>(), s, out), utils::Fault);
}

// ---- kernel sets agree word for word ----

TEST(Arith, EveryMontgomeryKernelSetMatchesTheReference) {
  const auto& ref = detail::MontgomeryKernelRegistry().Reference();
  std::mt19937_64 rng(17);
  for (const detail::MontgomeryKernels* k : detail::MontgomeryKernelRegistry().All()) {
    // The moduli range from 97 up to 2^62 - 57.
    for (const uint64_t q : {kQ61a, kQ40, uint64_t{97}, (uint64_t{1} << 62) - 57}) {
      const uint64_t qInv = GenMRedConstant(q);
      // Lengths of 13 and 40 are not powers of two; they run alongside lengths that are.
      for (const size_t n : {size_t{8}, size_t{16}, size_t{40}, size_t{1024}, size_t{13}}) {
        // Range 0 gives a and b any word; range 1 gives a below 2q and b below q.
        for (int range = 0; range < 2; ++range) {
          std::vector<uint64_t> a(n), b(n), c(n);
          for (size_t j = 0; j < n; ++j) {
            a[j] = range == 0 ? rng() : rng() % (2 * q);  // any word, or lazy words
            b[j] = range == 0 ? rng() : rng() % q;
            c[j] = rng() % (2 * q);
          }
          // Fixed edge words: a zero in each factor, and the largest word times q - 1.
          a[0] = 0, b[1] = 0, a[2] = ~uint64_t{0}, b[2] = q - 1;
          using Fn = detail::MontgomeryKernelFn;
          const std::pair<Fn, Fn> fns[] = {
              {k->mulcoeffsmontgomery, ref.mulcoeffsmontgomery},
              {k->mulcoeffsmontgomerylazy, ref.mulcoeffsmontgomerylazy},
              {k->mulcoeffsmontgomerythenadd, ref.mulcoeffsmontgomerythenadd},
              {k->mulcoeffsmontgomerythenaddlazy, ref.mulcoeffsmontgomerythenaddlazy},
              {k->mulcoeffsmontgomerylazythenaddlazy, ref.mulcoeffsmontgomerylazythenaddlazy},
              {k->mulcoeffsmontgomerythensub, ref.mulcoeffsmontgomerythensub},
          };
          for (const auto& [got, want] : fns) {
            std::vector<uint64_t> g = c, w = c;
            got(a.data(), b.data(), g.data(), n, q, qInv);
            want(a.data(), b.data(), w.data(), n, q, qInv);
            ASSERT_EQ(g, w) << k->name << " q=" << q << " n=" << n;
            // In place (output = first input).
            std::vector<uint64_t> ip = a;
            // The kernel writes into a's own buffer. The reference starts its output from a copy
            // of a, so the accumulating kernels see the same prior words.
            got(ip.data(), b.data(), ip.data(), n, q, qInv);
            std::vector<uint64_t> wp = a;
            want(a.data(), b.data(), wp.data(), n, q, qInv);
            ASSERT_EQ(ip, wp) << k->name << " in place";
          }
          // Reduction and Montgomery form of any word.
          const BRedConstantT u = GenBRedConstant(q);
          for (const auto& [got, want] : {std::pair{k->reduce, ref.reduce}, std::pair{k->mform, ref.mform}}) {
            std::vector<uint64_t> g(n), w(n);
            got(a.data(), g.data(), n, q, u);
            want(a.data(), w.data(), n, q, u);
            ASSERT_EQ(g, w) << k->name << " reduce/mform, q=" << q << " n=" << n;
          }
          // A row times a scalar, added to c: a any word or lazy words, c
          // below 2q; scalars as below, at any modulus size.
          for (const uint64_t s : {rng() % q, uint64_t{0}, uint64_t{1}, q - 1, q + rng() % q, ~uint64_t{0}}) {
            std::vector<uint64_t> g = c, w = c;
            k->mulscalarmontgomerythenadd(a.data(), s, g.data(), n, q, qInv);
            ref.mulscalarmontgomerythenadd(a.data(), s, w.data(), n, q, qInv);
            ASSERT_EQ(g, w) << k->name << " mulscalarthenadd, q=" << q << " n=" << n << " s=" << s;
            std::vector<uint64_t> ip = a, wp = a;
            k->mulscalarmontgomerythenadd(ip.data(), s, ip.data(), n, q, qInv);
            ref.mulscalarmontgomerythenadd(a.data(), s, wp.data(), n, q, qInv);
            ASSERT_EQ(ip, wp) << k->name << " mulscalarthenadd in place";
            // A product less a row below 2q, times the scalar.
            g = c, w = c;
            // c, below 2q, is the row subtracted from the product.
            k->mulcoeffsmontgomerythensubthenmulscalar(a.data(), b.data(), c.data(), s, g.data(), n, q, qInv);
            ref.mulcoeffsmontgomerythensubthenmulscalar(a.data(), b.data(), c.data(), s, w.data(), n, q, qInv);
            ASSERT_EQ(g, w) << k->name << " multhensubthenmulscalar, q=" << q << " n=" << n << " s=" << s;
          }
          // (c mod' 3q) - x: c a basis extension's word below 3q (or any
          // word), x = a small row below q (or any word), alone or with a
          // scaled row joined.
          {
            std::vector<uint64_t> c3(n), e(n);
            for (size_t j = 0; j < n; ++j) c3[j] = rng() % (3 * q), e[j] = rng() % q;
            // Edge words 3q - 1, 2q and q for c3, with q - 1 and 0 for e.
            c3[0] = 3 * q - 1, c3[1] = 2 * q, c3[2] = q, e[1] = q - 1, e[2] = 0;
            for (const auto& [cin, ein] : {std::pair{&c3, &e}, std::pair{&a, &b}}) {
              std::vector<uint64_t> g = *cin, w = *cin;
              k->reduce3qthensub(ein->data(), g.data(), n, q);
              ref.reduce3qthensub(ein->data(), w.data(), n, q);
              ASSERT_EQ(g, w) << k->name << " reduce3qthensub, q=" << q << " n=" << n;
              for (const uint64_t s : {rng() % q, uint64_t{0}, q - 1, q + rng() % q}) {
                g = *cin, w = *cin;
                k->reduce3qthensubmulscalarthenadd(ein->data(), a.data(), s, g.data(), n, q, qInv);
                ref.reduce3qthensubmulscalarthenadd(ein->data(), a.data(), s, w.data(), n, q, qInv);
                ASSERT_EQ(g, w) << k->name << " reduce3qthensubmulscalarthenadd, q=" << q << " n=" << n << " s=" << s;
              }
            }
          }
          // Small centred rows mod q0 <= q carried to q (words near q0/2 on
          // both sides), then any word.
          for (const uint64_t q0 : {uint64_t{97}, q / 3 + 1, q}) {
            std::vector<uint64_t> sm(n);
            for (size_t j = 0; j < n; ++j) sm[j] = rng() % q0;
            // q0 >> 1 and the word after it sit on either side of the split between non-negative
            // and negative.
            sm[0] = q0 >> 1, sm[1] = (q0 >> 1) + 1, sm[2] = q0 - 1, sm[3] = 0;
            for (const std::vector<uint64_t>* in : {&sm, &a}) {
              std::vector<uint64_t> g(n), w(n);
              k->liftcentered(in->data(), g.data(), n, q0, q);
              ref.liftcentered(in->data(), w.data(), n, q0, q);
              ASSERT_EQ(g, w) << k->name << " liftcentered, q0=" << q0 << " q=" << q << " n=" << n;
              g = c, w = c;
              k->liftcenteredthenadd(in->data(), g.data(), n, q0, q);
              ref.liftcenteredthenadd(in->data(), w.data(), n, q0, q);
              ASSERT_EQ(g, w) << k->name << " liftcenteredthenadd, q0=" << q0 << " q=" << q << " n=" << n;
            }
          }
          // Row combinations times a scalar: a below 8q (a lazy transform's
          // words) for both forms, and below 2q or any word for the plain one.
          // Scalars below q (the usual case, which vector kernels may treat
          // apart), at the edges, and one at q or above.
          for (const uint64_t s : {rng() % q, uint64_t{0}, uint64_t{1}, q - 1, q + rng() % q}) {
            // Moduli of 2^60 and above skip this block. With q = 2^62 - 57, 8q, the bound of a8,
            // would not fit in 64 bits.
            if (q >= (uint64_t{1} << 60)) break;
            std::vector<uint64_t> a8(n), b2(n);
            for (size_t j = 0; j < n; ++j) a8[j] = rng() % (8 * q), b2[j] = rng() % (2 * q);
            a8[0] = 8 * q - 1, a8[1] = 4 * q, b2[0] = 0;
            using SFn = detail::ScalarMontgomeryKernelFn;
            // The same TwoModulus kernel runs on three input ranges: below 2q, below 8q, and a.
            const std::tuple<SFn, SFn, const std::vector<uint64_t>*> sfns[] = {
                {k->subthenmulscalarmontgomeryTwoModulus, ref.subthenmulscalarmontgomeryTwoModulus, &c},
                {k->subthenmulscalarmontgomeryTwoModulus, ref.subthenmulscalarmontgomeryTwoModulus, &a8},
                {k->subthenmulscalarmontgomeryTwoModulus, ref.subthenmulscalarmontgomeryTwoModulus, &a},
                {k->reducesubthenmulscalarmontgomery, ref.reducesubthenmulscalarmontgomery, &a8},
            };
            for (const auto& [got, want, in] : sfns) {
              std::vector<uint64_t> g(n), w(n);
              got(in->data(), b2.data(), s, g.data(), n, q, qInv);
              want(in->data(), b2.data(), s, w.data(), n, q, qInv);
              ASSERT_EQ(g, w) << k->name << " scalar kernel, q=" << q << " n=" << n << " s=" << s;
              std::vector<uint64_t> ip = *in;
              got(ip.data(), b2.data(), s, ip.data(), n, q, qInv);
              // The in-place result must match the reference written to a separate buffer.
              ASSERT_EQ(ip, w) << k->name << " scalar kernel in place";
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::ring
