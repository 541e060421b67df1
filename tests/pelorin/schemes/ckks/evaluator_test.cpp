#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/schemes/ckks/evaluator_test_util.hpp"

// Counting of this program's allocations: while counting is set, every
// request to operator new is counted (the big-number libraries allocate
// through their own malloc hooks and are not counted here).
namespace alloccount {
std::atomic<bool> counting{false};
std::atomic<long> count{0};

// Out of line, so that the compiler does not pair malloc with delete sites.
[[gnu::noinline]] void* Take(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) ++count;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void Give(void* p) noexcept { std::free(p); }
}  // namespace alloccount

// The nothrow forms too: a sanitizer runtime replaces every form it is not
// given, and its nothrow new would be paired with the delete above.
void* operator new(std::size_t n) { return alloccount::Take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return alloccount::Take(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { alloccount::Give(p); }
void operator delete(void* p, std::size_t) noexcept { alloccount::Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { alloccount::Give(p); }

namespace pelorin::schemes::ckks {
namespace {

using namespace testenv;  // NOLINT

// N = 64, levels 0..5 (a 60-bit q0 and 45-bit moduli), one P modulus.
Env& Small() {
  static Env env(MakeParams(6, {60, 45, 45, 45, 45, 45}, {61}, 45));
  return env;
}

std::vector<C> Combine(const std::vector<C>& a, const std::vector<C>& b, double ka, double kb) {
  std::vector<C> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = ka * a[i] + kb * b[i];
  return out;
}

// Addition and subtraction of ciphertexts at different levels and scales,
// into a fresh output, into op0 and into op1. The labels and values are
// checked against an exact model: the operand at the smaller scale S is
// multiplied by r = floor(L/S) (rational, exact) and the result carries L.
TEST(CkksEvaluatorAdd, LevelsScalesAndOutputsAgainstTheExactModel) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  struct Case {
    const char* name;
    rlwe::Scale s0, s1;
    int level0, level1;
  };
  const std::vector<Case> cases = {
      {"equal scales", Pow2(45), Pow2(45), 5, 5},
      {"integer ratio 32, op1 smaller", Pow2(45), Pow2(40), 3, 5},
      {"integer ratio 32, op0 smaller", Pow2(40), Pow2(45), 5, 4},
      {"ratio 1.5 gives r = 1", rlwe::NewScale(uint64_t{3} << 40), Pow2(41), 4, 4},
      {"non-integer ratio 16/3 gives r = 5", Pow2(70), rlwe::NewScale(uint64_t{3} << 62).Mul(Pow2(4)), 5, 5},
      {"scales at 2^80 and 2^66", Pow2(80), Pow2(66), 5, 4},
  };
  const auto m0 = Random(env.Slots(), 1, 0.5), m1 = Random(env.Slots(), 2, 0.5);
  for (const Case& c : cases) {
    for (int sub = 0; sub < 2; ++sub) {
      for (int outKind = 0; outKind < 3; ++outKind) {
        SCOPED_TRACE(std::string(c.name) + (sub ? " sub" : " add") + " out " + std::to_string(outKind));
        rlwe::Ciphertext a = env.Encrypt(m0, c.level0, c.s0), b = env.Encrypt(m1, c.level1, c.s1);
        const rlwe::Ciphertext a0 = a.CopyNew(), b0 = b.CopyNew();
        rlwe::Ciphertext fresh = NewCiphertext(env.params, 1, env.params.MaxLevel());
        rlwe::Ciphertext& out = outKind == 0 ? fresh : outKind == 1 ? a : b;
        ASSERT_TRUE((sub ? ev.Sub(a, b, out) : ev.Add(a, b, out)).Ok());
        // The model.
        const mpq_class q0 = Exact(c.s0), q1 = Exact(c.s1);
        const bool op0Larger = q0 >= q1;
        const mpq_class L = op0Larger ? q0 : q1, S = op0Larger ? q1 : q0;
        mpz_class r;
        mpz_fdiv_q(r.get_mpz_t(), mpq_class(L / S).get_num_mpz_t(), mpq_class(L / S).get_den_mpz_t());
        const double kS = mpq_class(S * r / L).get_d();
        EXPECT_EQ(Exact(out.MetaData->scale), L);
        EXPECT_EQ(out.Level(), std::min(c.level0, c.level1));
        EXPECT_EQ(out.Degree(), 1);
        const double k0 = op0Larger ? 1 : kS, k1 = (op0Larger ? kS : 1) * (sub ? -1 : 1);
        EXPECT_GT(Bits(Combine(m0, m1, k0, k1), env.Decrypt(out)), 20);
        // The operand that is not the output is untouched.
        if (outKind != 1) {
          EXPECT_TRUE(Same(a, a0));
        }
        if (outKind != 2) {
          EXPECT_TRUE(Same(b, b0));
        }
      }
    }
  }
}

// Degrees: a degree-2 operand into a third ciphertext and into op0 gives
// the same degree-2 result; a degree-2 output of a sum of two degree-1
// ciphertexts ends with degree 1.
TEST(CkksEvaluatorAdd, DegreesAndNegatedComponents) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto m0 = Random(env.Slots(), 3, 0.5), m1 = Random(env.Slots(), 4, 0.5);
  rlwe::Ciphertext a = env.Encrypt(m0, 3), b = env.Encrypt(m1, 3);
  rlwe::Ciphertext b2 = testhelp::ValueOrStop(ev.MulNew(b, b));  // degree 2
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext fresh, ev.SubNew(a, b2));
  ASSERT_EQ(fresh.Degree(), 2);
  const ring::Ring rQ = env.params.RingQ()->AtLevel(3);
  ring::Poly neg = rQ.NewPoly();
  rQ.Neg(b2.Value[2], neg);
  EXPECT_TRUE(rQ.Equal(fresh.Value[2], neg));
  rlwe::Ciphertext inPlace = a.CopyNew();
  ASSERT_TRUE(ev.Sub(inPlace, b2, inPlace).Ok());
  EXPECT_TRUE(Same(inPlace, fresh));

  rlwe::Ciphertext out2 = NewCiphertext(env.params, 2, 5);
  ASSERT_TRUE(ev.Add(a, b, out2).Ok());
  EXPECT_EQ(out2.Degree(), 1);
}

// Constants and slot vectors: exact values of complex constants (the two
// halves of the evaluation points), the unsigned machine integer against
// the unsigned 64-bit one, and the scale of op0 kept.
TEST(CkksEvaluatorAdd, ConstantsAndVectors) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto m = Random(env.Slots(), 5, 0.5), v = Random(env.Slots(), 6, 0.5);
  const rlwe::Ciphertext a = env.Encrypt(m, 4, Pow2(44));
  const rlwe::Ciphertext a0 = a.CopyNew();
  const C k(0.25, -0.75);
  auto shifted = [&](C d) {
    std::vector<C> w = m;
    for (auto& x : w) x += d;
    return w;
  };
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext s, ev.AddNew(a, k));
  EXPECT_GT(Bits(shifted(k), env.Decrypt(s)), 25);
  EXPECT_EQ(s.MetaData->scale.Cmp(Pow2(44)), 0);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext d, ev.SubNew(a, 2.5));
  EXPECT_GT(Bits(shifted(-2.5), env.Decrypt(d)), 25);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext u1, ev.AddNew(a, 5u));
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext u2, ev.AddNew(a, uint64_t{5}));
  EXPECT_TRUE(Same(u1, u2));
  const utils::bignum::Complex big(utils::bignum::Float(0.25, 128), utils::bignum::Float(-0.75, 128));
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext sb, ev.AddNew(a, big));
  EXPECT_TRUE(Same(sb, s));
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext sv, ev.AddNew(a, v));
  EXPECT_GT(Bits(Combine(m, v, 1, 1), env.Decrypt(sv)), 25);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext dv, ev.SubNew(a, v));
  EXPECT_GT(Bits(Combine(m, v, 1, -1), env.Decrypt(dv)), 25);
  EXPECT_TRUE(Same(a, a0));  // op0 and its metadata as they were
}

