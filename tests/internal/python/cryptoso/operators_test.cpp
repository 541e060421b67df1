#include "internal/python/cryptoso/operators.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/csv.hpp"
#include "internal/python/cryptoso/export_results.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "pelorin/schemes/ckks/evaluator_test_util.hpp"
#include "lib/structs/cipher_vector.hpp"
#include "pelorin/config.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "testing/result.hpp"
#include "testing/small_params.hpp"

namespace internal::python::cryptoso {
namespace {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;
using exporttest::TakeBlock;

// The evaluator divides by a ciphertext's scale (rescaling, the giant steps
// of a polynomial): a scale from outside that is zero or carries a modulus
// must be refused before it gets there.
struct ScaleCase {
  const char *name;
  std::function<void(rlwe::Scale &)> edit;
  const char *error;  // "" for a ciphertext that fits
};

const std::vector<ScaleCase> &ScaleCases() {
  static const std::vector<ScaleCase> cases = {
      {"fresh", [](rlwe::Scale &) {}, ""},
      {"zero", [](rlwe::Scale &s) { s = rlwe::Scale(); }, "invalid ciphertext: scale 0 is not positive"},
      {"modulus", [](rlwe::Scale &s) { s.Mod = mpz_class(65537); }, "invalid ciphertext: the scale carries a modulus"},
  };
  return cases;
}

TEST(CheckCiphertext, RefusesScalesTheEvaluatorCannotDivideBy) {
  const ckks::Parameters params = pelorin::testhelp::SmallCKKSParams();
  for (const ScaleCase &c : ScaleCases()) {
    SCOPED_TRACE(c.name);
    rlwe::Ciphertext ct = ckks::NewCiphertext(params, 1, params.MaxLevel());
    c.edit(ct.MetaData->scale);
    EXPECT_EQ(CheckCiphertext(ct, params).Message(), c.error);
  }
}

std::string Text(char *p) {
  EXPECT_NE(p, nullptr);
  std::string s = p == nullptr ? "" : p;
  std::free(p);
  return s;
}

// A ready operator (keys and scheme) at N = 32 with the given Q moduli.
std::string ReadyOperator(std::vector<int64_t> logQ) {
  ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::move(logQ);
  lit.LogP = std::vector<int64_t>{60};
  lit.LogDefaultScale = 45;
  const ckks::Parameters params = pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit));
  std::string b64 = EncodeBase64Url(pelorin::testhelp::ValueOrStop(params.MarshalBinary()));
  std::string id = Text(NewCkksOperatorFromB64Parameters(b64.data()));
  Text(GenKeyPair(id.data()));
  Text(GenRelinearizationKey(id.data()));
  Text(InstantiateScheme(id.data()));
  return id;
}

// Through the export: a polynomial at a ciphertext of zero scale was an
// internal fault (a quotient 0/0 in the evaluation plan).
TEST(CheckCiphertext, PolynomialEvaluationRefusesBadScalesAsErrors) {
  std::string id = ReadyOperator({55, 45, 45});  // two levels: a polynomial of degree 2
  std::string two = "2";
  const Bytes fresh = TakeBlock(EncryptNumber(id.data(), two.data()));
  ASSERT_FALSE(fresh.empty());

  for (const ScaleCase &c : ScaleCases()) {
    SCOPED_TRACE(c.name);
    rlwe::Ciphertext ct;
    ASSERT_FALSE(ct.UnmarshalBinary(fresh));
    c.edit(ct.MetaData->scale);
    Bytes bytes = pelorin::testhelp::ValueOrStop(ct.MarshalBinary());
    std::string coefficients = "1,2,3";
    void *r = PolynomialEvaluation(id.data(), coefficients.data(), coefficients.size(), bytes.data(), bytes.size());
    if (*c.error == '\0') {
      EXPECT_NE(r, nullptr);
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(Text(GetLastGoError()), std::string("error during conversion: ") + c.error);
    }
    std::free(r);
  }
}

// A table made by an operator with more Q moduli (same ring degree) was
// decrypted into numbers like 4.5e45; it is refused as the number exports
// refuse such a ciphertext. The operator's own table still decrypts.
TEST(CheckCiphertext, DecryptCipherTableRefusesAnotherOperatorsLevels) {
  const std::string small = ReadyOperator({55, 45});
  const std::string large = ReadyOperator({55, 45, 45, 45});
  std::string csv = "a,b\n1.5,-2\n3,4";
  const Bytes mine = TakeBlock(EncryptFloatMatrix(const_cast<char *>(small.data()), csv.data()));
  char *text = DecryptCipherTable(const_cast<char *>(small.data()), const_cast<uint8_t *>(mine.data()), mine.size());
  ASSERT_NE(text, nullptr);
  ASSERT_OK_AND_ASSIGN(CsvMatrix back, CsvToMatrix(Text(text), false));
  const std::vector<std::vector<double>> want = {{1.5, -2}, {3, 4}};
  ASSERT_EQ(back.rows.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(back.rows[r].size(), want[r].size());
    for (size_t c = 0; c < want[r].size(); ++c) EXPECT_NEAR(back.rows[r][c], want[r][c], 1e-6);
  }

  Bytes other = TakeBlock(EncryptFloatMatrix(const_cast<char *>(large.data()), csv.data()));
  EXPECT_EQ(DecryptCipherTable(const_cast<char *>(small.data()), other.data(), other.size()), nullptr);
  EXPECT_EQ(Text(GetLastGoError()),
            "unmarshaling ciphertable: row 0, ciphertext 0: invalid ciphertext: invalid polynomial level: 3 is not in [0, 1]");
}

// A ready operator (keys and scheme) for parameters in their JSON form.
std::string ReadyOperatorFromJson(const std::string &json) {
  std::string b64 = EncodeBase64Url(std::span(reinterpret_cast<const uint8_t *>(json.data()), json.size()));
  std::string id = Text(NewCkksOperatorFromB64Parameters(b64.data()));
  Text(GenKeyPair(id.data()));
  Text(GenRelinearizationKey(id.data()));  // the evaluator needs one
  Text(InstantiateScheme(id.data()));
  return id;
}

// The decrypted number, or the last error's message after a failure.
std::string DecryptText(char *id, const Bytes &ct) {
  void *raw = DecryptNumber(id, const_cast<uint8_t *>(ct.data()), ct.size());
  if (raw == nullptr) return Text(GetLastGoError());
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<const uint8_t *>(raw)[i];
  std::free(raw);
  return std::to_string(static_cast<int64_t>(n));
}

