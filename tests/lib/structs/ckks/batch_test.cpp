#include "lib/structs/ckks/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "testing/result.hpp"
#include "testing/worker_starts.hpp"

namespace lib::structs::ckks {
namespace {

using pelorin::utils::Error;

// ---------------------------------------------------------------- fixture

class BatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pelorin::schemes::ckks::ParametersLiteral lit;
    lit.LogN = 5;  // 16 slots
    lit.LogQ = std::vector<int64_t>{55, 45};
    lit.LogP = std::vector<int64_t>{60};
    lit.LogDefaultScale = 45;
    auto r = pelorin::schemes::ckks::NewParametersFromLiteral(lit);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    params_ = new ckks::Parameters(r.Value());
    auto kg = rlwe::NewKeyGenerator(*params_);
    sk_ = std::make_shared<const rlwe::SecretKey>(kg.GenSecretKeyNew().Value());
    pk_ = std::make_shared<const rlwe::PublicKey>(kg.GenPublicKeyNew(*sk_));
  }
  static void TearDownTestSuite() {
    delete params_;
    sk_.reset();
    pk_.reset();
  }

  static rlwe::MetaData Meta() {
    rlwe::MetaData md;
    md.scale = params_->DefaultScale();
    md.LogDimensions = {0, params_->LogMaxSlots()};
    md.IsBatched = true;
    md.IsNTT = true;
    return md;
  }
  static Encryptor Enc(int workers) { return pelorin::testhelp::ValueOrStop(NewEncryptor(workers, pk_, *params_)); }
  static Decryptor Dec(int workers) { return pelorin::testhelp::ValueOrStop(NewDecryptor(workers, sk_, *params_)); }
  static int64_t S() { return params_->MaxSlots(); }

  static std::vector<double> Ramp(int64_t n, double scale = 1) {
    std::vector<double> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = scale * (static_cast<double>(i % 37) - 18.5) / 7;
    return v;
  }

  static inline ckks::Parameters* params_ = nullptr;
  static inline std::shared_ptr<const rlwe::SecretKey> sk_;
  static inline std::shared_ptr<const rlwe::PublicKey> pk_;
};

// ---------------------------------------------------------------- layout

TEST_F(BatchTest, LayoutOfTheCipherVectors) {
  const int64_t s = S();
  const Matrix values = {Ramp(s), Ramp(s + 1), {}, Ramp(2 * s + 8), Ramp(1)};
  ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(3).EncryptMatrixNew(values, 1, Meta()));
  ASSERT_EQ(table.Value.size(), 5u);
  const std::vector<std::vector<int64_t>> want = {{s}, {s, 1}, {}, {s, s, 8}, {1}};
  for (size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(table.Value[r].ValPerCT, want[r]) << r;
    ASSERT_EQ(table.Value[r].Value.size(), want[r].size());
    for (const auto& ct : table.Value[r].Value) {
      EXPECT_EQ(ct.Level(), 1);
      EXPECT_EQ(ct.Degree(), 1);
      EXPECT_TRUE(ct.MetaData->Equal(Meta()));
    }
  }
  // Each ciphertext has its own metadata record.
  EXPECT_NE(table.Value[3].Value[0].MetaData, table.Value[3].Value[1].MetaData);

  ASSERT_OK_AND_ASSIGN(CipherTable none, Enc(2).EncryptMatrixNew(Matrix{}, 1, Meta()));
  EXPECT_TRUE(none.Value.empty());
  ASSERT_OK_AND_ASSIGN(Matrix back, Dec(2).DecryptMatrix(none));
  EXPECT_TRUE(back.empty());
}

// ---------------------------------------------------------------- round trips