// A slot vector is encoded at the scale of each call's op0: the scratch
// plaintext it goes through keeps no label from an earlier call on the same
// evaluator. Ratios that are not integers make a stale label show in the
// values (r = floor(L/S) would scale the wrong operand).
TEST(CkksEvaluatorAdd, VectorOperandTakesEachCallsScale) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto v = Random(env.Slots(), 41, 0.5), m = Random(env.Slots(), 42, 0.5);
  const struct {
    rlwe::Scale scale;
    int level;
    bool sub;
  } steps[] = {
      {rlwe::NewScale(uint64_t{3} << 42), 5, false},
      {Pow2(44), 3, false},
      {Pow2(50), 4, true},
      {rlwe::NewScale(uint64_t{3} << 42), 5, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const rlwe::Ciphertext ct = env.Encrypt(m, steps[i].level, steps[i].scale);
    ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext out, steps[i].sub ? ev.SubNew(ct, v) : ev.AddNew(ct, v));
    EXPECT_EQ(out.MetaData->scale.Cmp(steps[i].scale), 0);
    EXPECT_GT(Bits(Combine(m, v, 1, steps[i].sub ? -1 : 1), env.Decrypt(out)), 20);
  }
  // Multiply-then-add: the vector takes accumulator scale / op0 scale, which
  // differs between the calls.
  const rlwe::Ciphertext x = env.Encrypt(m, 3, Pow2(40));
  const auto ma = Random(env.Slots(), 43, 0.5);
  std::vector<C> want(ma.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = ma[i] + m[i] * v[i];
  for (int accLog : {80, 90}) {
    SCOPED_TRACE(accLog);
    rlwe::Ciphertext acc = env.Encrypt(ma, 3, Pow2(accLog));
    ASSERT_TRUE(ev.MulThenAdd(x, v, acc).Ok());
    EXPECT_EQ(acc.MetaData->scale.Cmp(Pow2(accLog)), 0);
    EXPECT_GT(Bits(want, env.Decrypt(acc)), 20);
  }
}

// Products: degree, level and scale of element products, constants and
// vectors, with values checked after rescaling.
TEST(CkksEvaluatorMul, ElementsConstantsVectors) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto m0 = Random(env.Slots(), 7, 0.9), m1 = Random(env.Slots(), 8, 0.9);
  std::vector<C> prod(m0.size());
  for (size_t i = 0; i < m0.size(); ++i) prod[i] = m0[i] * m1[i];
  const rlwe::Ciphertext a = env.Encrypt(m0, 5), b = env.Encrypt(m1, 3);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext t, ev.MulNew(a, b));
  EXPECT_EQ(t.Degree(), 2);
  EXPECT_EQ(t.Level(), 3);
  EXPECT_EQ(Exact(t.MetaData->scale), Exact(Pow2(90)));
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext r, ev.MulRelinNew(a, b));
  EXPECT_EQ(r.Degree(), 1);
  EXPECT_EQ(r.Level(), 3);
  EXPECT_GT(Bits(prod, env.Decrypt(t)), 20);
  ASSERT_TRUE(ev.Rescale(r, r).Ok());
  EXPECT_EQ(r.Level(), 2);
  EXPECT_EQ(Exact(r.MetaData->scale), Round128(Exact(Pow2(90)) / Q(env.params.Q()[3])));
  EXPECT_GT(Bits(prod, env.Decrypt(r)), 20);

  // Plaintext factor: degree kept, no key needed (an evaluator without keys).
  Evaluator bare = NewEvaluator(env.params);
  const rlwe::Plaintext pt = env.Encode(m1, 5, env.params.DefaultScale());
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext tp, bare.MulRelinNew(a, pt));
  EXPECT_EQ(tp.Degree(), 1);
  EXPECT_GT(Bits(prod, env.Decrypt(tp)), 20);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext t2p, bare.MulRelinNew(t, env.Encode(m1, 3, Pow2(0))));
  EXPECT_EQ(t2p.Degree(), 2);

  // Constants: the scale grows by q_level exactly when the constant is not an integer.
  struct K {
    Operand op;
    C value;
    bool integral;
  };
  const utils::bignum::Float half(0.5, 128);
  const mpz_class three(3);
  for (const K& k : {K{3, 3, true}, K{3.0, 3, true}, K{int64_t{-2}, -2, true}, K{three, 3, true},
                     K{C(2, 1), C(2, 1), true}, K{0.5, 0.5, false}, K{half, 0.5, false}, K{C(2, 0.5), C(2, 0.5), false}}) {
    ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext out, ev.MulNew(a, k.op));
    const mpq_class want = k.integral ? Exact(a.MetaData->scale)
                                      : mpq_class(Exact(a.MetaData->scale) * mpz_class(std::to_string(env.params.Q()[5])));
    EXPECT_EQ(Exact(out.MetaData->scale), want) << k.value;
    std::vector<C> w(m0.size());
    for (size_t i = 0; i < w.size(); ++i) w[i] = m0[i] * k.value;
    EXPECT_GT(Bits(w, env.Decrypt(out)), 20) << k.value;
  }
  // A vector at level l: the scale grows by q_l.
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext mv, ev.MulNew(b, m0));
  EXPECT_EQ(Exact(mv.MetaData->scale), mpq_class(Exact(Pow2(45)) * mpz_class(std::to_string(env.params.Q()[3]))));
  EXPECT_GT(Bits(prod, env.Decrypt(mv)), 20);
}