// Multiply neither rescales nor changes the level: two operands at scale
// 2^45 give a product at scale 2^90 at the lower of their levels. Where no
// value of 1 fits there (Q_l * n / (2 * 2^90) <= 1 for n = 512 slots), the
// product used to decrypt to 0 without an error; it is refused, naming the
// level, the scale and the bound. Both the default set's moduli (LogQ 60
// then 45 six times, here at N = 2^10 rather than 2^14) and the tests' set
// (N = 2^10, LogQ 55, 45, 45, 45) refuse at level 0 alone; above it, a
// product of operands at the level, or of an operand at the level and a
// fresh one, decrypts right.
TEST(Multiply, AProductInWhichNotEvenOneFitsIsRefused) {
  const std::string refused = "cannot Multiply: at level 0 and scale 2^90 the product holds magnitudes below about ";
  const struct {
    const char *name;
    std::string json;
    std::vector<std::string> errors;  // per level from the top down; "" where the product is accepted
  } sets[] = {
      {"default moduli",
       R"({"LogN":10,"LogQ":[60,45,45,45,45,45,45],"LogP":[61,61],"LogDefaultScale":45})",
       {"", "", "", "", "", "", refused + "2^-22, not even 1"}},
      {"tests' set", R"({"LogN":10,"LogQ":[55,45,45,45],"LogP":[61],"LogDefaultScale":45})",
       {"", "", "", refused + "2^-27, not even 1"}},
  };
  for (const auto &set : sets) {
    SCOPED_TRACE(set.name);
    std::string id = ReadyOperatorFromJson(set.json);
    Bytes three = TakeBlock(EncryptNumber(id.data(), std::string("3").data()));
    Bytes five = TakeBlock(EncryptNumber(id.data(), std::string("5").data()));
    const int top = static_cast<int>(set.errors.size()) - 1;
    for (int level = top; level >= 0; --level) {
      SCOPED_TRACE(level);
      const std::string &error = set.errors[static_cast<size_t>(top - level)];
      auto at = [&](const Bytes &fresh) {
        rlwe::Ciphertext ct;
        EXPECT_FALSE(ct.UnmarshalBinary(fresh));
        EXPECT_EQ(ct.Level(), top);
        ct.Resize(ct.Degree(), level);
        return pelorin::testhelp::ValueOrStop(ct.MarshalBinary());
      };
      Bytes a = at(three), b = at(five);
      for (auto [x, y] : {std::pair{&a, &b}, std::pair{&five, &a}}) {
        void *r = Multiply(id.data(), x->data(), y->data(), x->size(), y->size());
        if (!error.empty()) {
          EXPECT_EQ(r, nullptr);
          std::free(r);
          EXPECT_EQ(Text(GetLastGoError()), error);
          continue;
        }
        Bytes product = TakeBlock(r);
        const auto *raw = static_cast<const uint8_t *>(DecryptNumber(id.data(), product.data(), product.size()));
        ASSERT_NE(raw, nullptr) << Text(GetLastGoError());
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | raw[i];
        std::free(const_cast<uint8_t *>(raw));
        EXPECT_EQ(n, 15u);
      }
    }
  }
}

// The moduli of the default set (LogQ 60 then 45 six times) and of the
// tests' set (LogQ 55, 45, 45, 45), here at N = 32 (16 slots): the values
// below fit at every level but where a scale of 2^90 meets level 0.
struct ModuliSet {
  const char *name;
  std::string json;
  int top;            // the level of a fresh ciphertext
  const char *bound;  // what level 0 holds at scale 2^90, as the errors write it
};
const ModuliSet kModuliSets[] = {
    {"default moduli", R"({"LogN":5,"LogQ":[60,45,45,45,45,45,45],"LogP":[61,61],"LogDefaultScale":45})", 6,
     "2^-27"},
    {"tests' set", R"({"LogN":5,"LogQ":[55,45,45,45],"LogP":[61],"LogDefaultScale":45})", 3, "2^-32"},
};

// The error of a result at level 0 and scale 2^90 in a set of kModuliSets.
std::string Refused(const ModuliSet &set, const std::string &operation, const std::string &what) {
  return "cannot " + operation + ": at level 0 and scale 2^90 the " + what + " holds magnitudes below about " +
         set.bound + ", not even 1";
}

// Every operand kind the exports make, with its value, its level, whether
// its scale is 2^90 (a product, or a polynomial of one) rather than the
// default 2^45, and whether it is a product: three polynomials, at which no
// polynomial of degree 2 or more can be computed.
struct Operand {
  std::string name;
  Bytes bytes;
  int64_t value;
  int level;
  bool squared;
  bool product = false;
};

std::vector<Operand> Operands(char *id, int top) {
  auto poly = [&](const char *coefficients, const Bytes &x) {
    std::string c = coefficients;
    return TakeBlock(PolynomialEvaluation(id, c.data(), c.size(), const_cast<uint8_t *>(x.data()), x.size()));
  };
  auto mul = [&](const Bytes &x, const Bytes &y) {
    return TakeBlock(Multiply(id, const_cast<uint8_t *>(x.data()), const_cast<uint8_t *>(y.data()), x.size(), y.size()));
  };
  const Bytes three = TakeBlock(EncryptNumber(id, std::string("3").data()));
  const Bytes five = TakeBlock(EncryptNumber(id, std::string("5").data()));
  std::vector<Operand> out = {
      {"fresh 3", three, 3, top, false},
      {"fresh 3 + fresh 5",
       TakeBlock(Add(id, const_cast<uint8_t *>(three.data()), const_cast<uint8_t *>(five.data()), three.size(),
                     five.size())),
       8, top, false},
  };
  // x at each level below the top (one level per degree-1 polynomial), and
  // its product with a fresh 5 at each level a product is accepted at.
  Bytes x = three;
  for (int level = top; level >= 0; --level) {
    if (level < top) {
      x = poly("0,1", x);
      out.push_back({"3 at level " + std::to_string(level), x, 3, level, false});
    }
    if (level > 0) out.push_back({"3 * 5 at level " + std::to_string(level), mul(x, five), 15, level, true, true});
  }
  out.push_back({"x of 3 * 5", poly("0,1", mul(three, five)), 15, top - 1, true});
  return out;
}

