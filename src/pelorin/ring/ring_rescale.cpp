// Division by the last modulus (rescaling).
//
// With RC_i = Montgomery form of -q_l^-1 mod q_i (row l-1 of the ring's
// rescale constants), the division of X by q_l keeps, for i < l,
//   MRed(2q_i + r - x_i, RC_i) = (x_i - r) * q_l^-1 mod q_i,
// where x_i is the residue of X modulo q_i and r a representative of the
// remainder: X mod q_l for the floor, the remainder centred in
// [-(q_l-1)/2, (q_l-1)/2] for the rounding.
#include <cstdint>

#include "pelorin/ring/detail/vec_kernels_fast.hpp"
#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

using utils::Panic;
using utils::Panicf;

namespace {

void checkRows(const char* op, const char* name, const Poly& p, int level, int n) {
  if (p.Level() < level) {
    Panicf("cannot {}: {} has {} rows, {} needed", op, name, p.Level() + 1, level + 1);
  }
  for (int i = 0; i <= level; ++i) {
    if (p.Coeffs[static_cast<size_t>(i)].size() < static_cast<size_t>(n)) {
      Panicf("cannot {}: row {} of {} has fewer than N={} coefficients", op, i, name, n);
    }
  }
}

// A chain of n divisions from level l needs 0 <= n <= l; checked before
// anything is written.
void checkChain(const char* op, int l, int n) {
  if (n < 0) Panicf("cannot {}: negative number of divisions {}", op, n);
  if (n > l) Panic("level cannot be negative");
}

// p1 rows 0..l-1 = floor(X / q_l) from p0 rows 0..l (coefficient domain).
void divFloor(const Ring& r, int l, const Poly& p0, Poly& p1, int N) {
  const auto& sub = r.SubRings();
  const auto& rc = r.RescaleConstants()[static_cast<size_t>(l - 1)];
  const uint64_t* last = p0.Coeffs[static_cast<size_t>(l)].data();
  const auto sub2q = detail::MontgomeryKernelRegistry().Chosen().subthenmulscalarmontgomeryTwoModulus;
  for (int i = 0; i < l; ++i) {
    const SubRing& s = *sub[static_cast<size_t>(i)];
    // p1[i] = MRed(p0[l] + 2q_i - p0[i], RC_i).
    sub2q(last, p0.Coeffs[static_cast<size_t>(i)].data(), rc[static_cast<size_t>(i)],
          p1.Coeffs[static_cast<size_t>(i)].data(), static_cast<size_t>(N), s.Modulus, s.MRedConstant);
  }
}

// p1 rows 0..l-1 = round(X / q_l); p0 rows 0..l are overwritten with the
// intermediate values (coefficient domain).
void divRound(const Ring& r, int l, Poly& p0, Poly& p1, int N) {
  const auto& sub = r.SubRings();
  const auto& rc = r.RescaleConstants()[static_cast<size_t>(l - 1)];
  const uint64_t ql = sub[static_cast<size_t>(l)]->Modulus;
  const uint64_t a = (ql - 1) >> 1;
  uint64_t* last = p0.Coeffs[static_cast<size_t>(l)].data();
  // Row l: (X mod q_l + a) mod q_l (AddScalar).
  for (int x = 0; x < N; ++x) last[x] = CRed(last[x] + a, ql);
  for (int i = 0; i < l; ++i) {
    const SubRing& s = *sub[static_cast<size_t>(i)];
    const uint64_t q = s.Modulus, qInv = s.MRedConstant, c = rc[static_cast<size_t>(i)];
    // (q_i - a mod q_i) + 2q_i - x_i, left unreduced
    // (AddScalarLazyThenNegTwoModulusLazy), then MRed(row l + it, RC_i)
    // (AddLazyThenMulScalarMontgomery).
    const uint64_t nb = q - BRedAdd(a, q, s.BRedConstant) + 2 * q;
    uint64_t* in = p0.Coeffs[static_cast<size_t>(i)].data();
    uint64_t* out = p1.Coeffs[static_cast<size_t>(i)].data();
    for (int x = 0; x < N; ++x) {
      const uint64_t t = nb - in[x];
      in[x] = t;
      out[x] = MRed(last[x] + t, c, q, qInv);
    }
  }
}

void inttRows(const Ring& r, int level, const Poly& p1, Poly& p2) {
  const auto& sub = r.SubRings();
  for (int i = 0; i <= level; ++i) sub[static_cast<size_t>(i)]->INTT(p1.Row(i), p2.Row(i));
}

void nttRows(const Ring& r, int level, const Poly& p1, Poly& p2) {
  const auto& sub = r.SubRings();
  for (int i = 0; i <= level; ++i) sub[static_cast<size_t>(i)]->NTT(p1.Row(i), p2.Row(i));
}

}  // namespace