// Exact product labels: the product of the factors' scales, including
// scales at or above 2^64 and values that are not powers of two.
TEST(CkksEvaluatorMul, ProductScalesAreExact) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto m = Random(env.Slots(), 9, 0.1);
  const rlwe::Scale odd = rlwe::NewScale(uint64_t{(uint64_t{1} << 44) + 12345});
  const rlwe::Scale q3 = rlwe::NewScale(env.params.Q()[3]);
  for (const auto& [s0, s1] : std::vector<std::pair<rlwe::Scale, rlwe::Scale>>{
           {Pow2(45), Pow2(45)}, {Pow2(64), Pow2(20)}, {Pow2(70), Pow2(66)}, {odd, q3}, {odd, odd}}) {
    const rlwe::Ciphertext a = env.Encrypt(m, 5, s0), b = env.Encrypt(m, 5, s1);
    ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext t, ev.MulNew(a, b));
    EXPECT_EQ(Exact(t.MetaData->scale), mpq_class(Exact(s0) * Exact(s1)));
  }
}

// In-place and fresh outputs give the same bits.
TEST(CkksEvaluatorMul, InPlaceEqualsFresh) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const rlwe::Ciphertext a = env.Encrypt(Random(env.Slots(), 10), 5), b = env.Encrypt(Random(env.Slots(), 11), 4);
  for (bool relin : {false, true}) {
    SCOPED_TRACE(relin);
    auto fresh = [&](const rlwe::Ciphertext& x, const rlwe::Ciphertext& y) {
      return testhelp::ValueOrStop(relin ? ev.MulRelinNew(x, y) : ev.MulNew(x, y));
    };
    auto run = [&](const rlwe::Ciphertext& x, const Operand& y, rlwe::Ciphertext& out) {
      ASSERT_TRUE((relin ? ev.MulRelin(x, y, out) : ev.Mul(x, y, out)).Ok());
    };
    rlwe::Ciphertext x = a.CopyNew();
    run(x, b, x);
    EXPECT_TRUE(Same(x, fresh(a, b)));
    rlwe::Ciphertext y = b.CopyNew();
    run(a, y, y);
    EXPECT_TRUE(Same(y, fresh(a, b)));
    rlwe::Ciphertext sq = a.CopyNew();
    run(sq, sq, sq);
    EXPECT_TRUE(Same(sq, fresh(a, a)));
  }
  rlwe::Ciphertext r = a.CopyNew();
  rlwe::Ciphertext rf = NewCiphertext(env.params, 1, 5);
  ASSERT_TRUE(ev.Rescale(a, rf).Ok());
  ASSERT_TRUE(ev.Rescale(r, r).Ok());
  EXPECT_TRUE(Same(r, rf));
  rlwe::Ciphertext s = a.CopyNew();
  ASSERT_TRUE(ev.Add(s, b, s).Ok());
  EXPECT_TRUE(Same(s, testhelp::ValueOrStop(ev.AddNew(a, b))));
  rlwe::Ciphertext c = a.CopyNew();
  ASSERT_TRUE(ev.Mul(c, 0.5, c).Ok());
  EXPECT_TRUE(Same(c, testhelp::ValueOrStop(ev.MulNew(a, 0.5))));
}

// A failed operation leaves every input (and an output that is an input)
// as it was: missing relinearization key, shape and kind refusals.
TEST(CkksEvaluatorFailures, InputsUnchanged) {
  Env& env = Small();
  Env noKeys(env.params, {}, false, false);
  Evaluator ev = NewEvaluator(env.params, noKeys.evk);
  rlwe::Ciphertext a = env.Encrypt(Random(env.Slots(), 12), 5), b = env.Encrypt(Random(env.Slots(), 13), 3);
  const rlwe::Ciphertext a0 = a.CopyNew(), b0 = b.CopyNew();
  Error e = ev.MulRelin(a, b, a);
  EXPECT_EQ(e.Message(),
            "cannot MulRelin: cannot MulRelin: Relinearize: RelinearizationKey is nil: relineariztion key is missing");
  EXPECT_TRUE(Same(a, a0));
  EXPECT_TRUE(Same(b, b0));
  EXPECT_FALSE(ev.MulRelinNew(a, b).Ok());
  rlwe::Ciphertext acc = env.Encrypt(Random(env.Slots(), 14), 3, Pow2(90));
  const rlwe::Ciphertext acc0 = acc.CopyNew();
  EXPECT_EQ(ev.MulRelinThenAdd(a, b, acc).Message(),
            "cannot MulThenAdd: cannot relinearize: RelinearizationKey is nil: relineariztion key is missing");
  EXPECT_TRUE(Same(acc, acc0));
  Evaluator none = NewEvaluator(env.params);
  EXPECT_EQ(none.MulRelin(a, b, a).Message(),
            "cannot MulRelin: cannot MulRelin: Relinearize: evaluation key interface is nil");
  EXPECT_TRUE(Same(a, a0));

  // Degree 2 times degree 1.
  Evaluator full = env.Eval();
  rlwe::Ciphertext t = testhelp::ValueOrStop(full.MulNew(a, b));
  const rlwe::Ciphertext t0 = t.CopyNew();
  EXPECT_EQ(full.Mul(t, a, t).Message(), "cannot Mul: op0 and op1 total degree cannot exceed 2 but is 3");
  EXPECT_TRUE(Same(t, t0));
  // A row count that does not fit the ring.
  rlwe::Ciphertext bad = a.CopyNew();
  bad.Value[1]->Coeffs.pop_back();
  EXPECT_FALSE(full.Add(a, bad, a).Ok());
  EXPECT_FALSE(full.Mul(a, bad, a).Ok());
  EXPECT_TRUE(Same(a, a0));
  // A zero scale cannot be matched.
  rlwe::Ciphertext z = b.CopyNew();
  z.MetaData->scale = rlwe::Scale();
  EXPECT_FALSE(full.Add(a, z, a).Ok());
  EXPECT_TRUE(Same(a, a0));
  // A degree-3 operand would need scaling into the three-polynomial scratch.
  rlwe::Ciphertext d3 = NewCiphertext(env.params, 3, 5);
  d3.MetaData->scale = Pow2(40);
  EXPECT_FALSE(full.Add(a, d3, a).Ok());
  EXPECT_TRUE(Same(a, a0));
}