// |got - want| <= 1e-6 for magnitudes up to 1e9 (scale 2^45 over a 100-bit
// modulus; a fresh public-key encryption at N = 32 errs by about 2^-38).
TEST_F(BatchTest, MatrixRoundTrip) {
  const int64_t s = S();
  Matrix values = {
      Ramp(3),
      {},
      Ramp(3 * s + 5, 1e9),  // longer than one ciphertext, large magnitudes
      {-0.0, 0.0, 1e-12, -1e-300, 5e-324, std::numeric_limits<double>::min()},
      {},
      Ramp(s),
      {-1e9, 1e9, -123456.789},
  };
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(threads).EncryptMatrixNew(values, params_->MaxLevel(), Meta()));
    // Through the byte form, as a table comes back from the platform.
    ASSERT_OK_AND_ASSIGN(auto bytes, table.MarshalBinary());
    CipherTable read;
    ASSERT_FALSE(read.UnmarshalBinary(bytes));
    ASSERT_OK_AND_ASSIGN(Matrix back, Dec(threads).DecryptMatrix(read));
    ASSERT_EQ(back.size(), values.size());
    for (size_t r = 0; r < values.size(); ++r) {
      ASSERT_EQ(back[r].size(), values[r].size()) << r;
      for (size_t i = 0; i < values[r].size(); ++i) EXPECT_NEAR(back[r][i], values[r][i], 1e-6) << r << "," << i;
    }
  }
}

// The same table decrypts to the same bits on 1 and 8 workers, and tables
// made on 1 and 8 workers have the same layout and decrypt alike.
TEST_F(BatchTest, OneAndEightWorkersAgree) {
  const Matrix values = {Ramp(10 * S() - 3), Ramp(S() / 2), {}, Ramp(2 * S())};
  ASSERT_OK_AND_ASSIGN(CipherTable t1, Enc(1).EncryptMatrixNew(values, params_->MaxLevel(), Meta()));
  ASSERT_OK_AND_ASSIGN(CipherTable t8, Enc(8).EncryptMatrixNew(values, params_->MaxLevel(), Meta()));
  ASSERT_OK_AND_ASSIGN(Matrix a1, Dec(1).DecryptMatrix(t8));
  ASSERT_OK_AND_ASSIGN(Matrix a8, Dec(8).DecryptMatrix(t8));
  EXPECT_EQ(a1, a8);
  ASSERT_EQ(t1.Value.size(), t8.Value.size());
  for (size_t r = 0; r < t1.Value.size(); ++r) EXPECT_EQ(t1.Value[r].ValPerCT, t8.Value[r].ValPerCT);
  ASSERT_OK_AND_ASSIGN(Matrix b8, Dec(8).DecryptMatrix(t1));
  for (size_t r = 0; r < values.size(); ++r)
    for (size_t i = 0; i < values[r].size(); ++i) EXPECT_NEAR(b8[r][i], a8[r][i], 1e-6);
}

// The byte form written straight from the workers is the table form of
// EncryptMatrixNew: it reads back as a table of the same layout, writes back
// to the same bytes, and decrypts to the values; the buffer is asked for once,
// at the final size, and its failure comes back unchanged.
TEST_F(BatchTest, MatrixFormIsTheTableForm) {
  const int64_t s = S();
  const Matrix values = {Ramp(s), {}, Ramp(2 * s + 8), Ramp(1), {}};
  ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(2).EncryptMatrixNew(values, 1, Meta()));
  ASSERT_OK_AND_ASSIGN(auto want, table.MarshalBinary());
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    std::vector<uint8_t> form;
    int asked = 0;
    Encryptor enc = Enc(threads);
    ASSERT_FALSE(enc.EncryptMatrixForm(values, 1, Meta(), [&](int64_t n) -> Result<std::span<uint8_t>> {
      ++asked;
      form.assign(static_cast<size_t>(n), 0xa5);
      return std::span<uint8_t>(form);
    }));
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(form.size(), want.size());
    CipherTable read;
    ASSERT_FALSE(read.UnmarshalBinary(form));
    ASSERT_EQ(read.Value.size(), table.Value.size());
    for (size_t r = 0; r < read.Value.size(); ++r) {
      EXPECT_EQ(read.Value[r].ValPerCT, table.Value[r].ValPerCT) << r;
      ASSERT_EQ(read.Value[r].Value.size(), table.Value[r].Value.size()) << r;
      for (const auto& ct : read.Value[r].Value) EXPECT_TRUE(ct.MetaData->Equal(Meta()));
    }
    ASSERT_OK_AND_ASSIGN(auto again, read.MarshalBinary());
    EXPECT_EQ(again, form);
    ASSERT_OK_AND_ASSIGN(Matrix back, Dec(threads).DecryptMatrix(read));
    for (size_t r = 0; r < values.size(); ++r) {
      ASSERT_EQ(back[r].size(), values[r].size());
      for (size_t i = 0; i < values[r].size(); ++i) EXPECT_NEAR(back[r][i], values[r][i], 1e-6);
    }
  }
  const Error full = Error::New("no room");
  Error got = Enc(2).EncryptMatrixForm(values, 1, Meta(), [&](int64_t) -> Result<std::span<uint8_t>> { return full; });
  EXPECT_TRUE(got == full);
  const Matrix nan = {{1, std::nan("")}};
  got = Enc(2).EncryptMatrixForm(nan, 1, Meta(), [&](int64_t) -> Result<std::span<uint8_t>> { return full; });
  EXPECT_EQ(got.Message(), "cannot EncryptMatrix: values[0][1] = NaN is not a finite number");
}

