/*
 * Tests CoefficientGetter, which gathers one coefficient reference per slot from the polynomial
 * vector's members by following its slot mapping, and the vector's ChangeOfBasis and Depth.
 */
#include "pelorin/circuits/ckks/polynomial/coefficient_getter.hpp"

#include <gtest/gtest.h>

#include "pelorin/circuits/ckks/polynomial/polynomial.hpp"
#include "testing/result.hpp"

namespace pelorin::circuits::ckks::polynomial {
namespace {

namespace bignum = utils::bignum;
using bignum::Basis;

TEST(CoefficientGetter, SlotsTakeTheirMembersCoefficients) {
  const auto p0 = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{1, 2, 3});
  const auto p1 = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{4, 5, 6});
  // Member 0 covers slots 0, 1 and 2, and member 1 covers slots 2 and 3, so slot 2 is listed by
  // both.
  ASSERT_OK_AND_ASSIGN(auto v, common::NewPolynomialVector({p0, p1}, {{0, {0, 1, 2}}, {1, {2, 3}}}));
  // A 6-slot buffer; slots 4 and 5 are in no mapping and stay null.
  CoefficientGetter g(6);
  const auto& c = g.GetVectorCoefficient(v, 1);
  ASSERT_EQ(c.size(), 6u);
  // The stored references themselves; slot 2 goes to the later member.
  EXPECT_EQ(c[0].get(), v.Value[0].Coeffs[1].get());
  EXPECT_EQ(c[1].get(), v.Value[0].Coeffs[1].get());
  EXPECT_EQ(c[2].get(), v.Value[1].Coeffs[1].get());
  EXPECT_EQ(c[3].get(), v.Value[1].Coeffs[1].get());
  EXPECT_EQ(c[4], nullptr);
  EXPECT_EQ(c[5], nullptr);
  EXPECT_EQ(g.GetSingleCoefficient(v.Value[1], 2).get(), v.Value[1].Coeffs[2].get());

  // A slot outside the buffer or a degree beyond the member's is a fault.
  EXPECT_THROW(CoefficientGetter(3).GetVectorCoefficient(v, 0), utils::Fault);
  EXPECT_THROW(g.GetVectorCoefficient(v, 3), utils::Fault);
}

TEST(PolynomialVector, ChangeOfBasisAndDepth) {
  const auto mono = bignum::NewPolynomial(Basis::Monomial, std::vector<double>{1, 2, 3, 4, 5});
  const auto cheb = bignum::NewPolynomial(Basis::Chebyshev, std::vector<double>{1, 2, 3, 4, 5}, {-2, 6});
  ASSERT_OK_AND_ASSIGN(auto m, common::NewPolynomialVector({mono}, {{0, {1, 3}}}));
  // For a monomial member on slots 1 and 3, the scalar is 1 and the offset 0 on those slots, with
  // 0 elsewhere.
  ASSERT_OK_AND_ASSIGN(auto st, PolynomialVector(m).ChangeOfBasis(4));
  const double wantScalar[4] = {0, 1, 0, 1};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(st.first[static_cast<size_t>(j)].Float64(), wantScalar[j]) << j;
    EXPECT_EQ(st.second[static_cast<size_t>(j)].Float64(), 0) << j;
  }
  ASSERT_OK_AND_ASSIGN(auto c, common::NewPolynomialVector({cheb}, {{0, {0}}}));
  ASSERT_OK_AND_ASSIGN(st, PolynomialVector(c).ChangeOfBasis(2));
  EXPECT_EQ(st.first[0].Float64(), 0.25);   // 2 / (B - A)
  EXPECT_EQ(st.second[0].Float64(), -0.5);  // (-A - B) / (B - A)
  EXPECT_THROW((void)PolynomialVector(c).ChangeOfBasis(0), utils::Fault);

  // The degree-4 member gives depth 2, and an empty vector gives depth 0.
  EXPECT_EQ(PolynomialVector(m).Depth(), 2);
  EXPECT_EQ(PolynomialVector().Depth(), 0);
}

}  // namespace
}  // namespace pelorin::circuits::ckks::polynomial