// A sum takes the lower level and the larger scale of its operands, and a
// polynomial keeps its input's scale and goes down floor(log2 d) + 1
// levels. A result at level 0 with scale 2^90 (Q_0 * 16 / 2 is 2^58 or
// 2^63 in these sets) holds not even 1: it used to decrypt to 0 without an
// error, and is refused. Every other result decrypts right, and
// DecryptNumber refuses such a ciphertext whatever made it.
TEST(ScaleRule, ResultsTheirLevelCannotHoldAreRefused) {
  for (const ModuliSet &set : kModuliSets) {
    SCOPED_TRACE(set.name);
    std::string id = ReadyOperatorFromJson(set.json);
    const std::vector<Operand> operands = Operands(id.data(), set.top);
    for (const Operand &a : operands) ASSERT_EQ(DecryptText(id.data(), a.bytes), std::to_string(a.value)) << a.name;

    int refused = 0;
    for (const Operand &a : operands) {
      for (const Operand &b : operands) {
        SCOPED_TRACE(a.name + " + " + b.name);
        void *r = Add(id.data(), const_cast<uint8_t *>(a.bytes.data()), const_cast<uint8_t *>(b.bytes.data()),
                      a.bytes.size(), b.bytes.size());
        if ((a.squared || b.squared) && std::min(a.level, b.level) == 0) {
          ++refused;
          EXPECT_EQ(r, nullptr);
          std::free(r);
          EXPECT_EQ(Text(GetLastGoError()), Refused(set, "Add", "sum"));
        } else {
          EXPECT_EQ(DecryptText(id.data(), TakeBlock(r)), std::to_string(a.value + b.value));
        }
      }
    }
    // The one operand at level 0 (3) with each squared one, in either order.
    const auto squared = std::count_if(operands.begin(), operands.end(), [](const Operand &o) { return o.squared; });
    EXPECT_EQ(refused, 2 * squared);

    for (const char *coefficients : {"0,1", "0,0,1"}) {
      const int degree = std::string(coefficients) == "0,1" ? 1 : 2;
      for (const Operand &a : operands) {
        SCOPED_TRACE(std::string(coefficients) + " at " + a.name);
        std::string c = coefficients;
        void *r = PolynomialEvaluation(id.data(), c.data(), c.size(), const_cast<uint8_t *>(a.bytes.data()),
                                       a.bytes.size());
        const int level = a.level - degree;  // floor(log2 d) + 1 levels for d = 1, 2
        // In the order the evaluation meets them: the levels, the three
        // polynomials of a product (x^2 would multiply it again), then the
        // scale rule on the evaluation's plan.
        if (level < 0) {
          EXPECT_EQ(r, nullptr);
          std::free(r);
          EXPECT_THAT(Text(GetLastGoError()), ::testing::StartsWith("error during polynomial evaluation: "));
        } else if (a.product && degree > 1) {
          EXPECT_EQ(r, nullptr);
          std::free(r);
          EXPECT_EQ(Text(GetLastGoError()),
                    "cannot PolynomialEvaluation: the input is a product of three polynomials, which must first be "
                    "relinearized (PolynomialEvaluation of \"0,1\" at it)");
        } else if (a.squared && level == 0) {
          EXPECT_EQ(r, nullptr);
          std::free(r);
          EXPECT_EQ(Text(GetLastGoError()), Refused(set, "PolynomialEvaluation", "result"));
        } else {
          const int64_t want = degree == 1 ? a.value : a.value * a.value;
          EXPECT_EQ(DecryptText(id.data(), TakeBlock(r)), std::to_string(want));
        }
      }
    }

    // A product brought down to level 0 by hand, as a peer could send it.
    const Operand &product = *std::find_if(operands.begin(), operands.end(),
                                           [](const Operand &o) { return o.squared && o.level == 1; });
    rlwe::Ciphertext ct;
    ASSERT_FALSE(ct.UnmarshalBinary(product.bytes));
    ct.Resize(ct.Degree(), 0);
    Bytes low = pelorin::testhelp::ValueOrStop(ct.MarshalBinary());
    EXPECT_EQ(DecryptText(id.data(), low), Refused(set, "decrypt", "ciphertext"));
    // Nor is anything computed from it.
    Bytes one = TakeBlock(EncryptNumber(id.data(), std::string("1").data()));
    std::string x = "0,1";
    const std::vector<std::pair<std::function<void *()>, std::string>> uses = {
        {[&] { return Add(id.data(), low.data(), one.data(), low.size(), one.size()); },
         Refused(set, "Add", "first operand")},
        {[&] { return Add(id.data(), one.data(), low.data(), one.size(), low.size()); },
         Refused(set, "Add", "second operand")},
        {[&] { return Multiply(id.data(), one.data(), low.data(), one.size(), low.size()); },
         Refused(set, "Multiply", "second operand")},
        {[&] { return PolynomialEvaluation(id.data(), x.data(), x.size(), low.data(), low.size()); },
         Refused(set, "PolynomialEvaluation", "input")},
    };
    for (const auto &[call, error] : uses) {
      void *r = call();
      EXPECT_EQ(r, nullptr);
      std::free(r);
      EXPECT_EQ(Text(GetLastGoError()), error);
    }
  }
}

// A polynomial makes ciphertexts on the way: the powers of its input, at
// the input's scale squared and more, and partial sums, leaves of its split
// and their merges. One of them can hold not even 1 where the input and the
// result do; such a polynomial is refused before anything is computed.
struct PlannedCase {
  const char *coefficients;
  const std::string *op;
  const Bytes *x;
  std::string want;  // the decrypted value, or the error
};

void ExpectPolynomials(const std::vector<PlannedCase> &cases) {
  for (const PlannedCase &c : cases) {
    SCOPED_TRACE(c.coefficients);
    std::string coefficients = c.coefficients;
    void *r = PolynomialEvaluation(const_cast<char *>(c.op->data()), coefficients.data(), coefficients.size(),
                                   const_cast<uint8_t *>(c.x->data()), c.x->size());
    if (r == nullptr) {
      EXPECT_EQ(Text(GetLastGoError()), c.want);
    } else {
      EXPECT_EQ(DecryptText(const_cast<char *>(c.op->data()), TakeBlock(r)), c.want);
    }
  }
}