void Ring::DivFloorByLastModulus(const Poly& p0, Poly& p1) const {
  const int l = Level(), N = this->N();
  checkChain("DivFloorByLastModulus", l, 1);
  checkRows("DivFloorByLastModulus", "p0", p0, l, N);
  checkRows("DivFloorByLastModulus", "p1", p1, l - 1, N);
  divFloor(*this, l, p0, p1, N);
}

void Ring::DivFloorByLastModulusNTT(const Poly& p0, Poly& buff, Poly& p1) const {
  const int l = Level(), N = this->N();
  checkChain("DivFloorByLastModulusNTT", l, 1);
  checkRows("DivFloorByLastModulusNTT", "p0", p0, l, N);
  checkRows("DivFloorByLastModulusNTT", "buff", buff, 1, N);
  checkRows("DivFloorByLastModulusNTT", "p1", p1, l - 1, N);
  const auto& sub = SubRings();
  const auto& rc = RescaleConstants()[static_cast<size_t>(l - 1)];
  // buff[0] = X mod q_l in the coefficient domain. The lazy inverse transform
  // may leave a word in [q_l, 2q_l) (conjugate-invariant rings, N < 16: a zero
  // comes out as q_l); the word is read as an integer modulo the other primes,
  // so it is reduced first.
  const SubRing& sl = *sub[static_cast<size_t>(l)];
  sl.INTTLazy(p0.Row(l), buff.Row(0));
  uint64_t* b0 = buff.Coeffs[0].data();
  for (int x = 0; x < N; ++x) b0[x] = CRed(b0[x], sl.Modulus);
  const uint64_t* b1 = buff.Coeffs[1].data();
  const auto sub2q = detail::MontgomeryKernelRegistry().Chosen().subthenmulscalarmontgomeryTwoModulus;
  for (int i = 0; i < l; ++i) {
    const SubRing& s = *sub[static_cast<size_t>(i)];
    s.NTTLazy(buff.Row(0), buff.Row(1));
    sub2q(b1, p0.Coeffs[static_cast<size_t>(i)].data(), rc[static_cast<size_t>(i)],
          p1.Coeffs[static_cast<size_t>(i)].data(), static_cast<size_t>(N), s.Modulus, s.MRedConstant);
  }
}

void Ring::DivRoundByLastModulus(Poly& p0, Poly& p1) const {
  const int l = Level(), N = this->N();
  checkChain("DivRoundByLastModulus", l, 1);
  checkRows("DivRoundByLastModulus", "p0", p0, l, N);
  checkRows("DivRoundByLastModulus", "p1", p1, l - 1, N);
  divRound(*this, l, p0, p1, N);
}

void Ring::DivRoundByLastModulusNTT(const Poly& p0, Poly& buff, Poly& p1) const {
  const int l = Level(), N = this->N();
  checkChain("DivRoundByLastModulusNTT", l, 1);
  checkRows("DivRoundByLastModulusNTT", "p0", p0, l, N);
  checkRows("DivRoundByLastModulusNTT", "buff", buff, l, N);
  checkRows("DivRoundByLastModulusNTT", "p1", p1, l - 1, N);
  const auto& sub = SubRings();
  const auto& rc = RescaleConstants()[static_cast<size_t>(l - 1)];
  const SubRing& sl = *sub[static_cast<size_t>(l)];
  const uint64_t ql = sl.Modulus;
  const uint64_t a = (ql - 1) >> 1;
  const detail::MontgomeryKernels& kernels = detail::MontgomeryKernelRegistry().Chosen();
  const auto sub2q = kernels.subthenmulscalarmontgomeryTwoModulus;
  // buff[l] = (X mod q_l + a) mod q_l: the lazy inverse transform's word
  // (below 2q_l, see DivFloorByLastModulusNTT) plus a, fully reduced.
  sl.INTTLazy(p0.Row(l), buff.Row(l));
  uint64_t* last = buff.Coeffs[static_cast<size_t>(l)].data();
  for (int x = 0; x < N; ++x) last[x] += a;
  kernels.reduce(last, last, static_cast<size_t>(N), ql, sl.BRedConstant);
  for (int i = 0; i < l; ++i) {
    const SubRing& s = *sub[static_cast<size_t>(i)];
    const uint64_t q = s.Modulus;
    // buff[i] = buff[l] + (q_i - a mod q_i), unreduced (AddScalarLazy), then
    // its lazy transform modulo q_i (words below 6q_i); p1[i] = MRed(buff[i]
    // + 2q_i - p0[i], RC_i).
    const uint64_t nb = q - BRedAdd(a, q, s.BRedConstant);
    uint64_t* bi = buff.Coeffs[static_cast<size_t>(i)].data();
    for (int x = 0; x < N; ++x) bi[x] = last[x] + nb;
    s.NTTLazy(buff.Row(i), buff.Row(i));
    sub2q(bi, p0.Coeffs[static_cast<size_t>(i)].data(), rc[static_cast<size_t>(i)],
          p1.Coeffs[static_cast<size_t>(i)].data(), static_cast<size_t>(N), q, s.MRedConstant);
  }
}

