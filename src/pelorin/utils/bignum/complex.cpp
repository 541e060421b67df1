/*
 * Complex numbers made of two arbitrary-precision Floats: each setter and arithmetic step acts on
 * the real and imaginary parts separately and returns the receiver so calls can chain.
 * ComplexMultiplier reuses four scratch Floats across products. The ToComplex overloads build a
 * value at a requested precision from a double, a std::complex, a GMP integer, a Float or a
 * Complex, with a zero imaginary part for real inputs.
 */
#include "pelorin/utils/bignum/complex.hpp"

namespace pelorin::utils::bignum {

Complex& Complex::Set(const Complex& a) {
  re_.Set(a.re_);
  im_.Set(a.im_);
  return *this;
}

Complex& Complex::SetComplex128(std::complex<double> a) {
  re_.SetDouble(a.real());
  im_.SetDouble(a.imag());
  return *this;
}

Complex& Complex::Add(const Complex& a, const Complex& b) {
  re_.Add(a.re_, b.re_);
  im_.Add(a.im_, b.im_);
  return *this;
}

Complex& Complex::Sub(const Complex& a, const Complex& b) {
  re_.Sub(a.re_, b.re_);
  im_.Sub(a.im_, b.im_);
  return *this;
}

Complex& Complex::Neg(const Complex& a) {
  re_.Neg(a.re_);
  im_.Neg(a.im_);
  return *this;
}

Complex& Complex::SetPrec(uint32_t p) {
  re_.SetPrec(p);
  im_.SetPrec(p);
  return *this;
}

std::string Complex::String() const {
  std::string s = "(";
  s += re_.String();
  s += ", ";
  s += im_.String();
  s += ')';
  return s;
}

// The branch is chosen by which operands are real. A real a times a non-real b takes two products.
// Two real operands take one product and an imaginary part set to zero. Two non-real operands take
// the full (ac - bd) + (ad + bc)i, with the four products held in scratch before c is written.
void ComplexMultiplier::Mul(const Complex& a, const Complex& b, Complex& c) {
  const bool a_real = a.IsReal();
  const bool b_real = b.IsReal();
  if (a_real && !b_real) {
    c.Imag().Mul(a.Real(), b.Imag());
    c.Real().Mul(a.Real(), b.Real());
  } else if (a_real) {
    c.Real().Mul(a.Real(), b.Real());
    c.Imag().SetDouble(0);
  } else if (!b_real) {
    tmp0_.Mul(a.Real(), b.Real());
    tmp1_.Mul(a.Imag(), b.Imag());
    tmp2_.Mul(a.Real(), b.Imag());
    tmp3_.Mul(a.Imag(), b.Real());
    c.Real().Sub(tmp0_, tmp1_);
    c.Imag().Add(tmp2_, tmp3_);
  } else {
    // Here a is non-real and b is real, so (x + yi) * r = xr + yr i.
    c.Imag().Mul(a.Imag(), b.Real());
    c.Real().Mul(a.Real(), b.Real());
  }
}

Complex ToComplex(double v, uint32_t p) { return Complex(Float(v, p), Float(0.0, p)); }

Complex ToComplex(std::complex<double> v, uint32_t p) { return Complex(Float(v.real(), p), Float(v.imag(), p)); }

Complex ToComplex(const mpz_class& v, uint32_t p) { return Complex(Float(v, p), Float(0.0, p)); }

Complex ToComplex(const Float& v, uint32_t p) { return Complex(Float(v, p), Float(0.0, p)); }

Complex ToComplex(const Complex& v, uint32_t p) { return Complex(Float(v.Real(), p), Float(v.Imag(), p)); }

}  // namespace pelorin::utils::bignum
