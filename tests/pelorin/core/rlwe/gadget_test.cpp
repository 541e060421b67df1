/*
 * Tests the RLWE gadget ciphertext: how the Q and P levels and the base-2 width set its rows and
 * columns, faults on bad or empty input, its byte form against a fixed length and hash, deep
 * copies and equality, and AddPolyTimesGadgetVectorToGadgetCiphertext against a big-integer model.
 * Each test builds Parameters with MakeParams, makes gadgets with NewGadgetCiphertext, and fills
 * them with FillGadget where the contents matter. Value is indexed by row (RNS digit), then column
 * (base-2 digit), then polynomial within a VectorQP.
 */
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <string>
#include <vector>

#include "key_test_util.hpp"
#include "pelorin/core/rlwe/gadget_ciphertext.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/buffer/buffer.hpp"

// The expected byte form of the two-row gadget ciphertext below comes from
// this Python script (struct, little-endian), written independently of the
// code under test:
//
//   N = 16
//   def W(p, part, r, k): return ((p + 1) << 52) | (part << 48) | (r << 40) | (k << 8) | 0xA5
//   def rpoly(p, part, rows): rows (8), then per row N (8) and W(p, part, r, k) for k < N
//   def qp(p, rq, rp): return rpoly(p, 0, rq) + rpoly(p, 1, rp)
//   def gadget(w, R, C, D, rq, rp):
//       b = struct.pack('<qQ', w, R)
//       for i in range(R):
//           b += struct.pack('<Q', C)
//           for j in range(C):
//               b += struct.pack('<Q', D) + b''.join(qp((i * C + j) * D + m, rq, rp) for m in range(D))
//       return b
//   gadget(0, 2, 1, 2, 2, 0)   # 1200 bytes, FNV-1a 64 0x858203434fc6b587

