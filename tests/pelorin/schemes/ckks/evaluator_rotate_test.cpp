/*
 * Tests CKKS rotations, conjugation, hoisted rotations, inner sums and averages, and their error
 * messages, each against a model computed on the plaintext slot vector. Every test shares the
 * environment built once by Rot(), whose Galois keys cover the rotations used here. Rotated gives
 * the expected slot permutation. Rotation results must match it to more than 25 bits, and sums and
 * averages to more than 20. RotateAndAddOf lets one test body compile whether or not the evaluator
 * has RotateAndAdd.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/schemes/ckks/evaluator_test_util.hpp"

namespace pelorin::schemes::ckks {
namespace {

using namespace testenv;  // NOLINT

// N = 64 (32 slots); keys for rotations 1, 3, -2, 5, the inner sums below
// and conjugation.
Env& Rot() {
  // The static lambda runs once, on the first call, so key generation is paid once and every test
  // sees the same parameters and keys.
  static Env env = [] {
    Parameters p = MakeParams(6, {60, 45, 45}, {61}, 45);
    std::vector<int> rots = {1, 3, -2, 5};
    // Each Galois element that InnerSum needs for these (batch, n) pairs is turned back into a
    // rotation index by discrete log, so that Env generates a key for it.
    for (const auto& [batch, n] : std::vector<std::pair<int, int>>{{1, 32}, {4, 8}, {2, 4}, {8, 4}, {1, 5}})
      for (uint64_t g : p.GaloisElementsForInnerSum(batch, n)) rots.push_back(static_cast<int>(p.SolveDiscreteLogGaloisElement(g)));
    return Env(p, rots, true);
  }();
  return env;
}

// RotateAndAdd where the flavour has it (the 32-bit flavour has none).
template <class E>
constexpr bool kHasRotateAndAdd = requires(E& e, const rlwe::Ciphertext& c, rlwe::Ciphertext& o) {
  // The requires-expression only checks that this call is well formed; nothing is evaluated.
  e.RotateAndAdd(c, 1, 1, o);
};
static_assert(kHasRotateAndAdd<Evaluator> == !kLinux386);

template <class E>
Error RotateAndAddOf(E& ev, const rlwe::Ciphertext& a, int batch, int n, rlwe::Ciphertext& out) {
  // if constexpr discards the branch not taken, so the RotateAndAdd call is never instantiated for
  // a flavour that lacks it.
  if constexpr (kHasRotateAndAdd<E>) {
    return ev.RotateAndAdd(a, batch, n, out);
  } else {
    return Error::New("no RotateAndAdd");
  }
}

std::vector<C> Rotated(const std::vector<C>& v, int k) {
  const int n = static_cast<int>(v.size());
  std::vector<C> out(v.size());
  // The double modulo keeps negative shifts in range. With n = 32, k = -2 and i = 0: (0 - 2) % 32
  // is -2, adding 32 gives 30, and 30 % 32 is 30, so out[0] = v[30]. A positive k moves slots
  // left: out[i] = v[i + k].
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = v[static_cast<size_t>(((i + k) % n + n) % n)];
  return out;
}

TEST(CkksEvaluatorRotate, RotationsAndConjugationAgainstSlotPermutations) {
  Env& env = Rot();
  Evaluator ev = env.Eval();
  const auto m = Random(env.Slots(), 1);
  const rlwe::Ciphertext a = env.Encrypt(m, 2);
  const int nthRoot = static_cast<int>(env.params.RingQ()->NthRoot());
  // nthRoot is 128 for N = 64, so 1 + nthRoot = 129, which is 1 modulo 32 slots. Rotated therefore
  // expects a rotation by 1.
  for (int k : {0, 1, 3, -2, 5, 1 + nthRoot}) {
    ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext r, ev.RotateNew(a, k));
    EXPECT_GT(Bits(Rotated(m, k), env.Decrypt(r)), 25) << k;
  }
  // Rotation 0 needs no key.
  Evaluator bare = NewEvaluator(env.params);
  // This evaluator holds no keys, so rotation 0 must succeed without any key and give back bits
  // identical to the input.
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext r0, bare.RotateNew(a, 0));
  EXPECT_TRUE(Same(r0, a));
  ASSERT_OK_AND_ASSIGN(rlwe::Ciphertext c, ev.ConjugateNew(a));
  std::vector<C> conj(m.size());
  for (size_t i = 0; i < m.size(); ++i) conj[i] = std::conj(m[i]);
  EXPECT_GT(Bits(conj, env.Decrypt(c)), 25);
  // In place gives the same bits.
  rlwe::Ciphertext x = a.CopyNew();
  ASSERT_TRUE(ev.Rotate(x, 3, x).Ok());
  EXPECT_TRUE(Same(x, testhelp::ValueOrStop(ev.RotateNew(a, 3))));

  // Hoisted: one decomposition, the same results as plain rotations.
  const std::vector<int> rots = {1, 3, -2, 0, 3};
  ASSERT_OK_AND_ASSIGN(RotationMap hoisted, ev.RotateHoistedNew(a, rots));
  // The duplicate 3 collapses, so the five requested rotations give four entries, and rotation 0
  // is one of them.
  EXPECT_EQ(hoisted.size(), 4u);
  for (const auto& [k, ct] : hoisted) EXPECT_GT(Bits(Rotated(m, k), env.Decrypt(ct)), 25) << k;
  ASSERT_OK_AND_ASSIGN(RotationMap none, ev.RotateHoistedNew(a, std::vector<int>{}));
  EXPECT_TRUE(none.empty());
  std::span<ring::ringqp::Poly> decomp = ev.GetBuffDecompQP();
  // This fills the evaluator's decomposition buffer from a.Value[1]. It must run before
  // RotateHoistedLazyNew, which reads that buffer.
  ev.DecomposeNTT(a.Level(), env.params.MaxLevelP(), env.params.PCount(), a.Value[1], true, decomp);
  ASSERT_OK_AND_ASSIGN(RotationQPMap lazy, ev.RotateHoistedLazyNew(a.Level(), std::vector<int>{0, 1, 3}, a, decomp));
  // Unlike the hoisted map above, the lazy map has no entry for rotation 0.
  EXPECT_EQ(lazy.size(), 2u);
  EXPECT_EQ(lazy.count(0), 0u);
}

TEST(CkksEvaluatorRotate, MissingKeysAndOutputsLeaveEverythingUnchanged) {
  Env& env = Rot();
  Evaluator ev = env.Eval();
  const rlwe::Ciphertext a = env.Encrypt(Random(env.Slots(), 2), 2);
  rlwe::Ciphertext out = env.Encrypt(Random(env.Slots(), 3), 2);
  const rlwe::Ciphertext out0 = out.CopyNew();
  // The expected message names this Galois element twice. Rotation 7 has no key, so the call
  // fails.
  const uint64_t g7 = env.params.GaloisElement(7);
  EXPECT_EQ(ev.Rotate(a, 7, out).Message(),
            fmt::format("cannot Rotate: cannot apply Automorphism: GaloisKey[{}] is nil: key for galEl {} = 5^{{7}} key is missing", g7, g7));
  EXPECT_TRUE(Same(out, out0));
  RotationMap outs;
  outs.emplace(1, out.CopyNew());
  outs.emplace(7, out.CopyNew());
  // The call fails as a whole, so the output already present for rotation 1 must stay as it was.
  EXPECT_FALSE(ev.RotateHoisted(a, std::vector<int>{1, 7}, outs).Ok());
  EXPECT_TRUE(Same(outs.at(1), out0));
  // Every requested rotation needs a prepared entry in outs. Rotation 2 has none.
  EXPECT_EQ(ev.RotateHoisted(a, std::vector<int>{1, 2}, outs).Message(),
            "cannot RotateHoisted: no output ciphertext for rotation 2");
  EXPECT_TRUE(Same(outs.at(1), out0));
  // Conjugation on the conjugate-invariant ring.
  static Env ci(MakeParams(6, {60, 45}, {61}, 45, ring::Type::ConjugateInvariant), {}, false, false);
  Evaluator cev = ci.Eval();
  const rlwe::Ciphertext b = ci.Encrypt(std::vector<C>(ci.Slots(), C(0.5, 0)), 1);
  EXPECT_EQ(cev.ConjugateNew(b).Err().Message(),
            "cannot Conjugate: method is not supported when parameters.RingType() == ring.ConjugateInvariant");
}

// Inner sums and averages against their definitions.
TEST(CkksEvaluatorRotate, InnerSumAndAverage) {
  Env& env = Rot();
  Evaluator ev = env.Eval();
  const auto m = Random(env.Slots(), 4);
  const rlwe::Ciphertext a = env.Encrypt(m, 2);
  const int slots = static_cast<int>(env.Slots());
  for (const auto& [batch, n] : std::vector<std::pair<int, int>>{{1, 32}, {4, 8}, {2, 4}, {8, 4}}) {
    rlwe::Ciphertext out = NewCiphertext(env.params, 1, 2);
    ASSERT_TRUE(ev.InnerSum(a, batch, n, out).Ok()) << batch << " " << n;
    std::vector<C> want(m.size());
    for (int i = 0; i < slots; ++i)
      for (int j = 0; j < n; ++j) want[static_cast<size_t>(i)] += m[static_cast<size_t>((i + j * batch) % slots)];
    EXPECT_GT(Bits(want, env.Decrypt(out)), 20) << batch << " " << n;
  }
  for (int logBatch : {0, 2, 5}) {
    rlwe::Ciphertext avg = a.CopyNew();
    ASSERT_TRUE(ev.Average(avg, logBatch, avg).Ok()) << logBatch;
    // With logBatch 5, batch is 32 and n is 1, so the average is the input itself. With logBatch
    // 0, every slot gets the mean of all 32 slots.
    const int batch = 1 << logBatch, n = slots / batch;
    std::vector<C> want(m.size());
    for (int i = 0; i < slots; ++i) {
      for (int j = 0; j < n; ++j) want[static_cast<size_t>(i)] += m[static_cast<size_t>((i + j * batch) % slots)];
      want[static_cast<size_t>(i)] /= n;
    }
    EXPECT_GT(Bits(want, env.Decrypt(avg)), 20) << logBatch;
    // A distinct output takes ctIn's level and metadata and gives the same.
    rlwe::Ciphertext other = NewCiphertext(env.params, 1, 1);
    ASSERT_TRUE(ev.Average(a, logBatch, other).Ok());
    EXPECT_TRUE(Same(other, avg));
  }
}

TEST(CkksEvaluatorRotate, Messages) {
  Env& env = Rot();
  Evaluator ev = env.Eval();
  const rlwe::Ciphertext a = env.Encrypt(Random(env.Slots(), 5), 2);
  rlwe::Ciphertext out = NewCiphertext(env.params, 1, 2);
  rlwe::Ciphertext a16 = a.CopyNew();
  // Cols = 4 makes the metadata claim 2^4 = 16 slots while the data is unchanged, which trips the
  // slot-count checks.
  a16.MetaData->LogDimensions.Cols = 4;
  if constexpr (!kLinux386) {
    EXPECT_EQ(ev.InnerSum(a, 0, 4, out).Message(), "innersum: invalid parameter (n <= 0 or batchSize <= 0)");
    EXPECT_EQ(ev.InnerSum(a, 4, -1, out).Message(), "innersum: invalid parameter (n <= 0 or batchSize <= 0)");
    // 4·8 = 32 exceeds the 16 claimed slots.
    EXPECT_EQ(ev.InnerSum(a16, 4, 8, out).Message(), "innersum: invalid parameters (n*batchSize=32 > #slots=16)");
    EXPECT_EQ(ev.InnerSum(a16, 4, 3, out).Message(),
              "innersum: invalid parameters (n*batchSize=12 does not divide #slots=16)");
    EXPECT_EQ(RotateAndAddOf(ev, a, 4, 0, out).Message(), "partialtrace: invalid parameter (n = 0 or batchSize = 0)");
  } else {
    // The 32-bit flavour reports the partialtrace message for n = 0.
    EXPECT_EQ(ev.InnerSum(a, 4, 0, out).Message(), "partialtrace: invalid parameter (n = 0 or batchSize = 0)");
  }
  rlwe::Ciphertext t = testhelp::ValueOrStop(ev.MulNew(a, a));
  // MulNew does not relinearize, so t has degree 2, which Average refuses.
  EXPECT_EQ(ev.Average(t, 1, t).Message(), "cannot Average: ctIn.Degree() != 1 or opOut.Degree() != 1");
  // A logBatch of 6 means a batch of 64, which exceeds the 32 slots.
  EXPECT_EQ(ev.Average(a, 6, out).Message(), "cannot Average: batchSize must be smaller or equal to the number of slots");
  const rlwe::Ciphertext out0 = out.CopyNew();
  // A negative logBatch is refused before out is written.
  EXPECT_FALSE(ev.Average(a, -1, out).Ok());
  EXPECT_TRUE(Same(out, out0));
  // A freshly encrypted a has degree 1, so there is nothing to relinearize.
  EXPECT_EQ(ev.RelinearizeNew(a).Err().Message(), "cannot relinearize: ctIn.Degree() should be 2 but is 1");
}

}  // namespace
}  // namespace pelorin::schemes::ckks