// The case found: t = 2xy at x = 2, y = -3, made as a product, x of it, its
// product with a fresh 2 and x of that, lies at level 4 with scale 2^135,
// and x^2 at t is made at level 4 and scale 2^270 (Q_4 is about 2^240).
// Degree 2 at t used to give 0 for t^2 and -11 for t^2 + t + 1, without an
// error. Degree 1 is right. The default set's moduli at N = 32, 16 slots.
// The 32-bit library writes no scale from 2^100 on (the fixed width of its
// text), so Multiply cannot return t there.
TEST(ScaleRule, PolynomialEvaluationRefusesAPowerThatHoldsNothing) {
  if (pelorin::kLinux386) GTEST_SKIP() << "a scale of 2^135 is not written by the 32-bit library";
  std::string id = ReadyOperatorFromJson(kModuliSets[0].json);
  auto mul = [&](const Bytes &a, const Bytes &b) {
    return TakeBlock(Multiply(id.data(), const_cast<uint8_t *>(a.data()), const_cast<uint8_t *>(b.data()), a.size(),
                              b.size()));
  };
  auto poly = [&](std::string c, const Bytes &x) {
    return TakeBlock(PolynomialEvaluation(id.data(), c.data(), c.size(), const_cast<uint8_t *>(x.data()), x.size()));
  };
  const Bytes two = TakeBlock(EncryptNumber(id.data(), std::string("2").data()));
  const Bytes minusThree = TakeBlock(EncryptNumber(id.data(), std::string("-3").data()));
  const Bytes t = poly("0,1", mul(poly("0,1", mul(two, minusThree)), two));
  rlwe::Ciphertext ct;
  ASSERT_FALSE(ct.UnmarshalBinary(t));
  ASSERT_EQ(ct.Level(), 4);
  ASSERT_TRUE(ct.MetaData->scale.Equal(rlwe::NewScale(std::ldexp(1.0, 135))));
  ASSERT_EQ(DecryptText(id.data(), t), "-12");

  const std::string power = "cannot PolynomialEvaluation: at level 4 and scale 2^270 the power x^2 holds magnitudes "
                            "below about 2^-27, not even 1";
  // A trailing zero keeps the degree and x^2 is made, but the result does
  // not depend on a power that only zero coefficients take part in.
  ExpectPolynomials({
      {"0,0,1", &id, &t, power},
      {"1,1,1", &id, &t, power},
      {"0,1", &id, &t, "-12"},
      {"0,2", &id, &t, "-24"},
      {"5,1", &id, &t, "-7"},
      {"1,1,0", &id, &t, "-11"},
      {"0,1,0", &id, &t, "-12"},
      {"5,0,0", &id, &t, "5"},
      {"5,1,0", &id, &t, "-7"},
  });
}

// At 15 made as x of the product 3 * 5 (scale 2^90), the coefficient of x^2
// is added alone to a piece that the next rescaling leaves at a scale of
// about 1, where it is rounded to a whole number: a change of more than a
// relative 10^-6 is refused ("0,0,0.5" used to give 0, "3,0,0.75" 228).
// Whole coefficients, and zeros, are kept. At a fresh 15 that scale is
// about 2^45, and every coefficient is kept, a tiny one too (its change is
// below one step of the default scale).
TEST(ScaleRule, PolynomialEvaluationRefusesACoefficientItsScaleRoundsAway) {
  std::string id = ReadyOperatorFromJson(kModuliSets[0].json);
  auto encrypt = [&](const char *v) { return TakeBlock(EncryptNumber(id.data(), std::string(v).data())); };
  const Bytes three = encrypt("3"), five = encrypt("5"), fresh = encrypt("15");
  const Bytes product = TakeBlock(Multiply(id.data(), const_cast<uint8_t *>(three.data()),
                                           const_cast<uint8_t *>(five.data()), three.size(), five.size()));
  std::string x = "0,1";
  const Bytes fifteen = TakeBlock(PolynomialEvaluation(id.data(), x.data(), x.size(),
                                                       const_cast<uint8_t *>(product.data()), product.size()));
  const std::string rounded = "cannot PolynomialEvaluation: the coefficient of x^2 is rounded at scale 2^0, which "
                              "changes it by more than a relative 10^-6";
  ExpectPolynomials({
      {"0,0,0.5", &id, &fifteen, rounded},
      {"0,0,0.25", &id, &fifteen, rounded},
      {"0,0,1.5", &id, &fifteen, rounded},
      {"0,0,2.5", &id, &fifteen, rounded},
      {"0,0,-0.5", &id, &fifteen, rounded},
      {"3,0,0.75", &id, &fifteen, rounded},
      {"0.5,0.5,0.5", &id, &fifteen, rounded},
      {"0,0,1", &id, &fifteen, "225"},
      {"1,1,1", &id, &fifteen, "241"},
      {"0,0,2", &id, &fifteen, "450"},
      {"0,0,1000000", &id, &fifteen, "225000000"},
      {"0,0,0", &id, &fifteen, "0"},
      {"0.5,0.5,0", &id, &fifteen, "8"},
      {"0,0,0.25", &id, &fresh, "56"},
      {"3,0,0.75", &id, &fresh, "172"},
      {"0.5,0.5,0.25", &id, &fresh, "64"},
      {"0,0,1e-12", &id, &fresh, "0"},
  });
}

// The same with fresh ciphertexts given a scale by hand, in both libraries.
// LogQ 60, 25, 25 at scale 2^60: x^2 is made at level 2 and scale 2^120,
// above Q_2 * 8 (about 2^113), where the result (level 0, 2^60) fits. LogQ
// 30, 45, 45 at scale 2^10: x^3 is cut into (c2 + c3 x) x^2 + (c0 + c1 x),
// and the higher leaf is made at level 2 and scale q1 q2^2 / 2^10, about
// 2^125, above Q_2 * 8 (about 2^123), where the result (level 0, 2^10) and
// x^2 (level 2, 2^20) fit. Degree 1 is right (98304 encrypted at 2^45
// reads 3 at 2^60).
TEST(ScaleRule, PolynomialEvaluationRefusesAPowerOrPartialSumAtAScaleSetByHand) {
  auto fresh = [](const std::string &id, const char *value, double scale) {
    rlwe::Ciphertext c;
    EXPECT_FALSE(c.UnmarshalBinary(TakeBlock(EncryptNumber(const_cast<char *>(id.data()), std::string(value).data()))));
    c.MetaData->scale = rlwe::NewScale(scale);
    return pelorin::testhelp::ValueOrStop(c.MarshalBinary());
  };
  const std::string wide = ReadyOperatorFromJson(R"({"LogN":5,"LogQ":[60,25,25],"LogP":[61],"LogDefaultScale":45})");
  const std::string narrow = ReadyOperatorFromJson(R"({"LogN":5,"LogQ":[30,45,45],"LogP":[61],"LogDefaultScale":45})");
  const Bytes large = fresh(wide, "98304", std::ldexp(1.0, 60)), small = fresh(narrow, "1", 1024.0);
  ExpectPolynomials({
      {"0,0,1", &wide, &large,
       "cannot PolynomialEvaluation: at level 2 and scale 2^120 the power x^2 holds magnitudes below about 2^-7, "
       "not even 1"},
      {"0,1", &wide, &large, "3"},
      {"5,1", &wide, &large, "8"},
      {"0,0,0,1", &narrow, &small,
       "cannot PolynomialEvaluation: at level 2 and scale 2^125 the partial sum of x^2..x^3 holds magnitudes below "
       "about 2^-2, not even 1"},
  });
}

