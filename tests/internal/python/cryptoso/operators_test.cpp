#include "internal/python/cryptoso/operators.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/csv.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "testing/result.hpp"
#include "testing/small_params.hpp"

namespace internal::python::cryptoso {
namespace {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;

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
  void *block = EncryptNumber(id.data(), two.data());
  ASSERT_NE(block, nullptr);
  const auto *b = static_cast<const uint8_t *>(block);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | b[i];
  const Bytes fresh(b + 8, b + 8 + n);
  std::free(block);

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

Bytes Payload(void *block) {
  EXPECT_NE(block, nullptr);
  if (block == nullptr) return {};
  const auto *b = static_cast<const uint8_t *>(block);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | b[i];
  Bytes out(b + 8, b + 8 + n);
  std::free(block);
  return out;
}

// A table made by an operator with more Q moduli (same ring degree) was
// decrypted into numbers like 4.5e45; it is refused as the number exports
// refuse such a ciphertext. The operator's own table still decrypts.
TEST(CheckCiphertext, DecryptCipherTableRefusesAnotherOperatorsLevels) {
  const std::string small = ReadyOperator({55, 45});
  const std::string large = ReadyOperator({55, 45, 45, 45});
  std::string csv = "a,b\n1.5,-2\n3,4";
  const Bytes mine = Payload(EncryptFloatMatrix(const_cast<char *>(small.data()), csv.data()));
  char *text = DecryptCipherTable(const_cast<char *>(small.data()), const_cast<uint8_t *>(mine.data()), mine.size());
  ASSERT_NE(text, nullptr);
  ASSERT_OK_AND_ASSIGN(CsvMatrix back, CsvToMatrix(Text(text), false));
  const std::vector<std::vector<double>> want = {{1.5, -2}, {3, 4}};
  ASSERT_EQ(back.rows.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(back.rows[r].size(), want[r].size());
    for (size_t c = 0; c < want[r].size(); ++c) EXPECT_NEAR(back.rows[r][c], want[r][c], 1e-6);
  }

  Bytes other = Payload(EncryptFloatMatrix(const_cast<char *>(large.data()), csv.data()));
  EXPECT_EQ(DecryptCipherTable(const_cast<char *>(small.data()), other.data(), other.size()), nullptr);
  EXPECT_EQ(Text(GetLastGoError()),
            "unmarshaling ciphertable: row 0, ciphertext 0: invalid ciphertext: invalid polynomial level: 3 is not in [0, 1]");
}

}  // namespace
}  // namespace internal::python::cryptoso
