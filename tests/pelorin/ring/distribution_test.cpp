/*
 * Tests reading DistributionParameters from a JSON map, writing them back with MarshalJSON, and
 * their type names. Each read case holds either the expected value or the expected message, with a
 * second message for the 32-bit flavour chosen by kLinux386, whose error texts and acceptance
 * rules differ. The marshal cases fix which zero fields are left out and how numbers are printed,
 * and a round trip ties the writer to the reader.
 */
#include "pelorin/ring/distribution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelorin/config.hpp"

namespace pelorin::ring {
namespace {

// One reading case: a null err for the active flavour means the read must succeed and equal want.
struct ReadCase {
  const char* name;
  const char* json;
  DistributionParameters want;  // empty: an error is expected
  const char* err;              // main flavour
  const char* err386;           // 32-bit flavour
};

TEST(Distribution, ParametersFromMap) {
  // The two flavours word this message differently, field versus fields.
  const char* exactly = "exactly one of the fields P or H need to be set";
  const char* exactly386 = "exactly one of the field P or H need to be set";
  // Rules pinned down here: Ternary needs exactly one nonzero of P and H, and an explicit H of 0
  // is accepted except in the 32-bit flavour; H accepts integral floats but not fractions or
  // values past int64; the sign of P is not checked; Uniform ignores extra members; Type must be a
  // known string.
  const ReadCase cases[] = {
      {"P and zero H", R"({"Type":"Ternary","P":0.5,"H":0})", Ternary{0.5, 0}, nullptr, exactly386},
      {"H only", R"({"Type":"Ternary","H":64})", Ternary{0, 64}, nullptr, nullptr},
      {"P only", R"({"Type":"Ternary","P":0.6666666666666666})", Ternary{0.6666666666666666, 0}, nullptr, nullptr},
      {"neither", R"({"Type":"Ternary"})", {}, exactly, exactly386},
      {"both zero", R"({"Type":"Ternary","P":0,"H":0})", {}, exactly, exactly386},
      {"both set", R"({"Type":"Ternary","P":0.5,"H":3})", {}, exactly, exactly386},
      {"P string", R"({"Type":"Ternary","P":"0.5"})", {},
       "unable to parse ternary parameters P: value for key P in map should be of type float",
       "value for key P in map should be of type float"},
      {"H fractional", R"({"Type":"Ternary","H":2.5})", {},
       "unable to parse ternary parameters H: value for key H in map should be an integer",
       "value for key H in map should be an integer"},
      {"H integral float", R"({"Type":"Ternary","H":3.0})", Ternary{0, 3}, nullptr, nullptr},
      {"H beyond int64", R"({"Type":"Ternary","H":1e19})", {},
       "unable to parse ternary parameters H: value for key H in map should be an integer",
       "value for key H in map should be an integer"},
      {"negative P passes", R"({"Type":"Ternary","P":-0.5})", Ternary{-0.5, 0}, nullptr, nullptr},
      {"gaussian", R"({"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2})", DiscreteGaussian{3.2, 19.2}, nullptr,
       nullptr},
      {"gaussian no bound", R"({"Type":"DiscreteGaussian","Sigma":3.2})", {}, "map specifies no value for Bound",
       "map specifies no value for Bound"},
      {"gaussian sigma string", R"({"Type":"DiscreteGaussian","Sigma":"3.2","Bound":1})", {},
       "value for key Sigma in map should be of type float", "value for key Sigma in map should be of type float"},
      {"gaussian sigma null", R"({"Type":"DiscreteGaussian","Sigma":null,"Bound":1})", {},
       "value for key Sigma in map should be of type float", "value for key Sigma in map should be of type float"},
      {"uniform ignores members", R"({"Type":"Uniform","P":1})", Uniform{}, nullptr, nullptr},
      {"unknown type", R"({"Type":"Binomial"})", {}, "distribution type Binomial does not exist",
       "distribution type Binomial does not exist"},
      {"numeric type", R"({"Type":3})", {}, "value for key Type of map should be of type string",
       "value for key Type of map should be of type string"},
      {"empty", R"({})", {}, "map specifies no distribution type", "map specifies no distribution type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParametersFromMap(nlohmann::json::parse(c.json));
    // The flavour is a compile-time constant, so each build checks only its own column of
    // messages.
    const char* err = kLinux386 ? c.err386 : c.err;
    if (err != nullptr) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), err);
    } else {
      ASSERT_TRUE(r.Ok()) << r.Err().Message();
      EXPECT_EQ(r.Value(), c.want);
    }
  }
}