namespace {

// n = 0: p1 receives p0 (nothing is copied when they already hold equal values).
void copyIfDifferent(const Poly& p0, Poly& p1) {
  if (&p0 != &p1 && !p1.Equal(p0)) p1.Copy(p0);
}

}  // namespace

void Ring::DivFloorByLastModulusMany(int nbRescales, const Poly& p0, Poly& buff, Poly& p1) const {
  const int l = Level(), N = this->N(), n = nbRescales;
  checkChain("DivFloorByLastModulusMany", l, n);
  if (n == 0) {
    copyIfDifferent(p0, p1);
    return;
  }
  checkRows("DivFloorByLastModulusMany", "p0", p0, l, N);
  checkRows("DivFloorByLastModulusMany", "p1", p1, l - n, N);
  if (n == 1) {
    divFloor(*this, l, p0, p1, N);
    return;
  }
  checkRows("DivFloorByLastModulusMany", "buff", buff, l, N);
  divFloor(*this, l, p0, buff, N);
  for (int k = 1; k < n - 1; ++k) divFloor(*this, l - k, buff, buff, N);
  divFloor(*this, l - n + 1, buff, p1, N);
}

void Ring::DivRoundByLastModulusMany(int nbRescales, Poly& p0, Poly& buff, Poly& p1) const {
  const int l = Level(), N = this->N(), n = nbRescales;
  checkChain("DivRoundByLastModulusMany", l, n);
  if (n == 0) {
    copyIfDifferent(p0, p1);
    return;
  }
  checkRows("DivRoundByLastModulusMany", "p0", p0, l, N);
  checkRows("DivRoundByLastModulusMany", "p1", p1, l - n, N);
  if (n == 1) {
    divRound(*this, l, p0, p1, N);
    return;
  }
  checkRows("DivRoundByLastModulusMany", "buff", buff, l, N);
  divRound(*this, l, p0, buff, N);
  for (int k = 1; k < n - 1; ++k) divRound(*this, l - k, buff, buff, N);
  divRound(*this, l - n + 1, buff, p1, N);
}

void Ring::DivFloorByLastModulusManyNTT(int nbRescales, const Poly& p0, Poly& buff, Poly& p1) const {
  const int l = Level(), N = this->N(), n = nbRescales;
  checkChain("DivFloorByLastModulusManyNTT", l, n);
  if (n == 0) {
    copyIfDifferent(p0, p1);
    return;
  }
  checkRows("DivFloorByLastModulusManyNTT", "p0", p0, l, N);
  checkRows("DivFloorByLastModulusManyNTT", "buff", buff, l, N);
  checkRows("DivFloorByLastModulusManyNTT", "p1", p1, l - n, N);
  inttRows(*this, l, p0, buff);
  for (int k = 0; k < n; ++k) divFloor(*this, l - k, buff, buff, N);
  nttRows(*this, l - n, buff, p1);
}

void Ring::DivRoundByLastModulusManyNTT(int nbRescales, const Poly& p0, Poly& buff, Poly& p1) const {
  const int l = Level(), N = this->N(), n = nbRescales;
  checkChain("DivRoundByLastModulusManyNTT", l, n);
  if (n == 0) {
    copyIfDifferent(p0, p1);
    return;
  }
  if (n == 1) {
    DivRoundByLastModulusNTT(p0, buff, p1);
    return;
  }
  checkRows("DivRoundByLastModulusManyNTT", "p0", p0, l, N);
  checkRows("DivRoundByLastModulusManyNTT", "buff", buff, l, N);
  checkRows("DivRoundByLastModulusManyNTT", "p1", p1, l - n, N);
  inttRows(*this, l, p0, buff);
  for (int k = 0; k < n; ++k) divRound(*this, l - k, buff, buff, N);
  nttRows(*this, l - n, buff, p1);
}

}  // namespace pelorin::ring