// The messages of the checks, in their order.
TEST(CkksEvaluatorFailures, Messages) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  rlwe::Ciphertext a = env.Encrypt(Random(env.Slots(), 15), 5);
  rlwe::Ciphertext out = NewCiphertext(env.params, 1, 5);
  const std::string kinds =
      "op1.(type) must be rlwe.ElementInterface[ring.Poly], int, int64, uint, uint64, float64, complex128, "
      "*big.Int, *big.Float, *bignum.Complex, []complex128, []float64, []*big.Float or []*bignum.Complex, but is ";
  EXPECT_EQ(ev.Add(a, rlwe::Unsupported{"string"}, out).Message(), "invalid " + kinds + "string");
  EXPECT_EQ(ev.Sub(a, Operand(), out).Message(), "invalid " + kinds + "<nil>");
  EXPECT_EQ(ev.Mul(a, rlwe::Unsupported{"string"}, out).Message(), kinds + "string");
  EXPECT_EQ(ev.MulRelin(a, rlwe::Unsupported{"string"}, out).Message(), "cannot MulRelin: " + kinds + "string");
  EXPECT_EQ(ev.MulThenAdd(a, Operand(), out).Message(), kinds + "<nil>");

  rlwe::Ciphertext noMeta = a.CopyNew();
  noMeta.MetaData = nullptr;
  EXPECT_EQ(ev.Add(a, noMeta, out).Message(), "cannot Add: op0, op1 and opOut MetaData cannot be nil");
  EXPECT_EQ(ev.Sub(a, 1.0, noMeta).Message(), "cannot Sub: op0 and opOut MetaData cannot be nil");
  const rlwe::Plaintext p1 = env.Encode(Random(env.Slots(), 16), 5, Pow2(45));
  rlwe::Ciphertext pc(p1.CopyNew());
  EXPECT_EQ(ev.Add(pc, p1, out).Message(), "cannot Add: op0 and op1 cannot be both plaintexts");
  rlwe::Ciphertext notNTT = a.CopyNew();
  notNTT.MetaData->IsNTT = false;
  EXPECT_EQ(ev.Mul(a, notNTT, out).Message(), "cannot Mul: op0.El().IsNTT or op1.El().IsNTT != true");
  EXPECT_EQ(ev.Mul(notNTT, 2, out).Message(), "cannot Mul: op0.IsNTT() != true");
  rlwe::Ciphertext notBatched = a.CopyNew();
  notBatched.MetaData->IsBatched = false;
  EXPECT_EQ(ev.Sub(a, notBatched, out).Message(), "cannot Sub: op1.El().IsBatched != opOut.El().IsBatched");

  rlwe::Ciphertext l0 = env.Encrypt(Random(env.Slots(), 17), 0);
  EXPECT_EQ(ev.Rescale(l0, out).Message(), "cannot Rescale: input Ciphertext level is too low");
  EXPECT_EQ(ev.Rescale(noMeta, out).Message(), "cannot Rescale: op0.MetaData or opOut.MetaData is nil");
  EXPECT_EQ(ev.RescaleTo(a, rlwe::Scale(), out).Message(), "cannot RescaleTo: minScale is <0");
  EXPECT_EQ(ev.RescaleTo(noMeta, Pow2(45), out).Message(), "cannot RescaleTo: op0.MetaData or opOut.MetaData is nil");
  EXPECT_EQ(ev.RescaleTo(l0, Pow2(45), out).Message(), "cannot RescaleTo: input Ciphertext already at level 0");
  rlwe::Ciphertext zs = a.CopyNew();
  zs.MetaData->scale = rlwe::Scale();
  EXPECT_EQ(ev.RescaleTo(zs, Pow2(45), out).Message(), "cannot RescaleTo: ciphertext scale is <0");
  const rlwe::Ciphertext l00 = l0.CopyNew();
  EXPECT_EQ(ev.SetScale(l0, Pow2(44).Mul(rlwe::NewScale(3))).Message(),
            "cannot SetScale: cannot RescaleTo: input Ciphertext already at level 0");
  EXPECT_TRUE(Same(l0, l00));

  // Multiply-then-add.
  rlwe::Ciphertext acc = env.Encrypt(Random(env.Slots(), 18), 5, Pow2(40));
  EXPECT_EQ(ev.MulThenAdd(a, 0.5, acc).Message(), "cannot MulThenAdd: op0.Scale > opOut.Scale is not supported");
  EXPECT_EQ(ev.MulThenAdd(acc, a, acc).Message(), "cannot MulThenAdd: opOut must be different from op0 and op1");
  EXPECT_EQ(ev.MulThenAdd(a, acc, acc).Message(), "cannot MulThenAdd: opOut must be different from op0 and op1");
  EXPECT_EQ(ev.MulThenAdd(a, notNTT, out).Message(),
            "cannot MulThenAdd: op0.El().IsNTT or op1.El().IsNTT != true");

  // Accumulators beyond op0's degree (both forms) or level (constant form).
  rlwe::Ciphertext deg2 = testhelp::ValueOrStop(ev.MulNew(acc, acc));
  const rlwe::Ciphertext deg20 = deg2.CopyNew();
  const rlwe::Ciphertext low = env.Encrypt(Random(env.Slots(), 19), 3, Pow2(40));
  EXPECT_EQ(ev.MulThenAdd(low, 0.5, deg2).Message(), "cannot MulThenAdd: opOut of degree 2 is above op0's degree 1");
  EXPECT_TRUE(Same(deg2, deg20));
  rlwe::Ciphertext high5 = env.Encrypt(Random(env.Slots(), 20), 5, Pow2(80));
  const rlwe::Ciphertext high50 = high5.CopyNew();
  EXPECT_EQ(ev.MulThenAdd(low, 0.5, high5).Message(), "cannot MulThenAdd: opOut at level 5 is above op0's level 3");
  EXPECT_TRUE(Same(high5, high50));

  // Outside data above the maximal level.
  rlwe::Ciphertext high = a.CopyNew();
  for (auto& p : high.Value) p->Resize(env.params.MaxLevel() + 1);
  EXPECT_EQ(ev.Rescale(high, out).Message(), "cannot Rescale: level cannot be larger than max level");
  EXPECT_EQ(ev.Add(a, high, out).Message(), "cannot Add: level cannot be larger than max level");
}