// A reused object (its worker state kept) encrypts a vector in place.
TEST_F(BatchTest, EncryptVectorIntoAPreparedVector) {
  Encryptor enc = Enc(4);
  Decryptor dec = Dec(4);
  const std::vector<double> v = Ramp(2 * S() + 3);
  CipherVector cv = NewCipherVector(*params_, 1, 3, Meta());
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(enc.EncryptVector(v, cv));
    EXPECT_EQ(cv.ValPerCT, (std::vector<int64_t>{S(), S(), 3}));
    ASSERT_OK_AND_ASSIGN(std::vector<double> back, dec.DecryptVector(cv));
    ASSERT_EQ(back.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], 1e-6);
  }
}

// ---------------------------------------------------------------- refusals

TEST_F(BatchTest, Refusals) {
  Encryptor enc = Enc(2);
  const std::vector<double> v = Ramp(S() + 1);
  CipherVector one = NewCipherVector(*params_, 1, 1, Meta());
  const CipherVector before = one.CopyNew();
  Error err = enc.EncryptVector(v, one);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot EncryptVector: len(CipherVector) != ceil(values/N)");
  EXPECT_TRUE(one.Equal(before));

  err = enc.EncryptVector({}, one);
  EXPECT_EQ(err.Message(), "cannot EncryptVector: values == nil or len(values) = 0");
  CipherVector none;
  EXPECT_EQ(enc.EncryptVector(v, none).Message(), "cannot EncryptVector: len(CipherVector) != ceil(values/N)");
  CipherTable table;
  EXPECT_EQ(enc.EncryptMatrix(Matrix{}, table).Message(), "cannot EncryptMatrix: values == nil or len(values) = 0");

  // Values that are not finite never reach the encoder; the message names row and column.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Matrix values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{1, 2}, {3, nan}}, "cannot EncryptMatrix: values[1][1] = NaN is not a finite number"},
      {{{}, {0, 0, 0, inf}}, "cannot EncryptMatrix: values[1][3] = +Inf is not a finite number"},
      {{{-inf}}, "cannot EncryptMatrix: values[0][0] = -Inf is not a finite number"},
  };
  for (const Case& c : cases) {
    Result<CipherTable> t = enc.EncryptMatrixNew(c.values, 1, Meta());
    ASSERT_TRUE(t.Failed());
    EXPECT_EQ(t.Err().Message(), c.want);
  }
  CipherVector two = NewCipherVector(*params_, 1, 1, Meta());
  const std::vector<double> bad = {1, nan};
  EXPECT_EQ(enc.EncryptVector(bad, two).Message(), "cannot EncryptVector: values[1] = NaN is not a finite number");
}

