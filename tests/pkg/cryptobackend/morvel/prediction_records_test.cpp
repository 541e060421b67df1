#include "pkg/cryptobackend/morvel/prediction_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "testing/result.hpp"

namespace pkg::cryptobackend::morvel {
namespace {

using Bytes = std::vector<uint8_t>;
using pelorin::testhelp::ValueOrStop;
namespace buffer = pelorin::utils::buffer;

void PutLE(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutFrame(Bytes& out, const Bytes& payload) {
  PutLE(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// A conjugate-invariant ring of degree 32 (32 slots) with two moduli.
ckks::Parameters Params() {
  ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogP = std::vector<int64_t>{60};
  lit.LogDefaultScale = 45;
  lit.RingType = pelorin::ring::Type::ConjugateInvariant;
  return ValueOrStop(ckks::NewParametersFromLiteral(lit));
}

std::shared_ptr<CryptoSystem> System() {
  auto cs = NewCryptoSystem();
  const Bytes body = ValueOrStop(Params().MarshalBinary());
  Bytes ctx(body.size() + 1);
  ctx[0] = 2;
  std::copy(body.begin(), body.end(), ctx.begin() + 1);
  EXPECT_FALSE(cs->UnmarshalBinary(ctx));
  return cs;
}

regression::ModelParameters Model(int64_t classes, int64_t features) {
  regression::ModelParameters m;
  m.CkksParams = Params();
  m.PredictionParams.Classes = classes;
  m.PredictionParams.Features = features;
  return m;
}

Result<regression::EncryptedDataset> EncryptCSV(CryptoSystem& cs, const std::string& csv, const regression::ModelParameters& m,
                                                bool header, std::shared_ptr<const rlwe::EncryptionKey> key = nullptr) {
  buffer::SpanSource src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(csv.data()), csv.size()));
  return EncryptDataSet(cs, src, m, header, std::move(key));
}

// Column j of an encrypted data set as a prediction of `classes` outputs.
regression::Prediction Column(const regression::EncryptedDataset& ds, size_t j, int64_t classes) {
  regression::Prediction p;
  for (const auto& row : ds.Value) p.Value.push_back(row[j]);
  p.Size = ds.Size;
  p.Classes = classes;
  return p;
}

TEST(EncryptedPrediction, EmptyRecordIsSixteenZeroBytes) {
  EncryptedPrediction ep;
  EXPECT_EQ(ValueOrStop(ep.MarshalBinary()), Bytes(16, 0));
  EncryptedPrediction back;
  ASSERT_FALSE(back.UnmarshalBinary(Bytes(16, 0)));
  EXPECT_TRUE(back.Predictions.empty());
  EXPECT_TRUE(back.Labels.empty());
  auto op = ValueOrStop(NewCkksOperatorFromCryptoSystem(System()));
  ASSERT_FALSE(op.CryptoSystem->GenSecretKey());
  DecryptedPrediction d = ValueOrStop(DecryptPrediction(op, back));
  EXPECT_TRUE(d.Predictions.empty());
  EXPECT_TRUE(d.Labels.empty());
}

// A record of one prediction and one label record, laid out by hand around
// the library's own ciphertexts, read back and decrypted.
TEST(EncryptedPrediction, LayoutRoundTripAndDecryption) {
  auto cs = System();
  ASSERT_FALSE(cs->GenKeyPair());
  auto op = ValueOrStop(NewCkksOperatorFromCryptoSystem(cs));
  const regression::EncryptedDataset ds = ValueOrStop(EncryptCSV(*cs, "a,b\n1,2\n3,4\n5,6\n", Model(2, 2), true));
  ASSERT_EQ(ds.Size, 3);
  EncryptedLabels labels;
  labels.Classes = 3;
  CipherTable table = ValueOrStop(cs->EncryptFloatMatrix(std::vector<std::vector<double>>{{1, 2, 3, 4, 5, 6, 7}}));
  labels.Value = table.Value[0];
  const regression::Prediction pred = Column(ds, 1, 2);

  Bytes labelsForm;
  PutLE(labelsForm, 3);
  PutFrame(labelsForm, ValueOrStop(table.Value[0].MarshalBinary()));
  EXPECT_EQ(ValueOrStop(labels.MarshalBinary()), labelsForm);
  Bytes want;
  PutLE(want, 1);
  PutLE(want, 1);
  PutFrame(want, ValueOrStop(pred.MarshalBinary()));
  PutFrame(want, labelsForm);

  EncryptedPrediction ep;
  ep.AddPrediction(&pred, nullptr);
  ep.AddPrediction(nullptr, &labels);
  EXPECT_EQ(ValueOrStop(ep.MarshalBinary()), want);
  const std::vector<rlwe::Ciphertext> cts = ep.GetRLWECiphertexts();
  ASSERT_EQ(cts.size(), pred.Value.size() + table.Value[0].Value.size());
  EXPECT_TRUE(cts.back().Equal(table.Value[0].Value.back()));

  Bytes tail = want;
  tail.push_back(0xAB);  // ignored
  EncryptedPrediction back;
  ASSERT_FALSE(back.UnmarshalBinary(tail));
  ASSERT_EQ(back.Predictions.size(), 1u);
  ASSERT_EQ(back.Labels.size(), 1u);
  EXPECT_EQ(ValueOrStop(back.MarshalBinary()), want);

  // The operator has no decryptor of its own yet: one is made and kept, and
  // kept even after a new key pair (the prediction is under the old key).
  op.CryptoSystem->Decryptor.reset();
  DecryptedPrediction d = ValueOrStop(DecryptPrediction(op, back));
  ASSERT_NE(op.CryptoSystem->Decryptor, nullptr);
  const rlwe::Decryptor* kept = op.CryptoSystem->Decryptor.get();
  ASSERT_EQ(d.Predictions.size(), 3u);
  for (size_t s = 0; s < 3; ++s) {
    for (double v : d.Predictions[s]) EXPECT_NEAR(v, 2.0 * static_cast<double>(s) + 2, 1e-6);
  }
  ASSERT_EQ(d.Labels.size(), 2u);  // the seventh value is dropped
  EXPECT_NEAR(d.Labels[1][2], 6, 1e-6);
  // As many classes as values: a single record, kept as its one row.
  EncryptedPrediction single = back;
  single.Labels[0].Classes = 7;
  const Rows one = ValueOrStop(DecryptLabels(op, single.Labels[0]));
  const Rows viaRecord = ValueOrStop(DecryptPrediction(op, single)).Labels;
  for (const Rows* rows : {&one, &viaRecord}) {
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ((*rows)[0].size(), 7u);
    for (size_t k = 0; k < 7; ++k) EXPECT_NEAR((*rows)[0][k], static_cast<double>(k) + 1, 1e-6);
  }
  const Bytes predOnly = [&] {
    EncryptedPrediction e;
    e.AddPrediction(&pred, nullptr);
    return ValueOrStop(e.MarshalBinary());
  }();
  EncryptedPrediction again;
  ASSERT_FALSE(again.UnmarshalBinary(predOnly));
  ASSERT_FALSE(op.CryptoSystem->GenKeyPair());
  d = ValueOrStop(DecryptPrediction(op, again));
  EXPECT_EQ(op.CryptoSystem->Decryptor.get(), kept);
  EXPECT_NEAR(d.Predictions[2][1], 6, 1e-6);

  // More classes than values give no row; 2^32 + 3 is not taken as 3.
  back.Labels[0].Classes = (int64_t{1} << 32) + 3;
  d = ValueOrStop(DecryptPrediction(op, back));
  EXPECT_EQ(d.Predictions.size(), 3u);
  EXPECT_TRUE(d.Labels.empty());

  // Label failures are wrapped.
  back.Labels[0].Classes = 0;
  EXPECT_EQ(DecryptPrediction(op, back).Err().Message(), "decrypting labels: invalid number of classes: 0");
}

TEST(EncryptedPrediction, ReaderMessages) {
  struct Case {
    Bytes in;
    const char* prefix;
  };
  Bytes twoPredictions;
  PutLE(twoPredictions, 2);
  PutLE(twoPredictions, 0);
  PutFrame(twoPredictions, Bytes(24, 0));  // an empty prediction
  Bytes oneLabel;
  PutLE(oneLabel, 0);
  PutLE(oneLabel, 1);
  for (const Case& c : std::vector<Case>{
           {Bytes(3, 0), "reading number of prediction cts: "},
           {Bytes(12, 0), "reading number of labels cts: "},
           {twoPredictions, "reading prediction: "},
           {oneLabel, "reading labels: "},
       }) {
    EncryptedPrediction ep;
    Error e = ep.UnmarshalBinary(c.in);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().rfind(c.prefix, 0), 0u) << e.Message();
  }
  // Huge counts reserve nothing and end at the first missing frame.
  Bytes huge(16, 0xFF);
  EncryptedPrediction ep;
  EXPECT_EQ(ep.UnmarshalBinary(huge).Message().rfind("reading prediction: ", 0), 0u);
  EncryptedLabels l;
  l.Classes = 5;
  EXPECT_EQ(l.UnmarshalBinary(Bytes(4, 1)).Message().rfind("reading classes: ", 0), 0u);
  EXPECT_EQ(l.Classes, 0);
  EXPECT_EQ(l.UnmarshalBinary(Bytes(9, 1)).Message().rfind("reading ciphervector: ", 0), 0u);
}

TEST(EncryptDataSet, KeysContextAndRows) {
  auto empty = NewCryptoSystem();
  EXPECT_EQ(EncryptCSV(*empty, "1\n", Model(1, 1), false).Err().Message(), "invalid scheme: want CKKS but have INVALID");
  empty->Context = nullptr;
  EXPECT_EQ(EncryptCSV(*empty, "1\n", Model(1, 1), false).Err().Message(), "parameters must be loaded");
  auto cs = System();
  EXPECT_EQ(EncryptCSV(*cs, "1\n", Model(1, 1), false).Err().Message(),
            "cannot EncryptDataSet: both provided key and underlying keys are nil");
  EXPECT_EQ(EncryptCSV(*cs, "1\n", Model(1, 1), false, std::make_shared<rlwe::SecretKey>()).Err().Message(),
            "cannot EncryptDataSet: both provided key and underlying keys are nil");
  ASSERT_FALSE(cs->GenSecretKey());
  EXPECT_EQ(EncryptCSV(*cs, "x\n", Model(1, 1), false).Err().Message().rfind("reading dataset: ", 0), 0u);
  EXPECT_EQ(EncryptCSV(*cs, "1,inf\n", Model(1, 2), false).Err().Message(), "non-finite value +Inf at row 1, column 2");
  // The second row's extra field is not read; the data are encrypted under
  // the key given rather than the holder's.
  auto other = System();
  ASSERT_FALSE(other->GenSecretKey());
  auto op = ValueOrStop(NewCkksOperatorFromCryptoSystem(other));
  regression::EncryptedDataset ds =
      ValueOrStop(EncryptCSV(*cs, "1,2\n3,4,5\n", Model(1, 2), false, other->GetSecretKey().Value()));
  EncryptedPrediction ep;
  const regression::Prediction p = Column(ds, 1, 1);
  ep.AddPrediction(&p, nullptr);
  DecryptedPrediction d = ValueOrStop(DecryptPrediction(op, ep));
  ASSERT_EQ(d.Predictions.size(), 2u);
  EXPECT_NEAR(d.Predictions[0][0], 2, 1e-6);
  EXPECT_NEAR(d.Predictions[1][0], 4, 1e-6);
  auto none = ValueOrStop(NewCkksOperatorFromCryptoSystem(System()));
  EXPECT_EQ(DecryptPrediction(none, ep).Err().Message(), "cannot Decrypt: decryptor and secret-key are both nil");
}

// A model whose CKKS parameters are not the system's would encrypt under the
// key and decrypt to noise (other primes or ring type), or fail in the key's
// terms (another ring degree or number of moduli): it is refused, naming what
// differs. The scale may differ.
TEST(EncryptDataSet, TheModelParametersMustBeTheSystems) {
  auto cs = System();
  ASSERT_FALSE(cs->GenSecretKey());
  const ckks::Parameters own = Params();
  const std::vector<uint64_t> q = own.Q(), p = own.P();
  // Other primes of the same sizes, 1 mod 4N like the system's.
  const ckks::Parameters spare = [] {
    ckks::ParametersLiteral lit;
    lit.LogN = 5;
    lit.LogQ = std::vector<int64_t>{55, 55, 45, 45};
    lit.LogP = std::vector<int64_t>{60, 60};
    lit.LogDefaultScale = 45;
    lit.RingType = pelorin::ring::Type::ConjugateInvariant;
    return ValueOrStop(ckks::NewParametersFromLiteral(lit));
  }();
  const uint64_t q0 = spare.Q()[1], q1 = spare.Q()[3], p0 = spare.P()[1];
  ASSERT_TRUE(q0 != q[0] && q1 != q[1] && p0 != p[0]);
  struct Case {
    const char* name;
    std::function<void(ckks::ParametersLiteral&)> change;
    std::string msg;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the same", [](auto&) {}, ""},
      {"another scale", [](auto& l) { l.LogDefaultScale = 40; }, ""},
      {"another Q modulus 1", [&](auto& l) { l.Q = std::vector<uint64_t>{q[0], q1}; },
       fmt::format("the model has Q modulus 1 = {} but the operator's parameters have {}", q1, q[1])},
      {"another Q modulus 0", [&](auto& l) { l.Q = std::vector<uint64_t>{q0, q[1]}; },
       fmt::format("the model has Q modulus 0 = {} but the operator's parameters have {}", q0, q[0])},
      {"another P modulus", [&](auto& l) { l.P = std::vector<uint64_t>{p0}; },
       fmt::format("the model has P modulus 0 = {} but the operator's parameters have {}", p0, p[0])},
      {"two P moduli", [&](auto& l) { l.P = std::vector<uint64_t>{p[0], p0}; },
       "the model has 2 P moduli but the operator's parameters have 1"},
      {"the standard ring", [](auto& l) { l.RingType = pelorin::ring::Type::Standard; },
       "the model has the Standard ring but the operator's parameters have the ConjugateInvariant ring"},
      {"another degree",
       [](auto& l) {
         l.LogN = 6;
         l.Q = l.P = std::nullopt;
         l.LogQ = std::vector<int64_t>{55, 45};
         l.LogP = std::vector<int64_t>{60};
       },
       "the model has ring degree 64 but the operator's parameters have 32"},
      {"a third Q modulus", [&](auto& l) { l.Q = std::vector<uint64_t>{q[0], q[1], q1}; },
       "the model has 3 Q moduli but the operator's parameters have 2"},
      {"the first Q modulus alone", [&](auto& l) { l.Q = std::vector<uint64_t>{q[0]}; },
       "the model has 1 Q moduli but the operator's parameters have 2"},
      {"no P moduli", [](auto& l) { l.P = std::vector<uint64_t>{}; },
       "the model has 0 P moduli but the operator's parameters have 1"},
  };
  for (const Case& c : cases) {
    ckks::ParametersLiteral lit = own.ParametersLiteral();
    c.change(lit);
    regression::ModelParameters m = Model(1, 2);
    m.CkksParams = ValueOrStop(ckks::NewParametersFromLiteral(lit));
    Result<regression::EncryptedDataset> r = EncryptCSV(*cs, "1,2\n3,4\n", m, false);
    EXPECT_EQ(r.Failed() ? r.Err().Message() : "", c.msg) << c.name;
  }
}

// The model's distributions are the platform's choice, the noise is the
// client's: a data set of zeros decrypts (at the top level, where the
// encryption leaves it) to the error alone, and that error is drawn from the
// system's Gaussian (bound 19, nearly every coefficient non-zero) whether
// the model names sparser, larger or the same noise.
TEST(EncryptDataSet, TheNoiseIsTheSystemsWhateverTheModelNames) {
  auto cs = System();
  ASSERT_FALSE(cs->GenSecretKey());
  const ckks::Parameters own = Params();
  const auto sk = cs->GetSecretKey().Value();
  rlwe::Decryptor dec = ValueOrStop(rlwe::NewDecryptor(own, sk));
  const pelorin::ring::DistributionParameters frames[] = {
      pelorin::ring::Ternary{0, 8},                  // 8 non-zero of 32: the least the reader takes at N = 32
      pelorin::ring::DiscreteGaussian{1 << 30, 6.0 * (1 << 30)},
      own.Xe(),
  };
  for (const pelorin::ring::DistributionParameters& xe : frames) {
    SCOPED_TRACE(xe.MarshalJSON().Value());
    ckks::ParametersLiteral lit = own.ParametersLiteral();
    lit.Xe = xe;
    lit.Xs = pelorin::ring::Ternary{0, 8};
    regression::ModelParameters m = Model(1, 1);
    m.CkksParams = ValueOrStop(ckks::NewParametersFromLiteral(lit));
    regression::EncryptedDataset ds = ValueOrStop(EncryptCSV(*cs, "0\n0\n0\n", m, false));
    ASSERT_EQ(ds.Value.size(), 1u);
    rlwe::Plaintext pt = ValueOrStop(dec.DecryptNew(ds.Value[0][0]));
    pelorin::ring::Poly e = pt.Value->CopyNew();
    const pelorin::ring::Ring r = own.RingQ()->AtLevel(pt.Level());
    if (pt.MetaData->IsNTT) r.INTT(e, e);
    const uint64_t q = own.Q()[0];
    int nonZero = 0;
    for (const uint64_t c : e.Coeffs[0]) {
      const int64_t v = c > q / 2 ? -static_cast<int64_t>(q - c) : static_cast<int64_t>(c);
      EXPECT_LE(std::abs(v), 19);
      nonZero += v != 0;
    }
    EXPECT_GT(nonZero, 16);
  }
}

// Samples count from 1: the third data row after the header is sample 3.
TEST(EncryptDataSet, ARaggedRowIsNamedByItsSampleNumber) {
  auto cs = System();
  ASSERT_FALSE(cs->GenSecretKey());
  EXPECT_EQ(EncryptCSV(*cs, "a,b\n1,2\n3,4\n5\n", Model(1, 2), true).Err().Message(),
            "sample 3 has 1 values, fewer than the 2 of the first sample");
}

}  // namespace
}  // namespace pkg::cryptobackend::morvel