// Fresh ciphertexts of a set whose default scale leaves no room for 1 at
// its top level would hold no value: they are not made. The top level
// decides, not level 0. A cipher table whose ciphertexts carry such a scale
// is not decrypted.
TEST(ScaleRule, EncryptingAndDecryptingTablesAndNumbersApplyIt) {
  std::string csv = "a\n1.5\n";
  // 2^30 * 512 / 2 is 2^38, far below 2^45.
  std::string tiny = ReadyOperatorFromJson(R"({"LogN":10,"LogQ":[30],"LogP":[61],"LogDefaultScale":45})");
  const std::string fresh =
      "cannot encrypt: at level 0 and scale 2^45 the ciphertext holds magnitudes below about 2^-7, not even 1";
  EXPECT_EQ(EncryptNumber(tiny.data(), std::string("3").data()), nullptr);
  EXPECT_EQ(Text(GetLastGoError()), fresh);
  EXPECT_EQ(EncryptFloatMatrix(tiny.data(), csv.data()), nullptr);
  EXPECT_EQ(Text(GetLastGoError()), fresh);

  // Level 0 of this set could not hold the default scale, its top level can.
  std::string deep = ReadyOperatorFromJson(R"({"LogN":10,"LogQ":[30,45],"LogP":[61],"LogDefaultScale":45})");
  EXPECT_EQ(DecryptText(deep.data(), TakeBlock(EncryptNumber(deep.data(), std::string("-3").data()))), "-3");
  const Bytes table = TakeBlock(EncryptFloatMatrix(deep.data(), csv.data()));
  EXPECT_NEAR(std::stod(Text(DecryptCipherTable(deep.data(), const_cast<uint8_t *>(table.data()), table.size()))), 1.5,
              1e-6);

  std::string id = ReadyOperatorFromJson(kModuliSets[1].json);
  lib::structs::CipherTable t;
  ASSERT_FALSE(t.UnmarshalBinary(TakeBlock(EncryptFloatMatrix(id.data(), csv.data()))));
  rlwe::Ciphertext &ct = t.Value[0].Value[0];
  ct.Resize(ct.Degree(), 0);
  ct.MetaData->scale = rlwe::NewScale(std::ldexp(1.0, 90));
  Bytes bytes = pelorin::testhelp::ValueOrStop(t.MarshalBinary());
  EXPECT_EQ(DecryptCipherTable(id.data(), bytes.data(), bytes.size()), nullptr);
  EXPECT_EQ(Text(GetLastGoError()),
            "unmarshaling ciphertable: row 0, ciphertext 0: " + Refused(kModuliSets[1], "decrypt", "ciphertext"));
}

// Between Q_l and the bound Q_l * n / 2 the scale leaves room for small
// values, and they come back right: those ciphertexts are made, taken and
// returned. The prime of LogQ [40] at N = 2^10 lies just below 2^40, so the
// bound lies just below 2^48 on the standard ring (512 complex slots) and
// just below 2^49 on the conjugate-invariant ring (1024 real slots). A value
// v alone is encoded with a coefficient v * scale / n, which must stay
// below q0 / 2: at those two scales 1 and -1 no longer fit and are refused
// (their largest coefficient would wrap and they would come back as about
// 0.965), as 2 is at half of them; at twice them the scale alone leaves room
// for not even 1.
TEST(ScaleRule, ScalesAboveTheModulusHoldSmallValues) {
  const struct {
    const char *ring;
    int logScale;
    std::vector<const char *> right;    // values that come back
    std::vector<const char *> refused;  // values whose encoding does not fit
    const char *bound;                  // the scale's refusal's bound, where nothing is encrypted
  } cases[] = {
      {"Standard", 46, {"1", "-1", "2", "3"}, {"4"}, ""},
      {"Standard", 47, {"1", "-1"}, {"2", "-2"}, ""},
      {"Standard", 48, {}, {"1", "-1"}, ""},
      {"Standard", 49, {}, {}, "2^-1"},
      {"ConjugateInvariant", 47, {"1", "-1", "2", "3"}, {"4"}, ""},
      {"ConjugateInvariant", 48, {"1", "-1"}, {"2", "-2"}, ""},
      {"ConjugateInvariant", 49, {}, {"1", "-1"}, ""},
      {"ConjugateInvariant", 50, {}, {}, "2^-1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.ring) + " " + std::to_string(c.logScale));
    std::string id = ReadyOperatorFromJson(R"({"LogN":10,"LogQ":[40],"LogP":[61],"RingType":")" +
                                           std::string(c.ring) + R"(","LogDefaultScale":)" +
                                           std::to_string(c.logScale) + "}");
    if (c.right.empty() && c.refused.empty()) {
      EXPECT_EQ(EncryptNumber(id.data(), std::string("1").data()), nullptr);
      EXPECT_EQ(Text(GetLastGoError()), "cannot encrypt: at level 0 and scale 2^" + std::to_string(c.logScale) +
                                            " the ciphertext holds magnitudes below about " + c.bound +
                                            ", not even 1");
      continue;
    }
    for (const char *v : c.right) {
      EXPECT_EQ(DecryptText(id.data(), TakeBlock(EncryptNumber(id.data(), std::string(v).data()))), v);
    }
    for (const char *v : c.refused) {
      SCOPED_TRACE(v);
      EXPECT_EQ(EncryptNumber(id.data(), std::string(v).data()), nullptr);
      EXPECT_EQ(Text(GetLastGoError()), "cannot encrypt the number: cannot Embed: the values do not fit level 0: at "
                                        "scale 2^" + std::to_string(c.logScale) +
                                            " their encoding has a coefficient outside +-Q/2 (about +-2^39), where "
                                            "they would not come back");
    }
    if (c.right.empty()) continue;
    const Bytes one = TakeBlock(EncryptNumber(id.data(), std::string("1").data()));
    const Bytes minus = TakeBlock(EncryptNumber(id.data(), std::string("-1").data()));
    EXPECT_EQ(DecryptText(id.data(), TakeBlock(Add(id.data(), const_cast<uint8_t *>(one.data()),
                                                   const_cast<uint8_t *>(minus.data()), one.size(), minus.size()))),
              "0");
  }

  // The slot count the table's scale check is made with: every slot of the
  // standard ring (512 at N = 2^10). At 2^48 a 1 x 1 table of 0.25 fits
  // (its coefficient is 0.25 * 2^48 / 512 = 2^37) and comes back; with half
  // the slots the scale would leave room for not even 1.
  {
    std::string id = ReadyOperatorFromJson(R"({"LogN":10,"LogQ":[40],"LogP":[61],"LogDefaultScale":48})");
    std::string quarter = "a\n0.25\n";
    const Bytes table = TakeBlock(EncryptFloatMatrix(id.data(), quarter.data()));
    EXPECT_NEAR(std::stod(Text(DecryptCipherTable(id.data(), const_cast<uint8_t *>(table.data()), table.size()))),
                0.25, 1e-6);
  }

  // A polynomial result at level 0 and scale 2^45, above q0 (2^40) and
  // below the bound (2^48): 3 and 3 + 1 fit.
  std::string id = ReadyOperatorFromJson(R"({"LogN":10,"LogQ":[40,45],"LogP":[61],"LogDefaultScale":45})");
  const Bytes three = TakeBlock(EncryptNumber(id.data(), std::string("3").data()));
  std::string c = "0,1";
  const Bytes x = TakeBlock(PolynomialEvaluation(id.data(), c.data(), c.size(), const_cast<uint8_t *>(three.data()),
                                                 three.size()));
  EXPECT_EQ(DecryptText(id.data(), x), "3");
  const Bytes one = TakeBlock(EncryptNumber(id.data(), std::string("1").data()));
  EXPECT_EQ(DecryptText(id.data(), TakeBlock(Add(id.data(), const_cast<uint8_t *>(x.data()),
                                                 const_cast<uint8_t *>(one.data()), x.size(), one.size()))),
            "4");
}