// The last piece of a row holds the row's tail and zeros: every slot of
// every ciphertext is decrypted (not only the values the row counts), so a
// piece that reads past its row, or slots an encoder left from a previous
// piece, show. The rows of EncryptVector are prefixes of a longer ramp whose
// values past them are not zero; rows shorter than one ciphertext, one short
// of it, and tails of 5 and 1 values, on 1, 3 and 8 workers, through the
// table and through the byte form.
TEST_F(BatchTest, LastPieceHoldsTheRowTailThenZeros) {
  const int64_t s = S();
  const std::vector<double> ramp = Ramp(4 * s);
  const std::vector<int64_t> lengths = {3, s - 1, s + 5, 2 * s + 1};
  Matrix rows;
  for (int64_t n : lengths) rows.emplace_back(ramp.begin(), ramp.begin() + n);
  auto dec = pelorin::testhelp::ValueOrStop(rlwe::NewDecryptor(*params_, sk_));
  ckks::Encoder ecd(*params_);
  // Every slot of the cipher vector against the row followed by zeros.
  auto check = [&](const CipherVector& cv, std::span<const double> row) {
    ASSERT_EQ(static_cast<int64_t>(cv.Value.size()), (static_cast<int64_t>(row.size()) + s - 1) / s);
    for (size_t a = 0; a < cv.Value.size(); ++a) {
      rlwe::Plaintext pt = pelorin::testhelp::ValueOrStop(dec.DecryptNew(cv.Value[a]));
      std::vector<std::complex<double>> slots(static_cast<size_t>(s));
      ASSERT_FALSE(ecd.Decode(pt, std::span<std::complex<double>>(slots)));
      for (size_t k = 0; k < slots.size(); ++k) {
        const size_t i = a * static_cast<size_t>(s) + k;
        const double want = i < row.size() ? row[i] : 0;
        EXPECT_NEAR(slots[k].real(), want, 1e-6) << "ciphertext " << a << " slot " << k;
        EXPECT_NEAR(slots[k].imag(), 0, 1e-6) << "ciphertext " << a << " slot " << k;
      }
    }
  };
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    Encryptor enc = Enc(threads);
    for (int64_t n : lengths) {
      SCOPED_TRACE(n);
      CipherVector cv = NewCipherVector(*params_, 1, static_cast<int>((n + s - 1) / s), Meta());
      const std::span<const double> row = std::span<const double>(ramp).first(static_cast<size_t>(n));
      ASSERT_FALSE(enc.EncryptVector(row, cv));
      check(cv, row);
    }
    ASSERT_OK_AND_ASSIGN(CipherTable table, enc.EncryptMatrixNew(rows, 1, Meta()));
    std::vector<uint8_t> form;
    ASSERT_FALSE(enc.EncryptMatrixForm(rows, 1, Meta(), [&](int64_t n) -> Result<std::span<uint8_t>> {
      form.assign(static_cast<size_t>(n), 0);
      return std::span<uint8_t>(form);
    }));
    CipherTable read;
    ASSERT_FALSE(read.UnmarshalBinary(form));
    for (const CipherTable* t : {&table, &read}) {
      ASSERT_EQ(t->Value.size(), rows.size());
      for (size_t r = 0; r < rows.size(); ++r) check(t->Value[r], rows[r]);
    }
  }
}

// Metadata from outside that claims more values than the ciphertexts hold,
// or leaves a ciphertext without values, is refused before any worker starts.
TEST_F(BatchTest, DecryptRefusesInconsistentCounts) {
  ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(2).EncryptMatrixNew(Matrix{Ramp(2 * S())}, 1, Meta()));
  Decryptor dec = Dec(2);
  struct Case {
    std::vector<int64_t> valPerCT;
    std::string want;  // empty: decrypts
    size_t size = 0;
  };
  const int64_t s = S();
  const std::vector<Case> cases = {
      {{s, s}, "", static_cast<size_t>(2 * s)},
      {{s + 1}, "", static_cast<size_t>(s + 1)},  // only the total counts
      {{s, 0}, "", static_cast<size_t>(s)},
      {{s - 1, 0}, "cannot DecryptVector: cannot count values: 15 values leave ciphertext 1 of 2 without any"},
      {{s, s + 1}, "cannot DecryptVector: cannot count values: ValPerCT sums to more than the 32 values that 2 ciphertexts "
       "of 16 slots hold"},
      {{int64_t{1} << 62, int64_t{1} << 62}, "cannot DecryptVector: cannot count values: ValPerCT sums to more than the 32 values that 2 ciphertexts "
       "of 16 slots hold"},
      {{-1, s + 1}, "cannot DecryptVector: cannot count values: ValPerCT[0] = -1 is negative"},
  };
  for (const Case& c : cases) {
    CipherVector cv = table.Value[0].CopyNew();
    cv.ValPerCT = c.valPerCT;
    Result<std::vector<double>> r = dec.DecryptVector(cv);
    if (c.want.empty()) {
      ASSERT_TRUE(r.Ok()) << r.Err().Message();
      EXPECT_EQ(r.Value().size(), c.size);
    } else {
      ASSERT_TRUE(r.Failed());
      EXPECT_EQ(r.Err().Message(), c.want);
    }
  }
}