// A constant whose product with its scale lies outside (-Q/2, Q/2) at the
// operation's level would wrap: every constant path refuses it before the
// output is touched. Level 0 holds a 60-bit modulus.
TEST(CkksEvaluatorFailures, ConstantsBeyondTheModulus) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto m = Random(env.Slots(), 21, 0.5);
  const rlwe::Ciphertext low = env.Encrypt(m, 0), top = env.Encrypt(m, 5);
  rlwe::Ciphertext out = env.Encrypt(m, 5, Pow2(90));
  const rlwe::Ciphertext out0 = out.CopyNew();
  const std::string at0 = " times the scale 3.5184372088832e+13 is beyond the +-Q/2 that level 0 holds";
  EXPECT_EQ(ev.Add(low, 32768.0, out).Message(), "cannot Add: constant 32768" + at0);  // 2^60
  EXPECT_EQ(ev.Sub(low, C(0, -32768), out).Message(), "cannot Sub: constant (0, -32768)" + at0);
  EXPECT_EQ(ev.Mul(top, 1e308, out).Message(),
            "cannot Mul: constant 1e+308 times the scale 1 is beyond the +-Q/2 that level 5 holds");
  EXPECT_EQ(ev.MulThenAdd(top, 1e80, out).Message(),
            "cannot MulThenAdd: constant 1e+80 times the scale 3.5184372088832e+13 is beyond the +-Q/2 that level 5 "
            "holds");
  EXPECT_TRUE(Same(out, out0));
  // A constant may be the caller's number: the log form names none, a real
  // or a complex one, within or beyond the range of a double.
  EXPECT_EQ(utils::TextWithoutValues(ev.Sub(low, C(0, -32768), out)),
            "cannot Sub: constant times the scale 3.5184372088832e+13 is beyond the +-Q/2 that level 0 holds; the "
            "constant is not logged");
  EXPECT_EQ(utils::TextWithoutValues(ev.MulThenAdd(top, 1e80, out)),
            "cannot MulThenAdd: constant times the scale 3.5184372088832e+13 is beyond the +-Q/2 that level 5 holds; "
            "the constant is not logged");
  const double nan = std::nan("");
  const Error notFinite = ev.Mul(top, -std::numeric_limits<double>::infinity(), out);
  EXPECT_EQ(notFinite.Message(), "cannot Mul: constant -inf is not a finite number");
  EXPECT_EQ(utils::TextWithoutValues(notFinite), "cannot Mul: constant is not a finite number; it is not logged");
  EXPECT_EQ(utils::TextWithoutValues(ev.Add(top, C(1, nan), out)),
            "cannot Add: constant is not a finite number; it is not logged");
  EXPECT_TRUE(Same(out, out0));
  // Just inside: 2^13 at scale 2^45 is 2^58, below the 2^59 of half of q0.
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext in, ev.AddNew(low, 8192.0));
  std::vector<C> w = m;
  for (auto& x : w) x += 8192.0;
  EXPECT_GT(Bits(w, env.Decrypt(in)), 25);
}

// A refused operation leaves an output that is neither operand exactly as it
// was, metadata and words, whichever check refuses it. The outputs differ
// from the operands in every field (degree, level, scale, domain flags,
// dimensions, values), so that a write made before the refusal shows.
TEST(CkksEvaluatorFailures, RefusedOperationsLeaveTheOutputUntouched) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  Env noKeys(env.params, {}, false, false);
  Evaluator bare = NewEvaluator(env.params, noKeys.evk);
  const rlwe::Ciphertext a = env.Encrypt(Random(env.Slots(), 31), 5);
  const rlwe::Ciphertext b = env.Encrypt(Random(env.Slots(), 32), 4);
  const rlwe::Ciphertext low = env.Encrypt(Random(env.Slots(), 33), 0);
  const rlwe::Ciphertext a2 = testhelp::ValueOrStop(ev.MulNew(a, b));  // degree 2
  rlwe::Ciphertext notBatched = b.CopyNew();
  notBatched.MetaData->IsBatched = false;
  rlwe::Ciphertext notNTT = b.CopyNew();
  notNTT.MetaData->IsNTT = false;
  rlwe::Ciphertext zeroScale = b.CopyNew();
  zeroScale.MetaData->scale = rlwe::Scale();
  rlwe::Ciphertext d3 = NewCiphertext(env.params, 3, 5);
  d3.MetaData->scale = Pow2(40);
  const std::vector<C> tooLong = Random(env.Slots() + 1, 34);
  const double nan = std::nan("");

  auto odd = [&](int degree, const rlwe::Scale& scale, uint32_t seed) {
    rlwe::Ciphertext c = env.Encrypt(Random(env.Slots(), seed), 3, scale);
    if (degree == 2) c = testhelp::ValueOrStop(ev.MulNew(c, c));
    c.MetaData->scale = scale;
    c.MetaData->IsNTT = false;
    c.MetaData->IsMontgomery = true;
    c.MetaData->IsBatched = false;
    c.MetaData->IsBitReversed = true;
    c.MetaData->LogDimensions = {0, 2};
    return c;
  };
  using Op = std::function<Error(rlwe::Ciphertext&)>;
  struct Case {
    const char* name;
    int outDegree;  // the multiply-then-add checks want an accumulator within op0's degree
    Op op;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Add, batched flags differ", 2, [&](auto& o) { return ev.Add(a, notBatched, o); }, "IsBatched"},
      {"Sub, domains differ", 2, [&](auto& o) { return ev.Sub(a, notNTT, o); }, "IsNTT"},
      {"Add, zero scale", 2, [&](auto& o) { return ev.Add(a, zeroScale, o); }, "must be positive"},
      {"Sub, degree-3 operand to scale", 2, [&](auto& o) { return ev.Sub(a, d3, o); }, "degree 3 cannot be scaled"},
      {"Add, constant beyond Q/2", 2, [&](auto& o) { return ev.Add(low, 32768.0, o); }, "beyond the +-Q/2"},
      {"Sub, constant NaN", 2, [&](auto& o) { return ev.Sub(a, nan, o); }, "not a finite number"},
      {"Add, vector too long", 2, [&](auto& o) { return ev.Add(a, tooLong, o); }, "cannot Embed"},
      {"Mul, total degree 3", 2, [&](auto& o) { return ev.Mul(a2, b, o); }, "total degree cannot exceed 2"},
      {"Mul, domains differ", 2, [&](auto& o) { return ev.Mul(a, notNTT, o); }, "IsNTT"},
      {"MulRelin, no key", 2, [&](auto& o) { return bare.MulRelin(a, b, o); }, "relineariztion key is missing"},
      {"Mul, constant beyond Q/2", 2, [&](auto& o) { return ev.Mul(a, 1e308, o); }, "beyond the +-Q/2"},
      {"Mul, vector too long", 2, [&](auto& o) { return ev.Mul(a, tooLong, o); }, "cannot Embed"},
      {"MulThenAdd, batched flags differ", 1, [&](auto& o) { return ev.MulThenAdd(a, notBatched, o); }, "IsBatched"},
      {"MulRelinThenAdd, no key", 1, [&](auto& o) { return bare.MulRelinThenAdd(a, b, o); }, "key is missing"},
      {"MulThenAdd, constant beyond Q/2", 1, [&](auto& o) { return ev.MulThenAdd(a, 1e80, o); }, "beyond the +-Q/2"},
      {"MulThenAdd, constant NaN", 1, [&](auto& o) { return ev.MulThenAdd(a, nan, o); }, "not a finite number"},
      {"MulThenAdd, vector too long", 1, [&](auto& o) { return ev.MulThenAdd(a, tooLong, o); }, "cannot Embed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rlwe::Ciphertext out = odd(c.outDegree, c.outDegree == 2 ? Pow2(70) : Pow2(100), 35);
    const rlwe::Ciphertext out0 = out.CopyNew();
    const Error e = c.op(out);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.Message(), ::testing::HasSubstr(c.want));
    EXPECT_TRUE(Same(out, out0));
  }
}

