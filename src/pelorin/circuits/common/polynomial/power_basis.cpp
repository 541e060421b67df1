/*
 * Keeps the powers of one ciphertext and makes missing ones on demand. Each new power n is the
 * product of the two lower powers that SplitDegree gives, which are made first by recursion; in
 * the Chebyshev basis the product is then corrected to T_n. The private recursion leaves each
 * power it makes unrescaled and reports that it did so. The power is rescaled when it first serves
 * as a factor, or by GenPower when it is the power asked for.
 */
#include "pelorin/circuits/common/polynomial/power_basis.hpp"

#include <bit>
#include <cstdlib>

#include "pelorin/circuits/common/polynomial/polynomial.hpp"
#include "pelorin/utils/buffer/encoding.hpp"

namespace pelorin::circuits::common::polynomial {

using core::rlwe::Ciphertext;
using utils::Errorf;

PowerBasis NewPowerBasis(const Ciphertext& ct, utils::bignum::Basis basis) {
  PowerBasis pb;
  pb.Basis = basis;
  pb.Value.insert_or_assign(1, ct.CopyNew());
  return pb;
}

Error PowerBasis::GenPower(int64_t n, bool lazy, schemes::Evaluator* eval) {
  if (eval == nullptr) return Error::New("cannot GenPower: EvaluatorInterface is nil");
  // A power already present is returned untouched, so it is never rescaled a second time.
  if (Value.contains(n)) return {};
  Result<bool> r = genPower(n, lazy, true, *eval);
  if (!r.Ok()) return Errorf("genpower: p.Value[{}]: {}", n, r.Err());
  // True only when genPower made X^n itself; nothing multiplies it here, so this top-level call
  // does its rescaling.
  if (r.Value()) {
    Ciphertext& x = Value.at(n);
    if (Error e = eval->Rescale(x, x)) return Errorf("genpower: p.Value[{}]: final rescale: {}", n, e);
  }
  return {};
}

Result<bool> PowerBasis::genPower(int64_t n, bool lazy, bool rescale, schemes::Evaluator& eval) {
  if (Value.contains(n)) return false;
  // Entry 1 comes from NewPowerBasis; X^1 and X^0 cannot be built from lower powers, so an absent
  // one is an error.
  if (n < 2) return Errorf("X^{} is absent and cannot be made from lower powers", n);

  const auto [a, b] = SplitDegree(n);
  // The factors of a power of two are relinearized at once; for other n they inherit lazy. For
  // example, n = 8 splits into (4, 4) and n = 5 into (3, 2).
  const bool lazyChild = lazy && !std::has_single_bit(static_cast<uint64_t>(n));
  Result<bool> ra = genPower(a, lazyChild, rescale, eval);
  if (!ra.Ok()) return Errorf("genpower: p.Value[{}]: {}", a, ra.Err());
  Result<bool> rb = genPower(b, lazyChild, rescale, eval);
  if (!rb.Ok()) return Errorf("genpower: p.Value[{}]: {}", b, rb.Err());

  // When a == b (n is a power of two), xa and xb name one entry, and the second recursion returned
  // false. For n = 8, X^4 is therefore rescaled once and then squared.
  Ciphertext& xa = Value.at(a);
  Ciphertext& xb = Value.at(b);
  if (lazy) {
    if (xa.Degree() == 2) {
      if (Error e = eval.Relinearize(xa, xa)) {
        return Errorf("genpower (lazy): eval.Relinearize(p.Value[{}], p.Value[{}]): {}", a, a, e);
      }
    }
    if (xb.Degree() == 2) {
      if (Error e = eval.Relinearize(xb, xb)) {
        return Errorf("genpower (lazy): eval.Relinearize(p.Value[{}], p.Value[{}]): {}", b, b, e);
      }
    }
    // Only powers made in this call are rescaled; a power found present was rescaled when it first
    // served as a factor.
    if (ra.Value()) {
      if (Error e = eval.Rescale(xa, xa)) return Errorf("genpower (lazy): rescale[a]: p.Value[{}]: {}", a, e);
    }
    if (rb.Value()) {
      if (Error e = eval.Rescale(xb, xb)) return Errorf("genpower (lazy): rescale[b]: p.Value[{}]: {}", b, e);
    }
    // The product keeps degree 2 and is relinearized only when it is itself used as a factor.
    Result<Ciphertext> xn = eval.MulNew(xa, xb);
    if (!xn.Ok()) return Errorf("genpower (lazy): Mulnew(p.Value[{}], p.Value[{}]): {}", a, b, xn.Err());
    Value.insert_or_assign(n, std::move(xn).Value());
  } else {
    if (ra.Value()) {
      if (Error e = eval.Rescale(xa, xa)) return Errorf("genpower: rescale[a]: p.Value[{}]: {}", a, e);
    }
    if (rb.Value()) {
      if (Error e = eval.Rescale(xb, xb)) return Errorf("genpower: rescale[b]: p.Value[{}]: {}", b, e);
    }
    Result<Ciphertext> xn = eval.MulRelinNew(xa, xb);
    if (!xn.Ok()) return Errorf("genpower: MulRelinNew(p.Value[{}], p.Value[{}]): {}", a, b, xn.Err());
    Value.insert_or_assign(n, std::move(xn).Value());
  }

  if (Basis == utils::bignum::Basis::Chebyshev) {
    // T_n = 2 T_a T_b - T_|a-b|.
    Ciphertext& xn = Value.at(n);
    // Adding the product to itself gives 2·T_a·T_b.
    if (Error e = eval.Add(xn, xn, xn)) return Errorf("genpower: Add(p.Value[{}], p.Value[{}], p.Value[{}]): {}", n, n, n, e);
    const int64_t m = std::abs(a - b);
    // When a == b the correction term is T_0 = 1, which is subtracted as a constant.
    if (m == 0) {
      if (Error e = eval.Add(xn, -1, xn)) return Errorf("genpower: Add(p.Value[{}], -1, p.Value[{}]): {}", n, n, e);
    } else {
      // The public GenPower rescales T_m if it had to make it, so the subtracted power is already
      // rescaled.
      if (Error e = GenPower(m, lazy, &eval)) return Errorf("genpower: p.Value[{}]: {}", m, e);
      // Entry n stays where it is: map nodes do not move on insertion.
      if (Error e = eval.Sub(xn, Value.at(m), xn)) {
        return Errorf("genpower: Sub(p.Value[{}], p.Value[{}], p.Value[{}]): {}", n, m, n, e);
      }
    }
  }
  // The caller is responsible for rescaling this new power.
  return true;
}

IOResult PowerBasis::WriteTo(utils::buffer::Writer& w) const {
  // A failure on the basis byte returns before the map is written; otherwise the two byte counts
  // are summed.
  IOResult r = utils::buffer::WriteUint8(w, static_cast<uint8_t>(Basis));
  if (r.err) return r;
  IOResult v = Value.WriteTo(w);
  return {r.n + v.n, v.err};
}

IOResult PowerBasis::ReadFrom(utils::buffer::Reader& r) {
  uint8_t b = 0;
  IOResult h = utils::buffer::ReadUint8(r, &b);
  if (h.err) return h;
  // Bytes above the Chebyshev value are refused before Basis is changed.
  if (b > static_cast<uint8_t>(utils::bignum::Basis::Chebyshev)) {
    return {h.n, Errorf("cannot ReadFrom: invalid polynomial basis {}, want 0 (monomial) or 1 (Chebyshev)", b)};
  }
  Basis = static_cast<utils::bignum::Basis>(b);
  IOResult v = Value.ReadFrom(r);
  return {h.n + v.n, v.err};
}

}  // namespace pelorin::circuits::common::polynomial