// Reading and decrypting the form together gives DecryptMatrix's rows, bit
// for bit; any failure (a cut, a bad length field, a check, a ciphertext
// without metadata, inconsistent counts) gives nothing.
TEST_F(BatchTest, DecryptMatrixFormIsDecryptMatrix) {
  const int64_t s = S();
  const Matrix values = {Ramp(s), {}, Ramp(2 * s + 8), Ramp(1), {}};
  ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(2).EncryptMatrixNew(values, 1, Meta()));
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> form, table.MarshalBinary());
  auto pass = [](const rlwe::Ciphertext&) { return Error(); };
  ASSERT_OK_AND_ASSIGN(Matrix want, Dec(1).DecryptMatrix(table));
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    std::optional<Matrix> got = Dec(threads).DecryptMatrixForm(form, pass);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  std::vector<uint8_t> longer = form;  // bytes after the table are ignored, as by UnmarshalBinary
  longer.push_back(7);
  EXPECT_TRUE(Dec(2).DecryptMatrixForm(longer, pass).has_value());
  const std::vector<uint8_t> empty = {0, 0, 0, 0, 0, 0, 0, 0};
  std::optional<Matrix> none = Dec(2).DecryptMatrixForm(empty, pass);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  Decryptor dec = Dec(3);
  std::atomic<int> checked = 0;  // the check runs in the workers, side by side
  EXPECT_FALSE(dec.DecryptMatrixForm(form, [&](const rlwe::Ciphertext& ct) {
    return ++checked == 3 && ct.Level() == 1 ? Error::New("refused") : Error();
  }));
  // The first ciphertext starts after the row count, its row's 34-byte head
  // and the ciphertext count.
  const size_t ct0 = 8 + 34 + 8;
  const size_t words0 = ct0 + 1 + static_cast<size_t>(rlwe::MetaData::kBinarySize) + 8 + 8;  // first row's word count
  struct Case {
    const char* what;
    size_t at;
    uint8_t byte;
  };
  for (const Case& c : {Case{"no metadata", ct0, 0}, Case{"a huge word count", words0 + 7, 0x40},
                        Case{"a short word count", words0, 3}, Case{"a bad metadata length", 8, 0xff},
                        Case{"ValPerCT beyond the slots", 8 + 10, 0xff}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = form;
    bad[c.at] = c.byte;
    EXPECT_FALSE(dec.DecryptMatrixForm(bad, pass));
  }
  for (size_t cut : {size_t{0}, size_t{5}, ct0 + 100, form.size() - 1}) {
    EXPECT_FALSE(dec.DecryptMatrixForm(std::span<const uint8_t>(form).first(cut), pass)) << cut;
  }
  // The same object still decrypts after its failures.
  std::optional<Matrix> again = dec.DecryptMatrixForm(form, pass);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, want);
}

// Ciphertexts that fail in two workers' ranges: the failure of the lower
// worker comes back, and a refused row after them does not hide it.
TEST_F(BatchTest, LowestWorkerFailureIsReturned) {
  ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(4).EncryptMatrixNew(Matrix{Ramp(8 * S())}, 1, Meta()));
  CipherVector& cv = table.Value[0];
  // 8 ciphertexts on 4 workers: 2, 2, 2, 2.
  cv.Value[7].MetaData.reset();       // worker 3
  cv.Value[3].Value[1]->Resize(0);    // worker 1: a polynomial one row short
  Decryptor dec = Dec(4);
  Result<std::vector<double>> r = dec.DecryptVector(cv);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message().find("no metadata"), std::string::npos) << r.Err().Message();
  EXPECT_NE(r.Err().Message().find("ciphertext"), std::string::npos) << r.Err().Message();

  CipherTable two;
  two.Value.push_back(cv);
  CipherVector refused = cv.CopyNew();
  refused.ValPerCT = {-5};
  two.Value.push_back(refused);
  Result<Matrix> m = dec.DecryptMatrix(two);
  ASSERT_TRUE(m.Failed());
  EXPECT_EQ(m.Err().Message(), r.Err().Message());

  cv.Value[3].Value[1]->Resize(1);
  r = dec.DecryptVector(cv);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "cannot Decrypt: ciphertext has no metadata");
}