namespace pelorin::core::rlwe {
namespace {

using keytest::FillGadget;
using keytest::Fnv;
using keytest::MakeParams;
using utils::ErrEOF;
using utils::bignum::NewIntU64;

TEST(GadgetCiphertext, Shapes) {
  struct Case {
    const char* name;
    std::vector<int64_t> logQ, logP;
    int levelQ, levelP, w;
    std::vector<int> cols;  // per row
  };
  // Rows group levelQ+1 Q moduli into digits of levelP+1 moduli, or one modulus each without P.
  // Six moduli over two P moduli give 3 rows, and five give 3 with a one-modulus last row. With
  // w=20 and at most one P modulus, a 60-bit modulus gives 3 columns and a 40-bit one gives 2.
  // With two P moduli, w is ignored: three moduli pair into 2 rows of one column.
  const Case cases[] = {
      {"digits of two Q moduli", {40, 40, 40, 40, 40, 40}, {41, 41}, 5, 1, 0, {1, 1, 1}},
      {"last digit shorter", {40, 40, 40, 40, 40, 40}, {41, 41}, 4, 1, 0, {1, 1, 1}},
      {"no P part", {40, 40, 40}, {}, 2, -1, 0, {1, 1, 1}},
      {"base-2 digits with one P modulus", {60, 40, 40}, {41}, 2, 0, 20, {3, 2, 2}},
      {"base-2 digits without P", {60, 40, 40}, {}, 2, -1, 20, {3, 2, 2}},
      {"base-2 ignored with two P moduli", {60, 40, 40}, {41, 41}, 2, 1, 20, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters params = MakeParams(c.logQ, c.logP);
    GadgetCiphertext ct = NewGadgetCiphertext(params, 1, c.levelQ, c.levelP, c.w);
    EXPECT_EQ(ct.BaseRNSDecompositionVectorSize(), static_cast<int>(c.cols.size()));
    EXPECT_EQ(ct.BaseTwoDecompositionVectorSize(), c.cols);
    EXPECT_EQ(ct.Degree(), 1);
    EXPECT_EQ(ct.LevelQ(), c.levelQ);
    EXPECT_EQ(ct.LevelP(), c.levelP);
    EXPECT_EQ(ct.BaseTwoDecomposition, c.w);
    // Degree 1 means every entry holds two polynomials, each at the gadget's own Q and P levels.
    for (const auto& row : ct.Value)
      for (const VectorQP& e : row) {
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e.LevelQ(), c.levelQ);
        EXPECT_EQ(e.LevelP(), c.levelP);
      }
  }
}

TEST(GadgetCiphertext, NegativeBaseTwoDecompositionIsAFault) {
  Parameters params = MakeParams({40, 40}, {});
  // A negative base-2 width throws instead of returning an error.
  EXPECT_THROW((void)NewGadgetCiphertext(params, 1, 1, -1, -3), utils::Fault);
}

// Degree and LevelQ need at least one row, and LevelP needs an entry inside that row, so each
// query throws at its stage.
TEST(GadgetCiphertext, QueriesOnAnEmptyGadgetAreFaults) {
  GadgetCiphertext ct;
  EXPECT_THROW((void)ct.Degree(), utils::Fault);
  EXPECT_THROW((void)ct.LevelQ(), utils::Fault);
  ct.Value.resize(1);
  EXPECT_THROW((void)ct.LevelP(), utils::Fault);
}

TEST(GadgetCiphertext, KnownBytesRoundTrip) {
  Parameters params = MakeParams({40, 40}, {});
  GadgetCiphertext ct = NewGadgetCiphertext(params, 1, 1, -1, 0);
  FillGadget(ct);
  auto bytes = ct.MarshalBinary().Value();
  // 1200 is 16 header bytes (w and the row count) plus 2 rows × (8 column count + 8 polynomial
  // count + 2 × 288). Each 288 is a Q part of 8 + 2 × (8 + 16 × 8) plus an empty P part of 8.
  ASSERT_EQ(bytes.size(), 1200u);
  EXPECT_EQ(ct.BinarySize(), 1200);
  // The hash only matches if FillGadget writes the same word pattern as the script.
  EXPECT_EQ(Fnv(bytes), 0x858203434fc6b587ULL);

  GadgetCiphertext back;
  // A false Error means success. The decoded gadget must equal the source field by field.
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  EXPECT_TRUE(back.Equal(ct));

  // Every proper prefix ends in the end of stream.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Every cut, from zero bytes up to one short of the full form, must report ErrEOF rather than
    // any other error.
    GadgetCiphertext g;
    utils::Error e = g.UnmarshalBinary(std::span<const uint8_t>(bytes.data(), n));
    ASSERT_TRUE(utils::Is(e, ErrEOF())) << "prefix " << n << ": " << e.Message();
  }
}

TEST(GadgetCiphertext, EqualityAndCopies) {
  Parameters params = MakeParams({60, 40, 40}, {});
  GadgetCiphertext ct = NewGadgetCiphertext(params, 1, 2, -1, 20);
  FillGadget(ct);
  GadgetCiphertext c = ct.CopyNew();
  EXPECT_TRUE(c.Equal(ct));
  // Flipping one bit in row 2, column 1, polynomial 1 must break equality while leaving ct intact,
  // so CopyNew shares no storage.
  c.Value[2][1][1].Q.Row(2)[5] ^= 1;
  EXPECT_FALSE(c.Equal(ct));
  GadgetCiphertext d = ct.CopyNew();
  // The width alone is enough to make two gadgets differ.
  d.BaseTwoDecomposition = 21;
  EXPECT_FALSE(d.Equal(ct));

  // The base-2 width and the ragged rows survive the byte form.
  GadgetCiphertext back;
  ASSERT_FALSE(back.UnmarshalBinary(ct.MarshalBinary().Value()));
  EXPECT_EQ(back.BaseTwoDecomposition, 20);
  EXPECT_EQ(back.BaseTwoDecompositionVectorSize(), (std::vector<int>{3, 2, 2}));
  EXPECT_TRUE(back.Equal(ct));
}

// (a + b) mod q by big integers.
uint64_t AddMulMod(uint64_t old, uint64_t pt, const mpz_class& factor, uint64_t q) {
  // Uses mpz arithmetic so that pt × P × 2^(w·j) cannot wrap before the reduction.
  mpz_class v = NewIntU64(old) + NewIntU64(pt) * factor;
  mpz_class r = v % NewIntU64(q);
  return utils::bignum::LowU64(r);
}

TEST(GadgetCiphertext, AddPolyTimesGadgetVector) {
  struct Case {
    const char* name;
    std::vector<int64_t> logQ, logP;
    int levelQ, levelP, w, nCts;
  };
  const Case cases[] = {
      {"digits of two Q moduli, short last digit", {40, 40, 40, 40, 40}, {41, 41}, 4, 1, 0, 1},
      {"no P part, base-2 digits", {60, 40, 40}, {}, 2, -1, 20, 1},
      {"one P modulus, base-2 digits, two ciphertexts", {60, 40, 40}, {41}, 2, 0, 20, 2},
      {"below the full level", {40, 40, 40}, {41}, 1, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters params = MakeParams(c.logQ, c.logP);
    const ringqp::Ring rqp = RingQPOf(params);
    const std::vector<uint64_t> Q = params.Q();
    const std::vector<uint64_t> P = params.P();

    std::vector<GadgetCiphertext> cts;
    for (int m = 0; m < c.nCts; ++m) {
      cts.push_back(NewGadgetCiphertext(params, 1, c.levelQ, c.levelP, c.w));
      FillGadget(cts.back());
      // Reduce the fill so that the entries hold residues.
      for (auto& row : cts.back().Value)
        for (VectorQP& e : row)
          for (ringqp::Poly& p : e) {
            for (int r = 0; r <= p.Q.Level(); ++r)
              for (uint64_t& x : p.Q.Row(r)) x %= Q[static_cast<size_t>(r)];
            for (int r = 0; r <= p.P.Level(); ++r)
              for (uint64_t& x : p.P.Row(r)) x %= P[static_cast<size_t>(r)];
          }
    }
    std::vector<GadgetCiphertext> before;
    for (const auto& ct : cts) before.push_back(ct.CopyNew());

    // pt spans every Q modulus even when the gadget is lower. Rows above levelQ are never
    // compared.
    ring::Poly pt(16, params.MaxLevelQ());
    for (int r = 0; r <= pt.Level(); ++r)
      for (size_t k = 0; k < 16; ++k)
        pt.Row(r)[k] = (0x9E3779B97F4A7C15ULL * (k + 1) + 0xD1B54A32D192ED03ULL * uint64_t(r + 1)) % Q[size_t(r)];
    // buff is scratch space for the call at full Q level.
    ring::Poly buff(16, params.MaxLevelQ());

    std::vector<GadgetCiphertext*> ptrs;
    for (auto& ct : cts) ptrs.push_back(&ct);
    ASSERT_FALSE(AddPolyTimesGadgetVectorToGadgetCiphertext(pt, ptrs, rqp, buff));

    // Product of the gadget's P moduli. It stays 1 when levelP is -1.
    mpz_class Pbig = 1;
    for (int j = 0; j <= c.levelP; ++j) Pbig *= NewIntU64(P[size_t(j)]);
    // g Q moduli make up one RNS digit.
    const int g = c.levelP >= 0 ? c.levelP + 1 : 1;
    for (int m = 0; m < c.nCts; ++m) {
      const auto& got = cts[size_t(m)].Value;
      const auto& old = before[size_t(m)].Value;
      for (size_t i = 0; i < got.size(); ++i)
        for (size_t j = 0; j < got[i].size(); ++j)
          for (size_t d = 0; d < 2; ++d) {
            const ringqp::Poly& gp = got[i][j][d];
            const ringqp::Poly& op = old[i][j][d];
            // The call must leave every P part untouched.
            EXPECT_TRUE(gp.P.Equal(op.P)) << "P part changed";
            // The factor is P·2^(w·j). For example, with w=20 and j=2, column 2 gains pt·P·2^40.
            // When w=0 the shift is zero for every column.
            const mpz_class factor = Pbig * (mpz_class(1) << static_cast<mp_bitcnt_t>(c.w * j));
            for (int A = 0; A <= c.levelQ; ++A) {
              // Only polynomial m of ciphertext m changes, and only in the Q rows of digit i. With
              // g=2 and levelQ 4, digit 0 is rows 0–1, digit 1 is rows 2–3, and digit 2 is only
              // row 4.
              const bool inDigit = d == size_t(m) && A / g == static_cast<int>(i);
              for (size_t k = 0; k < 16; ++k) {
                const uint64_t want = inDigit ? AddMulMod(op.Q.Row(A)[k], pt.Row(A)[k], factor, Q[size_t(A)])
                                              : op.Q.Row(A)[k];
                ASSERT_EQ(gp.Q.Row(A)[k], want) << "ct " << m << " entry [" << i << "][" << j << "] poly " << d
                                                << " row " << A << " coeff " << k;
              }
            }
          }
    }
  }
}

TEST(GadgetCiphertext, AddPolyTimesGadgetVectorRefusesThreeCiphertexts) {
  Parameters params = MakeParams({40, 40}, {41});
  // Three copies of a fresh gadget, later compared against a new one to show nothing was written.
  std::vector<GadgetCiphertext> cts(3, NewGadgetCiphertext(params, 1, 1, 0, 0));
  std::vector<GadgetCiphertext*> ptrs{&cts[0], &cts[1], &cts[2]};
  ring::Poly pt(16, 1), buff(16, 1);
  pt.Row(0)[0] = 1;
  utils::Error e = AddPolyTimesGadgetVectorToGadgetCiphertext(pt, ptrs, RingQPOf(params), buff);
  ASSERT_TRUE(e);
  // More than two ciphertexts return an error and leave all of them unchanged.
  EXPECT_EQ(e.Message(), "cannot AddPolyTimesGadgetVectorToGadgetCiphertext: len(cts) should be <= 2");
  GadgetCiphertext zero = NewGadgetCiphertext(params, 1, 1, 0, 0);
  for (const auto& ct : cts) EXPECT_TRUE(ct.Equal(zero));

  std::vector<GadgetCiphertext*> none;
  // An empty list throws a Fault instead of returning an error.
  EXPECT_THROW((void)AddPolyTimesGadgetVectorToGadgetCiphertext(pt, none, RingQPOf(params), buff), utils::Fault);
}

}  // namespace
}  // namespace pelorin::core::rlwe