// Scale and level management.
TEST(CkksEvaluatorScale, RescaleToScaleUpSetScaleDropLevel) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto m = Random(env.Slots(), 19, 0.5);
  // RescaleTo from 2^90 with minScale 2^45: one modulus dropped.
  rlwe::Ciphertext a = env.Encrypt(m, 5, Pow2(90));
  rlwe::Ciphertext out = NewCiphertext(env.params, 1, 5);
  ASSERT_TRUE(ev.RescaleTo(a, Pow2(45), out).Ok());
  EXPECT_EQ(out.Level(), 4);
  EXPECT_EQ(Exact(out.MetaData->scale), Round128(Exact(Pow2(90)) / Q(env.params.Q()[5])));
  EXPECT_GT(Bits(m, env.Decrypt(out)), 25);
  // From 2^135: two moduli, each division rounded to 128 bits.
  ASSERT_TRUE(ev.RescaleTo(env.Encrypt(m, 5, Pow2(135)), Pow2(45), out).Ok());
  EXPECT_EQ(out.Level(), 3);
  EXPECT_EQ(Exact(out.MetaData->scale),
            Round128(Round128(Exact(Pow2(135)) / Q(env.params.Q()[5])) / Q(env.params.Q()[4])));
  EXPECT_GT(Bits(m, env.Decrypt(out)), 25);
  // A first division below minScale/2 drops nothing and copies.
  const rlwe::Ciphertext b = env.Encrypt(m, 5, Pow2(45));
  rlwe::Ciphertext copy = NewCiphertext(env.params, 1, 2);
  ASSERT_TRUE(ev.RescaleTo(b, Pow2(45), copy).Ok());
  EXPECT_TRUE(Same(copy, b));
  // ScaleUp by 2.7 multiplies by 2 and labels with 2.7.
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext up, ev.ScaleUpNew(b, rlwe::NewScale(2.7)));
  EXPECT_EQ(Exact(up.MetaData->scale), mpq_class(Exact(Pow2(45)) * Exact(rlwe::NewScale(2.7))));
  std::vector<C> w(m.size());
  for (size_t i = 0; i < m.size(); ++i) w[i] = m[i] * (2 / 2.7);
  EXPECT_GT(Bits(w, env.Decrypt(up)), 25);
  // SetScale to a scale that is not a multiple of the current one.
  rlwe::Ciphertext c = b.CopyNew();
  const rlwe::Scale target = rlwe::NewScale(uint64_t{3} << 43);
  ASSERT_TRUE(ev.SetScale(c, target).Ok());
  EXPECT_EQ(Exact(c.MetaData->scale), Exact(target));
  EXPECT_EQ(c.Level(), 4);
  EXPECT_GT(Bits(m, env.Decrypt(c)), 25);
  // DropLevel.
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext dropped, ev.DropLevelNew(b, 2));
  EXPECT_EQ(dropped.Level(), 3);
  EXPECT_EQ(b.Level(), 5);
  EXPECT_GT(Bits(m, env.Decrypt(dropped)), 25);
  rlwe::Ciphertext d = b.CopyNew();
  ASSERT_TRUE(ev.DropLevel(d, 0).Ok());
  EXPECT_TRUE(Same(d, b));
  EXPECT_FALSE(ev.DropLevel(d, 6).Ok());
  EXPECT_FALSE(ev.DropLevel(d, -1).Ok());
  EXPECT_TRUE(Same(d, b));
}