// A worker whose thread cannot start fails the call (here worker 2 of 4, on
// encryption and decryption alike) instead of ending the process.
TEST_F(BatchTest, AWorkerThatCannotStartFailsTheCall) {
  const Matrix values{Ramp(8 * S())};
  ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(1).EncryptMatrixNew(values, 1, Meta()));
  const std::string want = "DivideFailableTasks: cannot start worker 2: ";
  {
    pelorin::testhelp::RefuseWorkerStarts refuse(1);
    Result<CipherTable> r = Enc(4).EncryptMatrixNew(values, 1, Meta());
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err().Message().rfind(want, 0), 0u) << r.Err().Message();
  }
  pelorin::testhelp::RefuseWorkerStarts refuse(1);
  Result<Matrix> r = Dec(4).DecryptMatrix(table);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message().rfind(want, 0), 0u) << r.Err().Message();
}

// ---------------------------------------------------------------- forms from outside

// The rows that the long way gives for a form: the whole table read, every
// ciphertext checked, then decrypted; nothing on any failure.
std::optional<Matrix> DecryptTheLongWay(Decryptor& dec, std::span<const uint8_t> form,
                                        const std::function<Error(const rlwe::Ciphertext&)>& check) {
  CipherTable table;
  if (table.UnmarshalBinary(form)) return std::nullopt;
  for (const CipherVector& cv : table.Value) {
    for (const rlwe::Ciphertext& ct : cv.Value) {
      if (check(ct)) return std::nullopt;
    }
  }
  Result<Matrix> rows = dec.DecryptMatrix(table);
  if (rows.Failed()) return std::nullopt;
  return rows.Value();
}

// A row of count ciphertexts, each a copy of ct, that claims all their slots.
std::vector<uint8_t> RowOfCopies(const rlwe::Ciphertext& ct, int count, int64_t slots) {
  CipherTable table;
  CipherVector cv;
  for (int a = 0; a < count; ++a) cv.Value.push_back(ct.CopyNew());
  cv.ValPerCT = {count * slots};
  table.Value.push_back(std::move(cv));
  return pelorin::testhelp::ValueOrStop(table.MarshalBinary());
}