// The 32-bit library's scale text has a fixed width that holds scales below
// 2^100: a product of two numbers at LogDefaultScale 50 (scale 2^100) is
// refused there, saying so; the main library returns it.
TEST(ScaleRule, The32BitLibraryHoldsScalesBelow2To100) {
  std::string id = ReadyOperatorFromJson(R"({"LogN":5,"LogQ":[60,50,50],"LogP":[61],"LogDefaultScale":50})");
  const Bytes two = TakeBlock(EncryptNumber(id.data(), std::string("2").data()));
  const Bytes three = TakeBlock(EncryptNumber(id.data(), std::string("3").data()));
  void *product = Multiply(id.data(), const_cast<uint8_t *>(two.data()), const_cast<uint8_t *>(three.data()),
                           two.size(), three.size());
  if (!pelorin::kLinux386) {
    EXPECT_EQ(DecryptText(id.data(), TakeBlock(product)), "6");
    return;
  }
  EXPECT_EQ(product, nullptr);
  EXPECT_EQ(Text(GetLastGoError()),
            "marshaling multiplied value: cannot write scale 0x1.000000000000000000000000000000000000000p+100: the "
            "32-bit library holds scales below 2^100 (its scale text has a fixed width of 47 characters)");
}

// The margin for the encryption's noise is in place before the first
// number of an operator is encoded: at LogN 10, LogQ [30], scale 2^20 the
// secret-key encryption adds at most 19 units to a coefficient, and one unit
// past the largest number taken (+-262145) is refused as each fresh
// operator's first call (with the margin set after encoding, -262146 was
// taken there and came back as -261122 from 11 of 40 operators).
TEST(NoiseMargin, AFreshOperatorsFirstNumberPastTheEdgeIsRefused) {
  const std::string json = R"({"LogN":10,"LogQ":[30],"LogP":[61],"LogDefaultScale":20})";
  auto fresh = [&] {
    std::string b64 = EncodeBase64Url(std::span(reinterpret_cast<const uint8_t *>(json.data()), json.size()));
    std::string id = Text(NewCkksOperatorFromB64Parameters(b64.data()));
    Text(GenKeyPair(id.data()));
    Text(GenerateEncryptor(id.data()));
    Text(GenerateDecryptor(id.data()));
    return id;
  };
  for (const char *past : {"-262146", "262146"}) {
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(::testing::Message() << past << ", operator " << k);
      std::string id = fresh();
      EXPECT_EQ(EncryptNumber(id.data(), std::string(past).data()), nullptr);
      EXPECT_THAT(Text(GetLastGoError()),
                  ::testing::StartsWith("cannot encrypt the number: cannot Embed: the values do not fit level 0"));
    }
  }
  for (const char *edge : {"-262145", "262145"}) {
    std::string id = fresh();
    EXPECT_EQ(DecryptText(id.data(), TakeBlock(EncryptNumber(id.data(), std::string(edge).data()))), edge);
  }
}