// Two moduli per rescaling (default scale above 2^64).
TEST(CkksEvaluatorScale, TwoModuliPerRescaling) {
  static Env env(MakeParams(6, {60, 40, 40, 40, 40}, {61}, 80));
  Evaluator ev = env.Eval();
  const auto m = Random(env.Slots(), 20, 0.5);
  rlwe::Ciphertext one = env.Encrypt(m, 1);
  rlwe::Ciphertext out = NewCiphertext(env.params, 1, 4);
  EXPECT_EQ(ev.Rescale(one, out).Message(), "cannot Rescale: input Ciphertext level is too low");
  const rlwe::Ciphertext top = env.Encrypt(m, 4);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext sq, ev.MulRelinNew(top, top));
  ASSERT_TRUE(ev.Rescale(sq, out).Ok());
  EXPECT_EQ(out.Level(), 2);
  // Two divisions, each rounded to 128 bits.
  EXPECT_EQ(Exact(out.MetaData->scale),
            Round128(Round128(Exact(Pow2(160)) / Q(env.params.Q()[4])) / Q(env.params.Q()[3])));
  std::vector<C> w(m.size());
  for (size_t i = 0; i < m.size(); ++i) w[i] = m[i] * m[i];
  EXPECT_GT(Bits(w, env.Decrypt(out)), 20);
  // A non-integral constant takes the scale of one rescaling: two moduli,
  // which level 1 has and level 0 has not.
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext quarter, ev.MulNew(env.Encrypt(m, 1), 0.25));
  EXPECT_EQ(Exact(quarter.MetaData->scale), Exact(Pow2(80)) * Q(env.params.Q()[1]) * Q(env.params.Q()[0]));
  // Level 0 (2^60) cannot hold these values at 2^80: zeros stand for them.
  EXPECT_EQ(ev.MulNew(env.Encrypt(std::vector<C>(m.size()), 0), 0.25).Err().Message(),
            "cannot Mul: level 0 is below the 2 moduli that one rescaling removes");
}

// With one modulus per rescaling, a non-integral constant at level 0 takes
// q0 as its scale; from 1/2 on its scaled value is q0/2 or more, which the
// level cannot hold.
TEST(CkksEvaluatorScale, ConstantAtLevelZero) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const rlwe::Ciphertext low = env.Encrypt(Random(env.Slots(), 22, 0.5), 0);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext quarter, ev.MulNew(low, 0.25));
  EXPECT_EQ(quarter.Level(), 0);
  EXPECT_EQ(Exact(quarter.MetaData->scale), Exact(Pow2(45)) * Q(env.params.Q()[0]));
  EXPECT_EQ(ev.MulNew(low, 0.5).Err().Message(),
            "cannot Mul: constant 0.5 times the scale " + utils::FormatFloatV(static_cast<double>(env.params.Q()[0])) +
                " is beyond the +-Q/2 that level 0 holds");
}

// Multiply-then-add: the constant forms at a smaller and at an equal scale,
// the vector form, and the element form with and without raising.
TEST(CkksEvaluatorMulThenAdd, Forms) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto m0 = Random(env.Slots(), 21, 0.5), m1 = Random(env.Slots(), 22, 0.5), ma = Random(env.Slots(), 23, 0.5);
  const int lvl = 3;
  const rlwe::Ciphertext x = env.Encrypt(m0, lvl, Pow2(40));
  const mpq_class q3(mpz_class(std::to_string(env.params.Q()[lvl])));
  struct Case {
    const char* name;
    rlwe::Scale accScale;
    Operand k;
    C kv;
    mpq_class wantScale;
  };
  const std::vector<Case> cases = {
      {"smaller op0 scale", Pow2(80), 0.5, 0.5, Exact(Pow2(80))},
      {"equal scales, integer", Pow2(40), 2, 2, Exact(Pow2(40))},
      {"equal scales, 0.5 raises by q3", Pow2(40), 0.5, 0.5, Exact(Pow2(40)) * q3},
      {"equal scales, complex", Pow2(40), C(0.5, -1), C(0.5, -1), Exact(Pow2(40)) * q3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rlwe::Ciphertext acc = env.Encrypt(ma, lvl, c.accScale);
    ASSERT_TRUE(ev.MulThenAdd(x, c.k, acc).Ok());
    EXPECT_EQ(Exact(acc.MetaData->scale), c.wantScale);
    std::vector<C> w(ma.size());
    for (size_t i = 0; i < w.size(); ++i) w[i] = ma[i] + m0[i] * c.kv;
    EXPECT_GT(Bits(w, env.Decrypt(acc)), 20);
  }
  // A vector at equal scales raises the accumulator by q_level.
  rlwe::Ciphertext acc = env.Encrypt(ma, lvl, Pow2(40));
  ASSERT_TRUE(ev.MulThenAdd(x, m1, acc).Ok());
  EXPECT_EQ(Exact(acc.MetaData->scale), mpq_class(Exact(Pow2(40)) * q3));
  std::vector<C> w(ma.size());
  for (size_t i = 0; i < w.size(); ++i) w[i] = ma[i] + m0[i] * m1[i];
  EXPECT_GT(Bits(w, env.Decrypt(acc)), 20);

  // Element form: the accumulator at 2^40 is raised to the product's 2^80
  // (ratio 2^40); with and without relinearization.
  const rlwe::Ciphertext y = env.Encrypt(m1, lvl, Pow2(40));
  for (bool relin : {false, true}) {
    rlwe::Ciphertext e = env.Encrypt(ma, lvl, Pow2(40));
    ASSERT_TRUE((relin ? ev.MulRelinThenAdd(x, y, e) : ev.MulThenAdd(x, y, e)).Ok());
    EXPECT_EQ(e.Degree(), relin ? 1 : 2);
    EXPECT_EQ(Exact(e.MetaData->scale), Exact(Pow2(80)));
    EXPECT_GT(Bits(w, env.Decrypt(e)), 20);
  }
  // Into a degree-2 accumulator, relinearized: degree 2, its third polynomial unchanged.
  rlwe::Ciphertext acc2 = testhelp::ValueOrStop(ev.MulNew(x, y));
  const rlwe::Ciphertext acc20 = acc2.CopyNew();
  ASSERT_TRUE(ev.MulRelinThenAdd(x, y, acc2).Ok());
  EXPECT_EQ(acc2.Degree(), 2);
  EXPECT_TRUE(acc2.Value[2]->Equal(acc20.Value[2]));
  // Ratio 1.5 does not raise; ratio 2 does.
  for (const auto& [s, raised] : std::vector<std::pair<rlwe::Scale, bool>>{
           {rlwe::NewScale(uint64_t{1} << 40).Mul(Pow2(39)).Mul(rlwe::NewScale(uint64_t{4})).Div(rlwe::NewScale(uint64_t{3})), false},
           {Pow2(79), true}}) {
    rlwe::Ciphertext e = env.Encrypt(ma, lvl, s);
    ASSERT_TRUE(ev.MulThenAdd(x, y, e).Ok());
    EXPECT_EQ(Exact(e.MetaData->scale), raised ? Exact(Pow2(80)) : Exact(s));
  }
}