// A ciphertext of a shape that no decryption under the operator's ring takes
// (a 286-byte one without polynomials was enough to have S values sized and
// zero-filled) is refused while the form is scanned, before anything is
// sized from its row's counts: no worker ever sees it.
TEST_F(BatchTest, DecryptMatrixFormRefusesShapesBeforeSizingAnything) {
  ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(1).EncryptMatrixNew(Matrix{Ramp(3)}, 1, Meta()));
  const rlwe::Ciphertext& good = table.Value[0].Value[0];
  auto other = [](int logN, std::vector<int64_t> logQ) {
    ckks::ParametersLiteral lit;
    lit.LogN = logN;
    lit.LogQ = std::move(logQ);
    lit.LogDefaultScale = 45;
    const ckks::Parameters p = pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit));
    rlwe::Ciphertext ct = ckks::NewCiphertext(p, 1, p.MaxLevel());
    *ct.MetaData = Meta();
    return ct;
  };
  struct Case {
    const char* what;
    rlwe::Ciphertext ct;
  };
  std::vector<Case> cases;
  cases.push_back({"no polynomial", good.CopyNew()});
  cases.back().ct.Value.clear();
  cases.push_back({"one polynomial", good.CopyNew()});
  cases.back().ct.Value.pop_back();
  cases.push_back({"polynomials at two levels", good.CopyNew()});
  cases.back().ct.Value[1]->Resize(0);
  // Polynomials without rows, or with rows of fewer than N words, make a
  // ciphertext of a few hundred bytes whose row still claims S values each.
  cases.push_back({"polynomials without rows", good.CopyNew()});
  for (auto& p : cases.back().ct.Value) p->Coeffs.clear();
  cases.push_back({"rows without words", good.CopyNew()});
  for (auto& p : cases.back().ct.Value) {
    for (auto& row : p->Coeffs) row.clear();
  }
  cases.push_back({"the last row one word short", good.CopyNew()});
  cases.back().ct.Value.back()->Coeffs.back().pop_back();
  cases.push_back({"a level beyond the chain", other(5, {55, 45, 45})});
  cases.push_back({"another ring degree", other(6, {55, 45})});
  Decryptor dec = Dec(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> form = RowOfCopies(c.ct, 6, S());
    std::atomic<int> checked = 0;
    EXPECT_FALSE(dec.DecryptMatrixForm(form, [&](const rlwe::Ciphertext&) {
      ++checked;
      return Error();
    }));
    EXPECT_EQ(checked, 0);
  }
  EXPECT_TRUE(dec.DecryptMatrixForm(RowOfCopies(good, 6, S()), [](const rlwe::Ciphertext&) { return Error(); }));
}

// A ciphertext whose metadata text lacks a member (or names it with a
// flipped bit) reads like one made new, not like the ciphertext read before
// it: one worker, several, and the long way all refuse it alike.
TEST_F(BatchTest, DamagedMetadataReadsTheSameOnEveryPath) {
  ASSERT_OK_AND_ASSIGN(CipherTable table, Enc(1).EncryptMatrixNew(Matrix{Ramp(S() + 1)}, 1, Meta()));
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> form, table.MarshalBinary());
  const std::string text(form.begin(), form.end());
  const size_t name = text.rfind("\"PlaintextMetaData\"");  // in the second ciphertext
  const size_t next = text.find(",\"CiphertextMetaData\"", name);
  ASSERT_NE(next, std::string::npos);
  ASSERT_GT(name, text.find("\"PlaintextMetaData\""));
  auto positive = [](const rlwe::Ciphertext& ct) {
    return ct.MetaData && ct.MetaData->scale.Value.Sign() > 0 ? Error() : Error::New("scale is not positive");
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"member missing", [&](std::vector<uint8_t>& b) { std::fill(b.begin() + name, b.begin() + next + 1, ' '); }},
      {"a bit flipped in its name", [&](std::vector<uint8_t>& b) { b[name + 1] ^= 0x01; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = form;
    c.damage(bad);
    Decryptor one = Dec(1);
    const std::optional<Matrix> want = DecryptTheLongWay(one, bad, positive);
    EXPECT_FALSE(want.has_value());
    for (int threads : {1, 2, 3}) {
      Decryptor dec = Dec(threads);
      EXPECT_EQ(dec.DecryptMatrixForm(bad, positive), want) << threads;
    }
  }
}

// ---------------------------------------------------------------- noise margin

