// Coefficient-wise arithmetic: SubRing row operations over the kernels of
// detail/vec_kernels.hpp, and the Ring operations that run them row by row.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/ring/detail/vec_kernels.hpp"
#include "pelorin/ring/detail/vec_kernels_fast.hpp"
#include "pelorin/ring/row_ops.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/slices.hpp"

namespace pelorin::ring {

namespace k = detail;
using utils::Panicf;

namespace {

// A row that the kernel writes or reads beside p1 must be at least as long.
inline void NeedLen(const char* op, size_t have, size_t need) {
  // Only a shorter row faults. Longer rows are accepted: the kernels process p1.size() words and
  // leave the output's tail untouched.
  if (have < need) Panicf("cannot {}: row of length {} is shorter than the input row ({})", op, have, need);
}

}  // namespace

// ---------------------------------------------------------------------------
// SubRing row operations
// ---------------------------------------------------------------------------

#define PELORIN_ROW2(Name, call)                                          \
  void SubRing::Name(Row p1, Row p2, RowOut p3) const {                   \
    NeedLen(#Name, p2.size(), p1.size());                                 \
    NeedLen(#Name, p3.size(), p1.size());                                 \
    const uint64_t q = Modulus;                                           \
    (void)q;                                                              \
    call;                                                                 \
  }
// This is the single-input form of the macro above, and only the output length is checked against
// p1. q is bound for the kernels that take it; the (void) cast keeps expansions that ignore it
// free of unused-variable warnings.
#define PELORIN_ROW1(Name, call)                                          \
  void SubRing::Name(Row p1, RowOut p2) const {                           \
    NeedLen(#Name, p2.size(), p1.size());                                 \
    const uint64_t q = Modulus;                                           \
    (void)q;                                                              \
    call;                                                                 \
  }

// These short names are used only inside the expansions below. A, B and C are the row pointers,
// and NN is p1's length, which is why every other row is checked against p1.
#define A p1.data()
#define B p2.data()
#define C p3.data()
#define NN p1.size()
// Each line defines one SubRing method. Its kernel receives the rows, the length and, where that
// kernel takes them, q and the Barrett or Montgomery constant. Calls through
// MontgomeryKernelRegistry().Chosen() go to whichever kernel set the registry selected; the other
// lines call one fixed kernel.
PELORIN_ROW2(Add, k::addvec(A, B, C, NN, q))
PELORIN_ROW2(AddLazy, k::addlazyvec(A, B, C, NN))
PELORIN_ROW2(Sub, k::subvec(A, B, C, NN, q))
PELORIN_ROW2(SubLazy, k::sublazyvec(A, B, C, NN, q))
PELORIN_ROW2(MulCoeffsLazy, k::mulcoeffslazyvec(A, B, C, NN))
PELORIN_ROW2(MulCoeffsLazyThenAddLazy, k::mulcoeffslazythenaddlazyvec(A, B, C, NN))
PELORIN_ROW2(MulCoeffsBarrett, k::mulcoeffsbarrettvec(A, B, C, NN, q, BRedConstant))
PELORIN_ROW2(MulCoeffsBarrettLazy, k::mulcoeffsbarrettlazyvec(A, B, C, NN, q, BRedConstant))
PELORIN_ROW2(MulCoeffsBarrettThenAdd, k::mulcoeffsthenaddvec(A, B, C, NN, q, BRedConstant))
PELORIN_ROW2(MulCoeffsBarrettThenAddLazy, k::mulcoeffsbarrettthenaddlazyvec(A, B, C, NN, q, BRedConstant))
PELORIN_ROW2(MulCoeffsMontgomery, k::MontgomeryKernelRegistry().Chosen().mulcoeffsmontgomery(A, B, C, NN, q, MRedConstant))
PELORIN_ROW2(MulCoeffsMontgomeryLazy,
             k::MontgomeryKernelRegistry().Chosen().mulcoeffsmontgomerylazy(A, B, C, NN, q, MRedConstant))
PELORIN_ROW2(MulCoeffsMontgomeryThenAdd,
             k::MontgomeryKernelRegistry().Chosen().mulcoeffsmontgomerythenadd(A, B, C, NN, q, MRedConstant))
PELORIN_ROW2(MulCoeffsMontgomeryThenAddLazy,
             k::MontgomeryKernelRegistry().Chosen().mulcoeffsmontgomerythenaddlazy(A, B, C, NN, q, MRedConstant))
PELORIN_ROW2(MulCoeffsMontgomeryLazyThenAddLazy,
             k::MontgomeryKernelRegistry().Chosen().mulcoeffsmontgomerylazythenaddlazy(A, B, C, NN, q, MRedConstant))
PELORIN_ROW2(MulCoeffsMontgomeryThenSub,
             k::MontgomeryKernelRegistry().Chosen().mulcoeffsmontgomerythensub(A, B, C, NN, q, MRedConstant))
PELORIN_ROW2(MulCoeffsMontgomeryThenSubLazy, k::mulcoeffsmontgomerythensublazyvec(A, B, C, NN, q, MRedConstant))
PELORIN_ROW2(MulCoeffsMontgomeryLazyThenSubLazy,
             k::mulcoeffsmontgomerylazythensublazyvec(A, B, C, NN, q, MRedConstant))
PELORIN_ROW2(MulCoeffsMontgomeryLazyThenNeg, k::mulcoeffsmontgomerylazythenNegvec(A, B, C, NN, q, MRedConstant))
#undef C
#define C p2.data()
PELORIN_ROW1(Neg, k::negvec(A, C, NN, q))
PELORIN_ROW1(Reduce, k::MontgomeryKernelRegistry().Chosen().reduce(A, C, NN, q, BRedConstant))
PELORIN_ROW1(ReduceLazy, k::reducelazyvec(A, C, NN, q, BRedConstant))
PELORIN_ROW1(MForm, k::MontgomeryKernelRegistry().Chosen().mform(A, C, NN, q, BRedConstant))
PELORIN_ROW1(MFormLazy, k::mformlazyvec(A, C, NN, q, BRedConstant))
PELORIN_ROW1(IMForm, k::imformvec(A, C, NN, q, MRedConstant))
#undef A
#undef B
#undef C
#undef NN
#undef PELORIN_ROW1
#undef PELORIN_ROW2

void SubRing::AddLazyThenMulScalarMontgomery(Row p1, Row p2, uint64_t scalarMont, RowOut p3) const {
  NeedLen("AddLazyThenMulScalarMontgomery", p2.size(), p1.size());
  NeedLen("AddLazyThenMulScalarMontgomery", p3.size(), p1.size());
  // The scalar goes to the kernel unchanged, with the modulus and the Montgomery constant. The sum
  // and the product are done in one pass over p1.size() words.
  k::addlazythenmulscalarmontgomeryvec(p1.data(), p2.data(), scalarMont, p3.data(), p1.size(), Modulus, MRedConstant);
}
void SubRing::AddScalarLazyThenMulScalarMontgomery(Row p1, uint64_t scalar0, uint64_t scalarMont1, RowOut p2) const {
  NeedLen("AddScalarLazyThenMulScalarMontgomery", p2.size(), p1.size());
  // scalar0 and scalarMont1 both go to one fused kernel, together with the modulus and the
  // Montgomery constant.
  k::addscalarlazythenmulscalarmontgomeryvec(p1.data(), scalar0, scalarMont1, p2.data(), p1.size(), Modulus,
                                             MRedConstant);
}
void SubRing::AddScalar(Row p1, uint64_t scalar, RowOut p2) const {
  NeedLen("AddScalar", p2.size(), p1.size());
  k::addscalarvec(p1.data(), scalar, p2.data(), p1.size(), Modulus);
}
void SubRing::AddScalarLazy(Row p1, uint64_t scalar, RowOut p2) const {
  NeedLen("AddScalarLazy", p2.size(), p1.size());
  // Unlike AddScalar, no modulus is passed here, so the kernel has nothing to reduce the sums by.
  k::addscalarlazyvec(p1.data(), scalar, p2.data(), p1.size());
}
void SubRing::AddScalarLazyThenNegTwoModulusLazy(Row p1, uint64_t scalar, RowOut p2) const {
  NeedLen("AddScalarLazyThenNegTwoModulusLazy", p2.size(), p1.size());
  k::addscalarlazythenNegTwoModuluslazyvec(p1.data(), scalar, p2.data(), p1.size(), Modulus);
}
void SubRing::SubScalar(Row p1, uint64_t scalar, RowOut p2) const {
  NeedLen("SubScalar", p2.size(), p1.size());
  k::subscalarvec(p1.data(), scalar, p2.data(), p1.size(), Modulus);
}
void SubRing::MulScalarMontgomery(Row p1, uint64_t scalarMont, RowOut p2) const {
  NeedLen("MulScalarMontgomery", p2.size(), p1.size());
  k::mulscalarmontgomeryvec(p1.data(), scalarMont, p2.data(), p1.size(), Modulus, MRedConstant);
}
void SubRing::MulScalarMontgomeryLazy(Row p1, uint64_t scalarMont, RowOut p2) const {
  NeedLen("MulScalarMontgomeryLazy", p2.size(), p1.size());
  k::mulscalarmontgomerylazyvec(p1.data(), scalarMont, p2.data(), p1.size(), Modulus, MRedConstant);
}
void SubRing::MulScalarMontgomeryThenAdd(Row p1, uint64_t scalarMont, RowOut p2) const {
  NeedLen("MulScalarMontgomeryThenAdd", p2.size(), p1.size());
  // This goes through the registry's chosen kernel set, like the coefficient-wise Montgomery
  // products above.
  k::MontgomeryKernelRegistry().Chosen().mulscalarmontgomerythenadd(p1.data(), scalarMont, p2.data(), p1.size(), Modulus,
                                                                    MRedConstant);
}
void SubRing::MulScalarMontgomeryThenAddScalar(Row p1, uint64_t scalar0, uint64_t scalarMont1, RowOut p2) const {
  NeedLen("MulScalarMontgomeryThenAddScalar", p2.size(), p1.size());
  k::mulscalarmontgomerythenaddscalarvec(p1.data(), scalar0, scalarMont1, p2.data(), p1.size(), Modulus,
                                         MRedConstant);
}
void SubRing::SubThenMulScalarMontgomeryTwoModulus(Row p1, Row p2, uint64_t scalarMont, RowOut p3) const {
  NeedLen("SubThenMulScalarMontgomeryTwoModulus", p2.size(), p1.size());
  NeedLen("SubThenMulScalarMontgomeryTwoModulus", p3.size(), p1.size());
  // The three-operand kernel reads p1 and p2 and writes p3, each over p1.size() words.
  k::MontgomeryKernelRegistry().Chosen().subthenmulscalarmontgomeryTwoModulus(p1.data(), p2.data(), scalarMont, p3.data(),
                                                                      p1.size(), Modulus, MRedConstant);
}
void SubRing::Reduce3QThenSub(Row p1, RowOut p2) const {
  NeedLen("Reduce3QThenSub", p2.size(), p1.size());
  k::MontgomeryKernelRegistry().Chosen().reduce3qthensub(p1.data(), p2.data(), p1.size(), Modulus);
}
void SubRing::Reduce3QThenSubMulScalarMontgomeryThenAdd(Row p1, Row p2, uint64_t scalarMont, RowOut p3) const {
  NeedLen("Reduce3QThenSubMulScalarMontgomeryThenAdd", p2.size(), p1.size());
  NeedLen("Reduce3QThenSubMulScalarMontgomeryThenAdd", p3.size(), p1.size());
  k::MontgomeryKernelRegistry().Chosen().reduce3qthensubmulscalarthenadd(p1.data(), p2.data(), scalarMont, p3.data(),
                                                                         p1.size(), Modulus, MRedConstant);
}
void SubRing::MulCoeffsMontgomeryThenSubThenMulScalarMontgomery(Row p1, Row p2, Row p3, uint64_t scalarMont,
                                                                RowOut p4) const {
  NeedLen("MulCoeffsMontgomeryThenSubThenMulScalarMontgomery", p2.size(), p1.size());
  NeedLen("MulCoeffsMontgomeryThenSubThenMulScalarMontgomery", p3.size(), p1.size());
  NeedLen("MulCoeffsMontgomeryThenSubThenMulScalarMontgomery", p4.size(), p1.size());
  k::MontgomeryKernelRegistry().Chosen().mulcoeffsmontgomerythensubthenmulscalar(
      p1.data(), p2.data(), p3.data(), scalarMont, p4.data(), p1.size(), Modulus, MRedConstant);
}
// The kernel receives the caller's q0 and this sub-ring's Modulus. It takes no Barrett or
// Montgomery constant.
void SubRing::LiftCentered(Row p1, uint64_t q0, RowOut p2) const {
  NeedLen("LiftCentered", p2.size(), p1.size());
  k::MontgomeryKernelRegistry().Chosen().liftcentered(p1.data(), p2.data(), p1.size(), q0, Modulus);
}
void SubRing::LiftCenteredThenAdd(Row p1, uint64_t q0, RowOut p2) const {
  NeedLen("LiftCenteredThenAdd", p2.size(), p1.size());
  k::MontgomeryKernelRegistry().Chosen().liftcenteredthenadd(p1.data(), p2.data(), p1.size(), q0, Modulus);
}

// ---------------------------------------------------------------------------
// Ring operations: rows 0..Level()
// ---------------------------------------------------------------------------

namespace {

using Row2Fn = void (SubRing::*)(std::span<const uint64_t>, std::span<const uint64_t>, std::span<uint64_t>) const;
using Row1Fn = void (SubRing::*)(std::span<const uint64_t>, std::span<uint64_t>) const;

// The fault message reports Level() + 1 as the row count. A polynomial with more rows than the
// level needs is accepted.
inline void NeedRows(const char* op, const Poly& p, int level) {
  if (p.Level() < level) Panicf("cannot {}: polynomial has {} rows but the level needs {}", op, p.Level() + 1, level + 1);
}

// All three operands are checked before any row is written, so a short operand faults without
// leaving a partial result. Row i then goes to sub-ring i through the member pointer, for example
// &SubRing::Add.
inline void ForRows(const Ring& r, const char* op, const Poly& p1, const Poly& p2, Poly& p3, Row2Fn fn) {
  const int level = r.Level();
  NeedRows(op, p1, level);
  NeedRows(op, p2, level);
  NeedRows(op, p3, level);
  const auto& subs = r.SubRings();
  // Only rows 0..level run. At level 1 on a three-modulus ring, rows 0 and 1 change, and row 2 of
  // p3 keeps its contents.
  for (int i = 0; i <= level; ++i) ((*subs[static_cast<size_t>(i)]).*fn)(p1.Row(i), p2.Row(i), p3.Row(i));
}

inline void ForRows(const Ring& r, const char* op, const Poly& p1, Poly& p2, Row1Fn fn) {
  const int level = r.Level();
  NeedRows(op, p1, level);
  NeedRows(op, p2, level);
  const auto& subs = r.SubRings();
  for (int i = 0; i <= level; ++i) ((*subs[static_cast<size_t>(i)]).*fn)(p1.Row(i), p2.Row(i));
}

// scalar mod q as a word (non-negative remainder).
inline uint64_t BigintMod(const mpz_class& v, uint64_t q) {
  // The modulus is made a big integer so that GMP does the reduction before the result is narrowed
  // to a word.
  const mpz_class qz = utils::bignum::NewIntU64(q);
  mpz_class r;
  // mpz_fdiv_r rounds the quotient toward minus infinity, so for a positive q the remainder lies
  // in [0, q). For v = -3 and q = 7 it gives 4, where truncating division would give -3.
  mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), qz.get_mpz_t());
  // The remainder is below q, so it fits in the low word.
  return utils::bignum::LowU64(r);
}

}  // namespace

// Each macro defines a Ring method that forwards to the SubRing method of the same name. #Name
// becomes the operation label in fault messages.
#define PELORIN_RING2(Name) \
  void Ring::Name(const Poly& p1, const Poly& p2, Poly& p3) const { ForRows(*this, #Name, p1, p2, p3, &SubRing::Name); }
#define PELORIN_RING1(Name) \
  void Ring::Name(const Poly& p1, Poly& p2) const { ForRows(*this, #Name, p1, p2, &SubRing::Name); }

PELORIN_RING2(Add)
PELORIN_RING2(AddLazy)
PELORIN_RING2(Sub)
PELORIN_RING2(SubLazy)
PELORIN_RING2(MulCoeffsBarrett)
PELORIN_RING2(MulCoeffsBarrettLazy)
PELORIN_RING2(MulCoeffsBarrettThenAdd)
PELORIN_RING2(MulCoeffsBarrettThenAddLazy)
PELORIN_RING2(MulCoeffsMontgomery)
PELORIN_RING2(MulCoeffsMontgomeryLazy)
PELORIN_RING2(MulCoeffsMontgomeryThenAdd)
PELORIN_RING2(MulCoeffsMontgomeryThenAddLazy)
PELORIN_RING2(MulCoeffsMontgomeryLazyThenAddLazy)
PELORIN_RING2(MulCoeffsMontgomeryThenSub)
PELORIN_RING2(MulCoeffsMontgomeryThenSubLazy)
PELORIN_RING2(MulCoeffsMontgomeryLazyThenSubLazy)
PELORIN_RING2(MulCoeffsMontgomeryLazyThenNeg)
PELORIN_RING1(Neg)
PELORIN_RING1(Reduce)
PELORIN_RING1(ReduceLazy)
PELORIN_RING1(MForm)
PELORIN_RING1(MFormLazy)
PELORIN_RING1(IMForm)
#undef PELORIN_RING1
#undef PELORIN_RING2

namespace {

// Row i of p2 <- fn(sub-ring i, row i of p1, per-row scalar(s)).
template <class Fn>
void ForRowsScalar(const Ring& r, const char* op, const Poly& p1, Poly& p2, Fn fn) {
  const int level = r.Level();
  NeedRows(op, p1, level);
  NeedRows(op, p2, level);
  const auto& subs = r.SubRings();
  // The row index is passed so that callbacks can pick the RNS scalar entry for modulus i.
  for (int i = 0; i <= level; ++i) fn(*subs[static_cast<size_t>(i)], i, p1.Row(i), p2.Row(i));
}

inline void NeedScalar(const char* op, const Ring::RNSScalar& s, int level) {
  // Entries 0..level must exist. A longer scalar is accepted, and its extra entries are ignored.
  if (s.size() < static_cast<size_t>(level) + 1)
    Panicf("cannot {}: RNS scalar has {} entries but the level needs {}", op, s.size(), level + 1);
}

using RowSpan = std::span<const uint64_t>;
using RowOutSpan = std::span<uint64_t>;

}  // namespace

void Ring::AddScalar(const Poly& p1, uint64_t scalar, Poly& p2) const {
  // The same word is added in every row without reduction here, which is why it must already be
  // below each modulus.
  ForRowsScalar(*this, "AddScalar", p1, p2,
                [scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) { s.AddScalar(a, scalar, b); });
}
void Ring::AddScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const {
  ForRowsScalar(*this, "AddScalarBigint", p1, p2, [&scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) {
    // The big integer is reduced separately for each modulus, so a negative scalar works: -1
    // becomes q_i - 1 in row i.
    s.AddScalar(a, BigintMod(scalar, s.Modulus), b);
  });
}
void Ring::SubScalar(const Poly& p1, uint64_t scalar, Poly& p2) const {
  ForRowsScalar(*this, "SubScalar", p1, p2,
                [scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) { s.SubScalar(a, scalar, b); });
}
void Ring::SubScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const {
  ForRowsScalar(*this, "SubScalarBigint", p1, p2, [&scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) {
    s.SubScalar(a, BigintMod(scalar, s.Modulus), b);
  });
}
void Ring::MulScalar(const Poly& p1, uint64_t scalar, Poly& p2) const {
  ForRowsScalar(*this, "MulScalar", p1, p2, [scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) {
    // The plain scalar is converted to Montgomery form per modulus with the Barrett constant. The
    // Montgomery multiply that follows then yields scalar*a mod q instead of a value carrying the
    // Montgomery factor.
    s.MulScalarMontgomery(a, ring::MForm(scalar, s.Modulus, s.BRedConstant), b);
  });
}
void Ring::MulScalarThenAdd(const Poly& p1, uint64_t scalar, Poly& p2) const {
  ForRowsScalar(*this, "MulScalarThenAdd", p1, p2, [scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) {
    s.MulScalarMontgomeryThenAdd(a, ring::MForm(scalar, s.Modulus, s.BRedConstant), b);
  });
}
void Ring::MulScalarThenSub(const Poly& p1, uint64_t scalar, Poly& p2) const {
  ForRowsScalar(*this, "MulScalarThenSub", p1, p2, [scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) {
    // Negation by reduce-then-subtract. For q = 17 and scalar = 20, the scalar reduces to 3 and
    // neg is 14, so adding p1*14 equals subtracting 3*p1. A multiple of q gives q, which is
    // congruent to zero.
    const uint64_t neg = s.Modulus - BRedAdd(scalar, s.Modulus, s.BRedConstant);  // q for a zero remainder
    s.MulScalarMontgomeryThenAdd(a, ring::MForm(neg, s.Modulus, s.BRedConstant), b);
  });
}
void Ring::MulScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const {
  ForRowsScalar(*this, "MulScalarBigint", p1, p2, [&scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) {
    // In every row the scalar is reduced, converted to Montgomery form and then multiplied in,
    // independently of the other rows.
    s.MulScalarMontgomery(a, ring::MForm(BigintMod(scalar, s.Modulus), s.Modulus, s.BRedConstant), b);
  });
}
void Ring::MulScalarBigintThenAdd(const Poly& p1, const mpz_class& scalar, Poly& p2) const {
  ForRowsScalar(*this, "MulScalarBigintThenAdd", p1, p2, [&scalar](const SubRing& s, int, RowSpan a, RowOutSpan b) {
    s.MulScalarMontgomeryThenAdd(a, ring::MForm(BigintMod(scalar, s.Modulus), s.Modulus, s.BRedConstant), b);
  });
}
void Ring::MulRNSScalarMontgomery(const Poly& p1, const RNSScalar& scalarMont, Poly& p2) const {
  // This check runs before ForRowsScalar, so a short scalar faults before any row is written. The
  // entries are used as they are, with no Montgomery conversion here.
  NeedScalar("MulRNSScalarMontgomery", scalarMont, Level());
  ForRowsScalar(*this, "MulRNSScalarMontgomery", p1, p2, [&scalarMont](const SubRing& s, int i, RowSpan a, RowOutSpan b) {
    s.MulScalarMontgomery(a, scalarMont[static_cast<size_t>(i)], b);
  });
}

namespace {

// Halves of a row for the double-scalar operations: [0, N/2) and [N/2, end).
template <class Fn>
void DoubleScalar(const Ring& r, const char* op, const Poly& p1, const Ring::RNSScalar& s0, const Ring::RNSScalar& s1,
                  Poly& p2, Fn fn) {
  NeedScalar(op, s0, r.Level());
  NeedScalar(op, s1, r.Level());
  // The split point comes from the ring degree, not from the row length. With N = 8, coefficients
  // 0..3 use scalar0 and coefficients 4..7 use scalar1.
  const size_t half = static_cast<size_t>(r.N()) / 2;
  ForRowsScalar(r, op, p1, p2, [&](const SubRing& s, int i, RowSpan a, RowOutSpan b) {
    // A row shorter than N/2 cannot be split, and the output row must cover the whole input row.
    if (a.size() < half) Panicf("cannot {}: row of length {} is shorter than N/2 = {}", op, a.size(), half);
    NeedLen(op, b.size(), a.size());
    const auto ii = static_cast<size_t>(i);
    fn(s, a.first(half), s0[ii], b.first(half));
    // The second half runs to the end of the input row. The output span is cut to the same length,
    // so both sub-calls see equal sizes.
    fn(s, a.subspan(half), s1[ii], b.subspan(half, a.size() - half));
  });
}

}  // namespace

void Ring::AddDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const {
  DoubleScalar(*this, "AddDoubleRNSScalar", p1, scalar0, scalar1, p2,
               [](const SubRing& s, RowSpan a, uint64_t v, RowOutSpan b) { s.AddScalar(a, v, b); });
}
void Ring::SubDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const {
  DoubleScalar(*this, "SubDoubleRNSScalar", p1, scalar0, scalar1, p2,
               [](const SubRing& s, RowSpan a, uint64_t v, RowOutSpan b) { s.SubScalar(a, v, b); });
}
void Ring::MulDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const {
  DoubleScalar(*this, "MulDoubleRNSScalar", p1, scalar0, scalar1, p2,
               [](const SubRing& s, RowSpan a, uint64_t v, RowOutSpan b) {
                 // The entries are converted to Montgomery form here. MulRNSScalarMontgomery, by
                 // contrast, passes its entries on unconverted.
                 s.MulScalarMontgomery(a, ring::MForm(v, s.Modulus, s.BRedConstant), b);
               });
}
void Ring::MulDoubleRNSScalarThenAdd(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1,
                                     Poly& p2) const {
  DoubleScalar(*this, "MulDoubleRNSScalarThenAdd", p1, scalar0, scalar1, p2,
               [](const SubRing& s, RowSpan a, uint64_t v, RowOutSpan b) {
                 s.MulScalarMontgomeryThenAdd(a, ring::MForm(v, s.Modulus, s.BRedConstant), b);
               });
}

void Ring::MulByVectorMontgomery(const Poly& p1, std::span<const uint64_t> vector, Poly& p2) const {
  // One vector multiplies every row. MulCoeffsMontgomery faults if the vector is shorter than a
  // row.
  ForRowsScalar(*this, "MulByVectorMontgomery", p1, p2, [vector](const SubRing& s, int, RowSpan a, RowOutSpan b) {
    s.MulCoeffsMontgomery(a, vector, b);
  });
}
void Ring::MulByVectorMontgomeryThenAddLazy(const Poly& p1, std::span<const uint64_t> vector, Poly& p2) const {
  ForRowsScalar(*this, "MulByVectorMontgomeryThenAddLazy", p1, p2,
                [vector](const SubRing& s, int, RowSpan a, RowOutSpan b) {
                  s.MulCoeffsMontgomeryThenAddLazy(a, vector, b);
                });
}

void Ring::EvalPolyScalar(std::span<const Poly> p1, uint64_t scalar, Poly& p2) const {
  // An empty list has no top coefficient to start Horner's scheme from.
  if (p1.empty()) utils::Panic("cannot EvalPolyScalar: no polynomial to evaluate");
  // Only the last entry may alias the output, because it is read once by the copy below. Any
  // earlier p1[k] is read after p2 has already been overwritten.
  for (size_t k = 0; k + 1 < p1.size(); ++k) {
    if (&p1[k] == &p2)
      utils::Panic("cannot EvalPolyScalar: the output must not share storage with an input");
  }
  p2.Copy(p1.back());
  // Horner's scheme, top down. For p1 = {a, b, c}, p2 starts at c, becomes c*s + b, then (c*s +
  // b)*s + a. With a single polynomial the loop body never runs and p2 is a plain copy.
  for (size_t n = p1.size() - 1; n >= 1; --n) {
    MulScalar(p2, scalar, p2);
    Add(p2, p1[n - 1], p2);
  }
}

void Ring::Shift(const Poly& p1, int64_t k, Poly& p2) const {
  // Shift covers every row of p1 whatever the ring level, so the output needs at least as many
  // rows as the input.
  if (p2.Level() < p1.Level())
    Panicf("cannot Shift: output has {} rows but the input has {}", p2.Level() + 1, p1.Level() + 1);
  for (int i = 0; i <= p1.Level(); ++i) utils::RotateSliceAllocFree(p1.Row(i), k, p2.Row(i));
}

void Ring::MultByMonomial(const Poly& p1, int64_t k, Poly& p2) const {
  const int level = Level();
  NeedRows("MultByMonomial", p1, level);
  NeedRows("MultByMonomial", p2, level);
  const int64_t deg = N();
  const int64_t twoN = 2 * deg;
  // k is taken mod 2N because X^2N = 1 modulo X^N + 1. C++ % keeps the sign of k, hence the
  // correction: for N = 8, k = -3 gives -3, which becomes 13.
  int64_t s = k % twoN;
  if (s < 0) s += twoN;
  const auto n = static_cast<size_t>(deg);
  for (int i = 0; i <= level; ++i) {
    // Each row must hold at least N words. Only the first N words are read and written.
    NeedLen("MultByMonomial", p1.Row(i).size(), n);
    NeedLen("MultByMonomial", p2.Row(i).size(), n);
  }
  // Multiplying by X^0 is a copy, and the copy is skipped when the rows already share storage.
  if (s == 0) {
    for (int i = 0; i <= level; ++i) {
      auto in = p1.Row(i);
      auto out = p2.Row(i);
      if (in.data() != out.data()) std::copy(in.begin(), in.begin() + deg, out.begin());
    }
    return;
  }
  // One temporary row: the input (negated when s >= N, X^N = -1), so that the
  // output may be the input's storage.
  const bool negate = s >= deg;
  // For s >= N the shift is s - N applied to the negated input. For s = 13 and N = 8, that is a
  // shift of 5 on -p1.
  const auto sh = static_cast<size_t>(negate ? s - deg : s);
  // One row buffer is reused for every level.
  std::vector<uint64_t> t(n);
  const auto& subs = SubRings();
  for (int i = 0; i <= level; ++i) {
    const uint64_t q = subs[static_cast<size_t>(i)]->Modulus;
    auto in = p1.Row(i);
    auto out = p2.Row(i);
    if (negate) {
      for (size_t j = 0; j < n; ++j) t[j] = q - in[j];
    } else {
      std::copy(in.begin(), in.begin() + deg, t.begin());
    }
    // Coefficients pushed past X^(N-1) wrap to the front with their sign flipped. With shift 2 and
    // N = 4, t = (t0, t1, t2, t3) becomes (-t2, -t3, t0, t1).
    for (size_t j = 0; j < sh; ++j) out[j] = q - t[n - sh + j];
    for (size_t j = sh; j < n; ++j) out[j] = t[j - sh];
  }
}

void MaskVec(std::span<const uint64_t> p1, int w, uint64_t mask, std::span<uint64_t> p2) {
  // Both checks run before the kernel. The kernel processes p1.size() words, so p2 may be longer
  // than p1.
  if (w < 0) utils::Panic("cannot MaskVec: negative shift amount");
  if (p2.size() < p1.size()) utils::Panicf("cannot MaskVec: len(p2)={} < len(p1)={}", p2.size(), p1.size());
  detail::maskvec(p1.data(), w, mask, p2.data(), p1.size());
}

}  // namespace pelorin::ring