// Multiply, relinearize and rescale at N = 2^14, scale 2^45 (a smaller ring
// under emulation in the 32-bit flavour).
TEST(CkksEvaluatorPrecision, MulRelinRescale) {
  const int logN = kLinux386 ? 10 : 14;
  Env env(MakeParams(logN, {60, 45, 45, 45}, {61, 61}, 45));
  Evaluator ev = env.Eval();
  const auto m0 = Random(env.Slots(), 24), m1 = Random(env.Slots(), 25);
  const rlwe::Ciphertext a = env.Encrypt(m0, 3), b = env.Encrypt(m1, 3);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext r, ev.MulRelinNew(a, b));
  ASSERT_TRUE(ev.Rescale(r, r).Ok());
  std::vector<C> w(m0.size());
  for (size_t i = 0; i < w.size(); ++i) w[i] = m0[i] * m1[i];
  EXPECT_GE(Bits(w, env.Decrypt(r)), 26);
}

// The scheme interface reaches the same operations.
TEST(CkksEvaluatorInterface, ThroughTheSchemeInterface) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  schemes::Evaluator& iface = ev;
  const rlwe::Ciphertext a = env.Encrypt(Random(env.Slots(), 26), 4);
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext viaIface, iface.MulRelinNew(a, a));
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext direct, ev.MulRelinNew(a, a));
  EXPECT_TRUE(Same(viaIface, direct));
  EXPECT_TRUE(iface.GetRLWEParameters().Equal(env.params));
  EXPECT_EQ(iface.GetBuffQP().size(), 6u);
  EXPECT_EQ(iface.GetBuffCt().Degree(), 2);
  // Copies: a shallow copy computes the same; WithKey binds another key set.
  Evaluator copy = ev.ShallowCopy();
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext viaCopy, copy.MulRelinNew(a, a));
  EXPECT_TRUE(Same(viaCopy, direct));
  Evaluator keyless = ev.WithKey(rlwe::NewMemEvaluationKeySet(nullptr, {}));
  EXPECT_FALSE(keyless.MulRelinNew(a, a).Ok());
}

// Scratch is made on first use; once an operation has run, later calls
// allocate nothing, whatever the level of the ciphertext and the kind of the
// operand: no polynomial row (the plaintext view of a slot vector below the
// top level must not give up rows of the shared scratch), no metadata copy,
// no scalar vector.
TEST(CkksEvaluatorScratch, OperationsAllocateNothingOnceWarm) {
  Env& env = Small();
  Evaluator ev = env.Eval();
  const auto m = Random(env.Slots(), 21, 0.5);
  const std::vector<C> v = Random(env.Slots(), 22, 0.5);
  const rlwe::Ciphertext ct5 = env.Encrypt(Random(env.Slots(), 23, 0.5), 5);
  const std::vector<int> levels = {5, 3, 0, 3, 5};
  struct Slot {
    rlwe::Ciphertext in, other, scaled, out, acc;
  };
  std::vector<Slot> at;
  for (int level : levels) {
    rlwe::Ciphertext other = ct5.CopyNew();
    other.Resize(1, level);
    // At three times the scale: addition multiplies the other operand by 3.
    rlwe::Ciphertext scaled = other.CopyNew();
    scaled.MetaData->scale = scaled.MetaData->scale.Mul(rlwe::NewScale(3));
    at.push_back({env.Encrypt(m, level), std::move(other), std::move(scaled), NewCiphertext(env.params, 2, level),
                  NewCiphertext(env.params, 2, level)});
    at.back().acc.Resize(1, level);
    ASSERT_FALSE(ev.Mul(at.back().in, 0.0, at.back().acc));
  }
  using Call = std::function<Error(Slot&)>;
  const std::vector<std::pair<const char*, Call>> ops = {
      {"Add vector", [&](Slot& s) { return ev.Add(s.in, v, s.out); }},
      {"Mul vector", [&](Slot& s) { return ev.Mul(s.in, v, s.out); }},
      {"MulThenAdd vector", [&](Slot& s) { return ev.MulThenAdd(s.in, v, s.acc); }},
      {"MulThenAdd vector, accumulator raised", [&](Slot& s) {
         s.acc.MetaData->scale = s.in.MetaData->scale;
         return ev.MulThenAdd(s.in, v, s.acc);
       }},
      {"Add constant", [&](Slot& s) { return ev.Add(s.in, C(0.25, -0.5), s.out); }},
      {"Mul constant", [&](Slot& s) { return ev.Mul(s.in, 0.25, s.out); }},
      {"Mul integer", [&](Slot& s) { return ev.Mul(s.in, int64_t{3}, s.out); }},
      {"MulThenAdd constant", [&](Slot& s) { return ev.MulThenAdd(s.in, 0.25, s.acc); }},
      {"Add ciphertext", [&](Slot& s) { return ev.Add(s.in, s.other, s.out); }},
      {"Add ciphertext at another scale", [&](Slot& s) { return ev.Add(s.in, s.scaled, s.out); }},
      {"Mul ciphertext", [&](Slot& s) { return ev.Mul(s.in, s.other, s.out); }},
      {"MulRelin ciphertext", [&](Slot& s) { return ev.MulRelin(s.in, s.other, s.out); }},
      {"MulThenAdd ciphertext", [&](Slot& s) { return ev.MulThenAdd(s.in, s.other, s.out); }},
      {"Relinearize", [&](Slot& s) {
         if (Error e = ev.Mul(s.in, s.other, s.out)) return e;
         alloccount::count = 0;  // only the relinearization is counted
         return ev.Relinearize(s.out, s.acc);
       }},
      {"Rescale", [&](Slot& s) {
         if (s.in.Level() == 0) return Error{};
         s.out.Resize(1, s.in.Level() - 1);
         return ev.Rescale(s.in, s.out);
       }},
  };
  for (const auto& [name, call] : ops) {
    SCOPED_TRACE(name);
    // The first pass makes the scratch and gives each output its shape.
    for (Slot& s : at) ASSERT_FALSE(call(s));
    for (size_t i = 0; i < levels.size(); ++i) {
      SCOPED_TRACE("level " + std::to_string(levels[i]));
      alloccount::count = 0;
      alloccount::counting = true;
      const Error e = call(at[i]);
      alloccount::counting = false;
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(alloccount::count.load(), 0);
    }
  }
}

}  // namespace
}  // namespace pelorin::schemes::ckks