// Where the noise margin takes the whole of +-Q/2 nothing is encrypted, 0
// included, and the error says that the noise leaves no room, not that the
// values do not fit: an error distribution of Sigma 1e8 (Bound 6e8, about
// 2^29.16) at LogQ [30], under the secret key (numbers). A table, encrypted
// under the public key, whose noise the P modulus divides down to N / 2, is
// still taken and comes back. A sound set at the same level still says that
// the values do not fit.
TEST(NoiseMargin, AWindowTheNoiseEmptiesSaysSo) {
  const std::string id = ReadyOperatorFromJson(
      R"({"LogN":10,"LogQ":[30],"LogP":[61],"LogDefaultScale":20,"Xe":{"Type":"DiscreteGaussian","Sigma":1e8,"Bound":6e8}})");
  const std::string noRoom = "cannot Embed: the noise of the encryption leaves no room at level 0: its bound (about ";
  for (const char *v : {"0", "1", "-1"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(EncryptNumber(const_cast<char *>(id.data()), std::string(v).data()), nullptr);
    EXPECT_THAT(Text(GetLastGoError()),
                ::testing::AllOf(::testing::StartsWith("cannot encrypt the number: " + noRoom + "2^29.16) fills "
                                                       "+-Q/2 (about +-2^"),
                                 ::testing::EndsWith("), where no value, not even 0, would come back")));
  }
  std::string csv = "a\n1.5\n";
  const Bytes table = TakeBlock(EncryptFloatMatrix(const_cast<char *>(id.data()), csv.data()));
  EXPECT_NEAR(std::stod(Text(DecryptCipherTable(const_cast<char *>(id.data()), const_cast<uint8_t *>(table.data()),
                                                table.size()))),
              1.5, 1e-3);
  const std::string sound = ReadyOperatorFromJson(R"({"LogN":10,"LogQ":[30],"LogP":[61],"LogDefaultScale":20})");
  EXPECT_EQ(EncryptNumber(const_cast<char *>(sound.data()), std::string("262146").data()), nullptr);
  EXPECT_THAT(Text(GetLastGoError()),
              ::testing::StartsWith("cannot encrypt the number: cannot Embed: the values do not fit level 0"));
}

// A slot count read from outside is brought within what the parameters
// allow before the check sums over the slots: a byte 0xfe reads as -2 (taken
// as one slot) and one past the most slots as the most. Past the bound the
// check would otherwise loop over 2^62 slots. Both exports answer at once.
TEST(ScaleRule, ASlotCountFromOutsideIsClamped) {
  std::string id = ReadyOperatorFromJson(kModuliSets[1].json);
  std::string one = "1";
  rlwe::Ciphertext ct;
  ASSERT_FALSE(ct.UnmarshalBinary(TakeBlock(EncryptNumber(id.data(), one.data()))));
  ct.Resize(ct.Degree(), 0);
  ct.MetaData->scale = rlwe::NewScale(std::ldexp(1.0, 90));
  for (int8_t cols : {int8_t{-2}, int8_t{9}, int8_t{100}}) {
    SCOPED_TRACE(static_cast<int>(cols));
    ct.MetaData->LogDimensions.Cols = cols;
    Bytes bytes = pelorin::testhelp::ValueOrStop(ct.MarshalBinary());
    EXPECT_EQ(DecryptNumber(id.data(), bytes.data(), bytes.size()), nullptr);
    EXPECT_THAT(Text(GetLastGoError()), ::testing::StartsWith("cannot decrypt: at level 0 and scale 2^90 the ciphertext"));
    EXPECT_EQ(Add(id.data(), bytes.data(), bytes.data(), bytes.size(), bytes.size()), nullptr);
    EXPECT_THAT(Text(GetLastGoError()), ::testing::StartsWith("cannot Add: at level 0 and scale 2^90 the first operand"));
  }
}

// Where 1 stops fitting, measured. A 1 or -1 alone in one of n slots is
// encrypted at beta times Q_l * n / 2. Below it, every coefficient is held
// and the value comes back. Past it the largest coefficients wrap first:
// the value comes back nearer itself than 0 up to about beta = 1.02 (8
// slots or more; at n = 4 barely, up to about 1.08; at 1 or 2 slots not at
// all), then wrong. The check takes exactly the ciphertexts whose value
// came back, on both ring types, at every slot count from one to the most,
// at two levels.
TEST(ScaleRule, TheCheckRefusesExactlyWhereOneComesBackWrong) {
  int taken = 0, refused = 0;
  for (auto type : {pelorin::ring::Type::Standard, pelorin::ring::Type::ConjugateInvariant}) {
    const ckks::Parameters params = ckks::testenv::MakeParams(5, {40, 45}, {61}, 40, type);
    ckks::testenv::Env env(params, {}, false, false);
    for (int level = 0; level <= params.MaxLevel(); ++level) {
      const mpz_class &modulus = params.RingQ()->ModulusAtLevel()[static_cast<size_t>(level)];
      for (int logSlots = 0; logSlots <= params.LogMaxSlots(); ++logSlots) {
        for (double beta : {1 - std::ldexp(1.0, -12), 1 + std::ldexp(1.0, -12), 1.01, 1.03, 1.1, 2.0}) {
          SCOPED_TRACE(::testing::Message() << (type == pelorin::ring::Type::Standard ? "standard" : "real")
                                            << " level " << level << " logSlots " << logSlots << " beta " << beta);
          pelorin::utils::bignum::Float scale(modulus, 128);
          mpfr_mul_2si(scale.get_raw(), scale.get(), logSlots - 1, MPFR_RNDN);
          mpfr_mul_d(scale.get_raw(), scale.get(), beta, MPFR_RNDN);
          for (double v : {1.0, -1.0}) {
            rlwe::Plaintext pt = ckks::NewPlaintext(params, level);
            pt.MetaData->scale = rlwe::NewScale(scale);
            pt.MetaData->LogDimensions.Cols = logSlots;
            // The encoder refuses a 1 whose largest coefficient, beta * Q_l /
            // 2, passes Q_l / 2: from beta = 1 on. What such a ciphertext
            // reads back is made past it, unchecked.
            EXPECT_EQ(env.ecd->Encode(std::span<const double>(&v, 1), pt).Ok(), beta < 1);
            ASSERT_FALSE(env.ecd->EmbedUnchecked(std::span<const double>(&v, 1), *pt.MetaData, &pt.Value.get()));
            rlwe::Ciphertext ct = pelorin::testhelp::ValueOrStop(env.enc->EncryptNew(pt));
            rlwe::Plaintext back = pelorin::testhelp::ValueOrStop(env.dec->DecryptNew(ct));
            std::vector<double> got(size_t{1} << logSlots);
            ASSERT_FALSE(env.ecd->Decode(back, std::span<double>(got)));
            if (beta < 1) {
              EXPECT_NEAR(got[0], v, 1e-6);
            }
            const pelorin::utils::Error e = CheckScaleFitsLevel(ct, params, "decrypt", "ciphertext");
            if (std::abs(got[0] - v) < 0.5) {
              ++taken;
              EXPECT_FALSE(e) << e.Message();
            } else {
              ++refused;
              EXPECT_THAT(e.Message(), ::testing::MatchesRegex("cannot decrypt: at level [01] and scale 2\\^[0-9.]+ the "
                                                               "ciphertext holds magnitudes below about 2\\^-?[0-9.]+, "
                                                               "not even 1"))
                  << got[0];
            }
          }
        }
      }
    }
  }
  // Both sides are seen: 2 levels x 11 slot counts (5 and 6) x 6 scales x 2 values.
  EXPECT_EQ(taken + refused, 2 * 11 * 6 * 2);
  EXPECT_GT(refused, 2 * 11 * 2 * 2);  // beta 1.1 and 2 always, and more
  EXPECT_GT(taken, 2 * 11 * 1 * 2);    // below the bound always, and more
}

// An operator with every key at N = 32 and four levels above q0 (a product
// of two fresh encryptions fits twice over), and its number exports.
class NumberExports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ckks::ParametersLiteral lit;
    lit.LogN = 5;
    lit.LogQ = std::vector<int64_t>{60, 45, 45, 45, 45};
    lit.LogP = std::vector<int64_t>{61};
    lit.LogDefaultScale = 45;
    const ckks::Parameters params = pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit));
    std::string b64 = EncodeBase64Url(pelorin::testhelp::ValueOrStop(params.MarshalBinary()));
    id_ = new std::string(Text(NewCkksOperatorFromB64Parameters(b64.data())));
    Text(GenKeyPair(id_->data()));
    Text(GenRelinearizationKey(id_->data()));
    Text(InstantiateScheme(id_->data()));
  }
  static void TearDownTestSuite() {
    delete id_;
    id_ = nullptr;
  }
  static char *id() { return id_->data(); }
  static Bytes Encrypt(std::string text) { return TakeBlock(EncryptNumber(id(), text.data())); }
  static std::string Decrypt(const Bytes &ct) { return DecryptText(id(), ct); }
  static std::string *id_;
};
std::string *NumberExports::id_ = nullptr;