// The workers encode with the noise margin of the encryptor's key, whether
// an encoder is given (here one without a margin) or not: one value in one
// slot at scale 1 is its coefficient, taken up to the margin inside
// (q0-3)/2 and -(q0+1)/2 (a 50-bit q0: exact doubles) and refused one past
// it; what is taken comes back.
TEST(BatchMargin, WorkersKeepTheNoiseMarginOfTheirKey) {
  ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{50};
  lit.LogP = std::vector<int64_t>{60};
  lit.LogDefaultScale = 20;
  const ckks::Parameters params = pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit));
  auto kg = rlwe::NewKeyGenerator(params);
  auto sk = std::make_shared<const rlwe::SecretKey>(pelorin::testhelp::ValueOrStop(kg.GenSecretKeyNew()));
  auto pk = std::make_shared<const rlwe::PublicKey>(kg.GenPublicKeyNew(*sk));
  rlwe::MetaData md;
  md.scale = rlwe::NewScale(1);
  md.LogDimensions = {0, 0};
  md.IsBatched = true;
  md.IsNTT = true;
  const uint64_t q = params.Q()[0];
  const ckks::Encoder plain(params);
  Decryptor dec = pelorin::testhelp::ValueOrStop(NewDecryptor(1, sk, params));
  for (const bool public_ : {false, true}) {
    const std::shared_ptr<const rlwe::EncryptionKey> key =
        public_ ? std::shared_ptr<const rlwe::EncryptionKey>(pk) : std::shared_ptr<const rlwe::EncryptionKey>(sk);
    const auto margin = static_cast<double>(rlwe::EncryptionNoiseBound(params, public_).get_si());
    EXPECT_EQ(margin, public_ ? 16 : 19);
    const double pos = static_cast<double>((q - 3) / 2) - margin, neg = -static_cast<double>((q + 1) / 2) + margin;
    for (const ckks::Encoder* given : {static_cast<const ckks::Encoder*>(nullptr), &plain}) {
      SCOPED_TRACE(testing::Message() << "public " << public_ << " encoder given " << (given != nullptr));
      Encryptor enc = pelorin::testhelp::ValueOrStop(NewEncryptor(2, key, params, given));
      const Matrix edges = {{pos}, {neg}, {pos}, {neg}};
      ASSERT_OK_AND_ASSIGN(CipherTable table, enc.EncryptMatrixNew(edges, 0, md));
      ASSERT_OK_AND_ASSIGN(Matrix back, dec.DecryptMatrix(table));
      for (size_t r = 0; r < edges.size(); ++r) EXPECT_NEAR(back[r][0], edges[r][0], 2 * margin);
      for (const double past : {pos + 1, neg - 1}) {
        Result<CipherTable> t = enc.EncryptMatrixNew(Matrix{{past}}, 0, md);
        ASSERT_TRUE(t.Failed());
        EXPECT_NE(t.Err().Message().find("the values do not fit level 0"), std::string::npos) << t.Err().Message();
      }
    }
  }
}

// In the 32-bit flavour sizes have 32 bits: a row of 2^16 + 1 ciphertexts at
// N = 2^16 (unbatched, S = N) claims 2^32 values, which a cast cut to 0
// before the first ciphertext was decrypted into that row. The claim is
// refused on both ways, and the form is refused before anything is sized.
TEST(BatchSizes, RowsBeyondTheAddressSpaceAreRefused) {
  if constexpr (!pelorin::kLinux386) GTEST_SKIP() << "sizes have 64 bits in this flavour";
  ckks::ParametersLiteral lit;
  lit.LogN = 16;
  lit.LogQ = std::vector<int64_t>{50};
  lit.LogDefaultScale = 30;
  const ckks::Parameters params = pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit));
  auto sk = std::make_shared<const rlwe::SecretKey>(rlwe::NewKeyGenerator(params).GenSecretKeyNew().Value());
  auto md = std::make_shared<rlwe::MetaData>();
  md->scale = params.DefaultScale();
  md->IsNTT = true;  // not batched: N values per ciphertext
  CipherTable table;
  CipherVector& cv = table.Value.emplace_back();
  cv.Value.push_back(ckks::NewCiphertext(params, 1, 0));
  *cv.Value[0].MetaData = *md;
  for (int a = 0; a < (1 << 16); ++a) {
    rlwe::Ciphertext& ct = cv.Value.emplace_back();
    ct.MetaData = md;
  }
  cv.ValPerCT = {int64_t{1} << 32};
  Decryptor dec = pelorin::testhelp::ValueOrStop(NewDecryptor(2, sk, params));

  Result<Matrix> rows = dec.DecryptMatrix(table);
  ASSERT_TRUE(rows.Failed());
  EXPECT_EQ(rows.Err().Message(), "cannot DecryptVector: 4294967296 values do not fit in memory");

  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> form, table.MarshalBinary());
  std::atomic<int> checked = 0;
  EXPECT_FALSE(dec.DecryptMatrixForm(form, [&](const rlwe::Ciphertext&) {
    ++checked;
    return Error();
  }));
  EXPECT_EQ(checked, 0);
}

}  // namespace
}  // namespace lib::structs::ckks
