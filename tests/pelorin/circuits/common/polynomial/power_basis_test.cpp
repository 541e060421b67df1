/*
 * Tests a power basis, a map from integer keys to ciphertexts tagged with a monomial or Chebyshev
 * basis. The tests cover its byte form, round trips through whole buffers and through short-read
 * streams, and refusal of truncated or mis-tagged input. They check that GenPower needs an
 * evaluator and leaves present entries untouched, and that lazy powers stay at degree 2 until
 * another power is built from them. They also check that decrypted powers match x^n or T_n(x) to
 * at least 20 bits. One CKKS environment is built for the whole suite, and every test shares its
 * keys and evaluator.
 */
#include "pelorin/circuits/common/polynomial/power_basis.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_env.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "testing/result.hpp"

namespace pelorin::circuits::common::polynomial {
namespace {

using testenv::C;
using utils::bignum::Basis;

class PowerBasisTest : public ::testing::Test {
 protected:
  // SmallParams(5) gives five 40-bit levels above the 50-bit modulus, enough for the rescalings
  // GenPower(6) performs on a level-5 input. The environment lives until the suite ends.
  static void SetUpTestSuite() { env_ = new testenv::Env(testenv::SmallParams(5)); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static testenv::Env& env() { return *env_; }
  static testenv::Env* env_;
};
testenv::Env* PowerBasisTest::env_ = nullptr;

// Stops the test if marshalling fails; the result is spliced as each entry's own bytes into the
// expected form.
std::vector<uint8_t> Bytes(const core::rlwe::Ciphertext& ct) { return testhelp::ValueOrStop(ct.MarshalBinary()); }

// Appends the low width bytes of v, lowest first; e.g. v=2, width 4 gives 02 00 00 00. A negative
// key cast to uint64 is written as its two's complement, so -3 becomes FD then seven FF.
void PutWord(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST_F(PowerBasisTest, ByteForm) {
  const auto x = env().Encrypt(testenv::RandomReal(env().Slots(), 1), 2);
  const auto y = env().Encrypt(testenv::RandomReal(env().Slots(), 2), 1);
  PowerBasis pb = NewPowerBasis(x, Basis::Chebyshev);
  // Adds key -3 beside the key 1 that NewPowerBasis made, so the ascending-key rule must put y's
  // entry first.
  pb.Value.insert_or_assign(-3, y);

  // Basis byte, 4-byte count, then per key in ascending order the 8-byte
  // key and the ciphertext's own form.
  std::vector<uint8_t> want{1};
  PutWord(want, 2, 4);
  PutWord(want, static_cast<uint64_t>(int64_t{-3}), 8);
  const auto by = Bytes(y);
  want.insert(want.end(), by.begin(), by.end());
  PutWord(want, 1, 8);
  const auto bx = Bytes(x);
  want.insert(want.end(), bx.begin(), bx.end());

  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> got, pb.MarshalBinary());
  EXPECT_EQ(got, want);
  // BinarySize has to equal the exact marshalled length, not an upper bound.
  EXPECT_EQ(pb.BinarySize(), static_cast<int64_t>(want.size()));

  PowerBasis back;
  ASSERT_TRUE(back.UnmarshalBinary(got).Ok());
  EXPECT_EQ(back.Basis, Basis::Chebyshev);
  ASSERT_EQ(back.Value.size(), 2u);
  EXPECT_TRUE(back.Value.at(1).Equal(x));
  EXPECT_TRUE(back.Value.at(-3).Equal(y));

  // Through a plain sink and a plain source with short reads.
  utils::buffer::VectorSink sink;
  ASSERT_TRUE(pb.WriteTo(static_cast<utils::buffer::Sink&>(sink)).err.Ok());
  EXPECT_EQ(sink.bytes, want);
  // Serves want in short pieces, so ReadFrom has to assemble each field across several reads, and
  // rr.n must still count every byte.
  utils::buffer::SpanSource src(want, 7);
  PowerBasis streamed;
  const auto rr = streamed.ReadFrom(static_cast<utils::buffer::Source&>(src));
  ASSERT_TRUE(rr.err.Ok()) << rr.err.Message();
  EXPECT_EQ(rr.n, static_cast<int64_t>(want.size()));
  EXPECT_EQ(testhelp::ValueOrStop(streamed.MarshalBinary()), want);

  // Cut short: end of stream; a basis other than monomial or Chebyshev: refused.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{12}, want.size() - 1}) {
    PowerBasis t;
    EXPECT_TRUE(utils::Is(t.UnmarshalBinary(std::span<const uint8_t>(want.data(), cut)), utils::ErrEOF())) << cut;
  }
  // Any basis byte other than 0 or 1 is refused with the exact message below.
  want[0] = 2;
  PowerBasis t;
  EXPECT_EQ(t.UnmarshalBinary(want).Message(),
            "cannot ReadFrom: invalid polynomial basis 2, want 0 (monomial) or 1 (Chebyshev)");
}

TEST_F(PowerBasisTest, GenPowerNeedsAnEvaluatorAndKeepsPresentPowers) {
  const auto x = env().Encrypt(testenv::RandomReal(env().Slots(), 3), 5);
  PowerBasis pb = NewPowerBasis(x, Basis::Monomial);
  // A null evaluator is refused before any power is made.
  EXPECT_EQ(pb.GenPower(2, false, nullptr).Message(), "cannot GenPower: EvaluatorInterface is nil");

  ASSERT_TRUE(pb.GenPower(4, false, env().eval.get()).Ok());
  // Snapshot after X^4 exists. Asking again for 4, or for the present X^2 with lazy set, must
  // leave the bytes unchanged.
  const auto before = testhelp::ValueOrStop(pb.MarshalBinary());
  ASSERT_TRUE(pb.GenPower(4, false, env().eval.get()).Ok());
  ASSERT_TRUE(pb.GenPower(2, true, env().eval.get()).Ok());
  EXPECT_EQ(testhelp::ValueOrStop(pb.MarshalBinary()), before);
  // The caller's ciphertext is not the basis's entry 1.
  EXPECT_TRUE(pb.Value.at(1).Equal(x));
  // Entry 1 holds x's values in a polynomial distinct from x's own.
  EXPECT_FALSE(pb.Value.at(1).Value[0].Same(x.Value[0]));

  // A failing power generation passes the scheme evaluator's error up with
  // the indices on the way.
  const auto low = env().Encrypt(testenv::RandomReal(env().Slots(), 3), 0);
  // At level 0 there is no modulus left to rescale by, so building X^2 fails.
  PowerBasis shallow = NewPowerBasis(low, Basis::Monomial);
  const Error e = shallow.GenPower(4, false, env().eval.get());
  ASSERT_FALSE(e.Ok());
  // rfind at position 0 tests for a prefix: each recursion level wraps the error with the index it
  // was building, ahead of the evaluator's own text.
  EXPECT_EQ(e.Message().rfind("genpower: p.Value[4]: genpower: rescale[a]: p.Value[2]: ", 0), 0u) << e.Message();
}

TEST_F(PowerBasisTest, LazyPowersAreRelinearizedWhenUsed) {
  const auto x = env().Encrypt(testenv::RandomReal(env().Slots(), 4), 5);
  struct Case {
    int64_t n;
    bool lazy;
    std::map<int64_t, int> degrees;
  };
  // A degree of 2 marks a product that was not relinearized. A degree of 1 marks one that was
  // relinearized, either at once or before a later product used it.
  const Case cases[] = {
      {4, true, {{1, 1}, {2, 1}, {4, 2}}},          // X^2 relinearized at once, X^4 left lazy
      {6, true, {{1, 1}, {2, 1}, {3, 1}, {6, 2}}},  // X^3 lazy, relinearized before X^6 uses it
      {6, false, {{1, 1}, {2, 1}, {3, 1}, {6, 1}}},
  };
  for (const Case& c : cases) {
    PowerBasis pb = NewPowerBasis(x, Basis::Monomial);
    ASSERT_TRUE(pb.GenPower(c.n, c.lazy, env().eval.get()).Ok());
    std::map<int64_t, int> degrees;
    // Records the ciphertext degree of every key the basis holds, so keys made or missed are
    // caught too.
    for (const auto& [k, ct] : pb.Value) degrees[k] = ct.Degree();
    EXPECT_EQ(degrees, c.degrees) << "n = " << c.n << " lazy " << c.lazy;
  }
}

TEST_F(PowerBasisTest, PowersHoldTheirValues) {
  const std::vector<C> v = testenv::RandomReal(env().Slots(), 5);
  const auto x = env().Encrypt(v, 5);
  for (Basis basis : {Basis::Monomial, Basis::Chebyshev}) {
    PowerBasis pb = NewPowerBasis(x, basis);
    // Powers are requested out of order, 5 then 4 then 6, and every entry from 2 to 6 must still
    // hold the right values.
    for (int64_t n : {5, 4, 6}) ASSERT_TRUE(pb.GenPower(n, false, env().eval.get()).Ok());
    for (int64_t n : {2, 3, 4, 5, 6}) {
      std::vector<C> want(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        // Inputs are real, and RandomReal's default range [-1, 1] keeps acos defined.
        const double t = v[i].real();
        // T_n(cos a) = cos(n a).
        want[i] = basis == Basis::Monomial ? std::pow(t, static_cast<double>(n))
                                           : std::cos(static_cast<double>(n) * std::acos(t));
      }
      // Needs at least 20 bits, so the largest slot error must be at most 2^-20.
      EXPECT_GE(testenv::Bits(want, env().Decrypt(pb.Value.at(n))), 20) << "n = " << n << " basis "
                                                                           << static_cast<int>(basis);
    }
  }
}

}  // namespace
}  // namespace pelorin::circuits::common::polynomial