// A decrypted value beyond the signed 64-bit range is an error; it used to
// come back wrapped (10^24 as -1, 2^63 - 1 as -2^63).
TEST_F(NumberExports, DecryptedValuesBeyondTheRangeAreErrors) {
  const auto beyond = ::testing::AllOf(
      ::testing::StartsWith("decrypted value "),
      ::testing::EndsWith(" does not fit a 64-bit integer (-9223372036854775808 to 9223372036854775807)"));
  // 4 (2^31 - 1)^2 is about 1.8e19: parsed in both libraries.
  Bytes x = Encrypt("2147483647");
  std::string poly = "0,0,4";
  EXPECT_THAT(Decrypt(TakeBlock(PolynomialEvaluation(id(), poly.data(), poly.size(), x.data(), x.size()))), beyond);
  if (pelorin::kLinux386) return;  // the texts below are beyond its 32-bit parser
  Bytes t = Encrypt("1000000000000");
  EXPECT_THAT(Decrypt(TakeBlock(Multiply(id(), t.data(), t.data(), t.size(), t.size()))), beyond);
  EXPECT_EQ(Decrypt(Encrypt("-1099511627776")), "-1099511627776");  // -2^40 still reads back
}

// What EncryptNumber takes comes back. The number travels as a double, and
// the double-precision encoding and decoding bring a value near 2^63 back
// about 1.5 units in its last place larger: in the tests' set the numbers
// from 2^63 - 1535 on (the double 2^63 - 1024 and up) used to be encrypted
// and then decrypt to 2^63, an error every time. They are refused; the
// number below them is taken and comes back (as 2^63 - 1024, rounded as
// every number of this size is), and so is every number down to -2^63.
TEST(NumberRoundTrip, NumbersThatWouldLeaveTheRangeAreRefusedAtEncryption) {
  if (pelorin::kLinux386) GTEST_SKIP() << "the 32-bit library reads 32-bit numbers";
  std::string id = ReadyOperatorFromJson(R"({"LogN":10,"LogQ":[55,45,45,45],"LogP":[61],"LogDefaultScale":45})");
  const std::string refused = "cannot encrypt the number: its round trip would leave the 64-bit range "
                              "(-9223372036854775808 to 9223372036854775807): the number travels as a double, and "
                              "at these parameters one this near the end of the range decrypts beyond it";
  for (const char *past : {"9223372036854775807", "9223372036854774273"}) {  // 2^63 - 1, 2^63 - 1535
    SCOPED_TRACE(past);
    EXPECT_EQ(EncryptNumber(id.data(), std::string(past).data()), nullptr);
    EXPECT_EQ(Text(GetLastGoError()), refused);
  }
  const struct {
    const char *number, *back;
  } taken[] = {
      {"9223372036854774272", "9223372036854774784"},  // 2^63 - 1536 as 2^63 - 1024
      {"9223372036854773248", "9223372036854774784"},  // 2^63 - 2560, the double below, as 2^63 - 1024
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775807", "-9223372036854775808"},
      {"-9223372036854774272", "-9223372036854774784"},
  };
  for (const auto &t : taken) {
    SCOPED_TRACE(t.number);
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(DecryptText(id.data(), TakeBlock(EncryptNumber(id.data(), std::string(t.number).data()))), t.back);
    }
  }
}

// Coefficients that are not finite are refused before they reach the
// big-number layer (NaN used to be an internal fault there); ones whose
// scaled value the level cannot hold are refused before encoding.
TEST_F(NumberExports, PolynomialCoefficientsThatCannotBeEncoded) {
  Bytes x = Encrypt("3");
  const struct {
    const char *text, *error;
  } cases[] = {
      {"NaN", "coefficient of x^0 is not a finite number: NaN"},
      {"1,NaN,1", "coefficient of x^1 is not a finite number: NaN"},
      {"nan,1", "coefficient of x^0 is not a finite number: NaN"},
      {"Inf", "coefficient of x^0 is not a finite number: +Inf"},
      {"1,2,-inf", "coefficient of x^2 is not a finite number: -Inf"},
      {"1e308,1e308",
       "error during polynomial evaluation: cannot EvaluateBabyStep: cannot EvaluatePolynomialVectorFromPowerBasis: "
       "polynomial[0]: cannot Add: constant 1e+308 times the scale 1.2379400393417105e+27 is beyond the +-Q/2 that "
       "level 4 holds"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(PolynomialEvaluation(id(), text.data(), text.size(), x.data(), x.size()), nullptr);
    EXPECT_EQ(Text(GetLastGoError()), c.error);
  }
}

// A prediction of a single record with as many classes as slots (16) comes
// back as that one row of 16 values: the number in the first slot, zeros in
// the others.
// The frame of one prediction record: one ciphertext of 16 classes.
Bytes PredictionRecord(const Bytes &ct) {
  Bytes prediction;
  for (uint64_t v : {uint64_t{1}, uint64_t{16}, uint64_t{1}}) {  // size, classes, ciphertexts
    for (int i = 0; i < 8; ++i) prediction.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  prediction.insert(prediction.end(), ct.begin(), ct.end());
  Bytes record;
  for (uint64_t v : {uint64_t{1}, uint64_t{0}, uint64_t{prediction.size()}}) {  // P, L, frame length
    for (int i = 0; i < 8; ++i) record.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  record.insert(record.end(), prediction.begin(), prediction.end());
  return record;
}

TEST_F(NumberExports, DecryptPredictionResultKeepsASingleRecordWithEverySlotAClass) {
  Bytes record = PredictionRecord(Encrypt("42"));
  const Bytes out = TakeBlock(DecryptPredictionResult(id(), record.data(), record.size()));
  const std::string text(out.begin(), out.end());
  ASSERT_FALSE(text.empty()) << Text(GetLastGoError());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  ASSERT_OK_AND_ASSIGN(CsvMatrix m, CsvToMatrix(text, false));
  ASSERT_EQ(m.rows.size(), 1u);
  ASSERT_EQ(m.rows[0].size(), 16u);
  for (size_t k = 0; k < 16; ++k) EXPECT_NEAR(m.rows[0][k], k == 0 ? 42 : 0, 1e-6) << k;
}

// A prediction whose scale its level cannot hold is not decrypted.
TEST_F(NumberExports, DecryptPredictionResultRefusesAScaleItsLevelCannotHold) {
  rlwe::Ciphertext ct;
  ASSERT_FALSE(ct.UnmarshalBinary(Encrypt("42")));
  ct.Resize(ct.Degree(), 0);
  ct.MetaData->scale = rlwe::NewScale(std::ldexp(1.0, 90));
  Bytes record = PredictionRecord(pelorin::testhelp::ValueOrStop(ct.MarshalBinary()));
  EXPECT_EQ(DecryptPredictionResult(id(), record.data(), record.size()), nullptr);
  EXPECT_EQ(Text(GetLastGoError()), "unmarshal encrypted prediction: ciphertext 0: cannot decrypt: at level 0 and "
                                    "scale 2^90 the ciphertext holds magnitudes below about 2^-27, not even 1");
}

}  // namespace
}  // namespace internal::python::cryptoso