// The main flavour prefixes the inner error and keeps it as the cause, which Unwrap returns; the
// 32-bit flavour has no prefix, so the test is skipped there.
TEST(Distribution, ParseErrorKeepsCause) {
  if constexpr (kLinux386) GTEST_SKIP() << "no prefix in the 32-bit flavour";
  auto r = ParametersFromMap(nlohmann::json::parse(R"({"Type":"Ternary","P":true})"));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Unwrap().Message(), "value for key P in map should be of type float");
}

// Zero fields are left out, so Ternary{0,0} and DiscreteGaussian{0,0} write only Type. Numbers
// take their shortest form: exponents from 1e21 and for 1e-7, full digits for 1e20, and
// 123456789012345678901 rounded to 17 significant digits.
TEST(Distribution, MarshalJSON) {
  struct Case {
    DistributionParameters p;
    const char* want;
  };
  const Case cases[] = {
      {Ternary{2.0 / 3.0, 0}, R"({"Type":"Ternary","P":0.6666666666666666})"},
      {DiscreteGaussian{3.2, 19.2}, R"({"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2})"},
      {DiscreteGaussian{0, 0}, R"({"Type":"DiscreteGaussian"})"},
      {Ternary{0, 0}, R"({"Type":"Ternary"})"},
      {Ternary{0, 192}, R"({"Type":"Ternary","H":192})"},
      {Uniform{}, R"({"Type":"Uniform"})"},
      {DiscreteGaussian{1e-7, 1e21}, R"({"Type":"DiscreteGaussian","Sigma":1e-7,"Bound":1e+21})"},
      {DiscreteGaussian{1e20, 123456789012345678901.0},
       R"({"Type":"DiscreteGaussian","Sigma":100000000000000000000,"Bound":123456789012345680000})"},
      {DiscreteGaussian{0.000001, 3}, R"({"Type":"DiscreteGaussian","Sigma":0.000001,"Bound":3})"},
  };
  for (const auto& c : cases) {
    auto j = c.p.MarshalJSON();
    ASSERT_TRUE(j.Ok());
    EXPECT_EQ(j.Value(), c.want);
  }
  // Refused by the reader: no Sigma.
  EXPECT_FALSE(ParametersFromMap(nlohmann::json::parse(DiscreteGaussian{}.MarshalJSON().Value())).Ok());
  // A NaN sigma and an empty variant cannot be marshalled, and both report failure.
  EXPECT_FALSE((DiscreteGaussian{std::nan(""), 1}.MarshalJSON().Ok()));
  EXPECT_FALSE(DistributionParameters{}.MarshalJSON().Ok());
  // Round trip of the defaults.
  for (DistributionParameters p : {DistributionParameters(Ternary{2.0 / 3.0, 0}),
                                   DistributionParameters(DiscreteGaussian{3.2, 19.2})}) {
    auto back = ParametersFromMap(nlohmann::json::parse(p.MarshalJSON().Value()));
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(back.Value(), p);
  }
}

TEST(Distribution, TypeNames) {
  // Type gives the bare name; TypeName adds the "ring." prefix and gives "<nil>" for an empty
  // variant.
  EXPECT_EQ(DistributionParameters(Ternary{}).Type(), "Ternary");
  EXPECT_EQ(DistributionParameters(DiscreteGaussian{}).Type(), "DiscreteGaussian");
  EXPECT_EQ(DistributionParameters(Uniform{}).Type(), "Uniform");
  EXPECT_EQ(DistributionParameters(Uniform{}).TypeName(), "ring.Uniform");
  EXPECT_EQ(DistributionParameters{}.TypeName(), "<nil>");
}

}  // namespace
}  // namespace pelorin::ring
