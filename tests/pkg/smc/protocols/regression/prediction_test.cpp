#include "pkg/smc/protocols/regression/prediction.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "pelorin/utils/errors.hpp"
#include "test_env.hpp"
#include "testing/result.hpp"
#include "testing/worker_starts.hpp"

namespace pkg::smc::protocols::regression {
namespace {

using Bytes = std::vector<uint8_t>;
using pelorin::testhelp::ValueOrStop;

void PutLE(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutCt(Bytes& out, const rlwe::Ciphertext& ct) {
  const Bytes b = ValueOrStop(ct.MarshalBinary());
  out.insert(out.end(), b.begin(), b.end());
}

class PredictionTest : public ::testing::Test {
 protected:
  // 32 slots (conjugate-invariant ring of degree 32), two moduli.
  static void SetUpTestSuite() { env_ = new regression_test::Env(regression_test::SmallParams(5, {55, 45}, {}, 45)); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static regression_test::Env& env() { return *env_; }
  static regression_test::Env* env_;

  static ModelParameters Model(int64_t classes, int64_t features) {
    ModelParameters m;
    m.CkksParams = env().params;
    m.PredictionParams.Features = features;
    m.PredictionParams.Classes = classes;
    return m;
  }
  static std::vector<Sample> Data(int n, int width) {
    std::vector<Sample> d(static_cast<size_t>(n));
    for (int s = 0; s < n; ++s) {
      std::vector<double> row(static_cast<size_t>(width));
      for (int f = 0; f < width; ++f) row[static_cast<size_t>(f)] = 0.1 * s - 0.7 * f + 0.05;
      d[static_cast<size_t>(s)] = {row};
    }
    return d;
  }
  // Column j of the encrypted data set read as a prediction: every sample's
  // row holds its prepared value of feature j once per class.
  static Prediction Column(const EncryptResult& r, size_t j, int64_t classes) {
    Prediction p;
    for (const auto& row : r.Value) p.Value.push_back(row[j]);
    p.Size = r.Size;
    p.Classes = classes;
    return p;
  }
};
regression_test::Env* PredictionTest::env_ = nullptr;

// 25 samples at 3 classes: gap 10, batches of 10, 10 and 5. Standardisation
// comes before normalisation; the sigmoid's scaling follows; the third value
// of each row is outside the model's two features but counts in the norm.
TEST_F(PredictionTest, LayoutAndPreparation) {
  ModelParameters m = Model(3, 2);
  m.PredictionParams.Standardization = true;
  m.PredictionParams.Normalization = true;
  m.PredictionParams.ActivationParams = {kSigmoid, -8, 8, 63};
  m.Mn = {0.5, -1, 0.25};
  m.Std = {2, 4, 0.5};
  const std::vector<Sample> data = Data(25, 3);
  for (int threads : {1, 2}) {
    EncryptResult r = ValueOrStop(EncryptDataset(threads, data, m, env().sk));
    ASSERT_EQ(r.Size, 25);
    ASSERT_EQ(r.Value.size(), 3u);
    for (const auto& row : r.Value) {
      ASSERT_EQ(row.size(), 2u);
      EXPECT_EQ(row[0].Level(), env().params.MaxLevel());
    }
    for (size_t j = 0; j < 2; ++j) {
      Rows rows = ValueOrStop(Column(r, j, 3).DecryptAndDecode(env().params, *env().dec, *env().ecd));
      ASSERT_EQ(rows.size(), 25u);
      for (size_t s = 0; s < 25; ++s) {
        double norm2 = 0;
        std::vector<double> z(3);
        for (size_t f = 0; f < 3; ++f) {
          z[f] = (data[s][0][f] - m.Mn[f]) / m.Std[f];
          norm2 = std::fma(z[f], z[f], norm2);
        }
        const double want = z[j] / std::sqrt(norm2) * 0.125;
        ASSERT_EQ(rows[s].size(), 3u);
        for (double v : rows[s]) EXPECT_NEAR(v, want, 1e-6) << "sample " << s << " feature " << j;
      }
    }
  }
  // Compressed data sit one level lower.
  m.PredictionParams.Compressed = true;
  EncryptResult c = ValueOrStop(EncryptDataset(1, data, m, env().sk));
  EXPECT_EQ(c.Value[0][0].Level(), env().params.MaxLevel() - 1);
}

TEST_F(PredictionTest, EncryptionRefusals) {
  const std::vector<Sample> data = Data(4, 3);
  struct Case {
    const char* name;
    std::function<void(ModelParameters&, std::vector<Sample>&)> change;
    const char* msg;
  };
  const double inf = INFINITY;
  for (const Case& c : std::vector<Case>{
           {"no classes", [](ModelParameters& m, auto&) { m.PredictionParams.Classes = 0; }, "invalid number of classes: 0"},
           {"too many classes", [](ModelParameters& m, auto&) { m.PredictionParams.Classes = 33; },
            "invalid number of classes: 33"},
           {"type", [](ModelParameters& m, auto&) { m.PredictionParams.ActivationParams.ActivationType = 3; },
            "invalid ActivationType"},
           {"empty", [](ModelParameters&, std::vector<Sample>& d) { d.clear(); }, "dataset is empty"},
           {"narrow", [](ModelParameters& m, auto&) { m.PredictionParams.Features = 4; },
            "dataset has 3 features per sample but the model expects 4"},
           // Samples count from 1, as rows and features do.
           {"ragged third", [](ModelParameters&, std::vector<Sample>& d) { d[2][0].pop_back(); },
            "sample 3 has 2 values, fewer than the 3 of the first sample"},
           {"inf cell", [inf](ModelParameters&, std::vector<Sample>& d) { d[1][0][2] = inf; },
            "non-finite value +Inf at row 2, column 3"},
           {"short means",
            [](ModelParameters& m, auto&) {
              m.PredictionParams.Standardization = true;
              m.Mn = {0, 0};
              m.Std = {1, 1, 1};
            },
            "standardization needs 3 means and standard deviations, have 2 and 3"},
           {"zero deviation",
            [](ModelParameters& m, auto&) {
              m.PredictionParams.Standardization = true;
              m.Mn = {0, 0, 0};
              m.Std = {1, 0, 1};
            },
            "non-finite prepared value -Inf for sample 1, feature 2"},
       }) {
    ModelParameters m = Model(2, 3);
    std::vector<Sample> d = data;
    c.change(m, d);
    Result<EncryptResult> r = EncryptDataset(1, d, m, env().sk);
    EXPECT_EQ(r.Failed() ? r.Err().Message() : "success", c.msg) << c.name;
  }
}

// Three features on three workers when no worker thread can start: the
// batch fails with the first worker that could not start, not the process.
TEST_F(PredictionTest, AWorkerThatCannotStartIsAnError) {
  pelorin::testhelp::RefuseWorkerStarts refuse(0);
  Result<EncryptResult> r = EncryptDataset(3, Data(4, 3), Model(1, 3), env().sk);
  ASSERT_TRUE(r.Failed());
  EXPECT_THAT(r.Err().Message(), ::testing::StartsWith("DivideFailableTasks: cannot start worker 1: no thread left"));
}

// With one modulus a data set is encoded at the scale q_0 itself, so a batch
// whose values are large over many slots is near what level 0 holds. The last,
// partial batch holds its own samples and 0 past them, whatever the worker
// encoded before: at LogN 10 (1024 real slots) the batches below each fit on
// their own, and the stale values of batch 1 (of the same feature, or with
// one worker of the other feature) would have filled the slots past batch
// 2's samples and pushed it past q_0 / 2. Three classes (gap 341) leave a
// tail in each class block and one slot past the last block.
TEST(PredictionPartialBatch, HoldsOnlyItsOwnSamples) {
  regression_test::Env env(regression_test::SmallParams(10, {40}, {}, 30));
  auto run = [](std::initializer_list<std::pair<int, double>> runs) {
    std::vector<double> v;
    for (const auto& [count, x] : runs) v.insert(v.end(), static_cast<size_t>(count), x);
    return v;
  };
  struct Case {
    const char* name;
    int64_t classes;
    std::vector<std::vector<double>> features;  // one column per feature
  };
  const std::vector<Case> cases = {
      {"one feature", 1, {run({{100, -0.52}, {924, 0.52}, {100, 0.52}})}},
      {"two features", 1, {run({{1024, 0}, {100, 0.6}}), run({{100, -0.6}, {924, 0.6}, {100, 0}})}},
      {"three classes", 3, {run({{341, 0.25}, {10, -0.25}})}},
  };
  for (const Case& c : cases) {
    const auto features = static_cast<int64_t>(c.features.size());
    const size_t n = c.features[0].size();
    std::vector<Sample> data(n);
    for (size_t s = 0; s < n; ++s) {
      std::vector<double> row;
      for (const auto& col : c.features) row.push_back(col[s]);
      data[s] = {row};
    }
    ModelParameters m;
    m.CkksParams = env.params;
    m.PredictionParams.Features = features;
    m.PredictionParams.Classes = c.classes;
    const int64_t gap = env.params.MaxSlots() / c.classes;
    for (int threads : {1, 2}) {
      Result<EncryptResult> r = EncryptDataset(threads, data, m, env.sk);
      ASSERT_FALSE(r.Failed()) << c.name << ", " << threads << " threads: " << r.Err().Message();
      ASSERT_EQ(r.Value().Value.size(), 2u);
      for (size_t b = 0; b < 2; ++b) {
        for (int64_t j = 0; j < features; ++j) {
          const std::vector<double>& col = c.features[static_cast<size_t>(j)];
          const std::vector<double> got = env.Decrypt(r.Value().Value[b][static_cast<size_t>(j)]);
          for (size_t k = 0; k < got.size(); ++k) {
            const int64_t i = static_cast<int64_t>(k) % gap, block = static_cast<int64_t>(k) / gap;
            const size_t s = b * static_cast<size_t>(gap) + static_cast<size_t>(i);
            const double want = block < c.classes && s < n ? col[s] : 0;
            ASSERT_NEAR(got[k], want, 1e-6) << c.name << ", " << threads << " threads, batch " << b + 1
                                            << ", feature " << j + 1 << ", slot " << k;
          }
        }
      }
    }
  }
}

// The secret-key encryption adds noise of at most 19 units to each
// coefficient, and encrypting keeps that margin inside +-q0/2: with one
// modulus a feature of one value in all 32 slots of a batch fits below
// about 1/2 (scale q0), and the largest value taken (the next double is
// refused) comes back from all 64 batches of a data set of it. At the edge
// itself, without the margin, about half of them came back wrapped.
TEST(PredictionMargin, TheLargestFeatureTakenComesBack) {
  regression_test::Env env(regression_test::SmallParams(5, {50}, {}, 45));
  ModelParameters m;
  m.CkksParams = env.params;
  m.PredictionParams.Features = 1;
  m.PredictionParams.Classes = 1;
  m.PredictionParams.ActivationParams = {kSigmoid, -1, 1, 63};  // scaling 1
  auto data = [](double v, int n) { return std::vector<Sample>(static_cast<size_t>(n), Sample{{v}}); };
  for (const double sign : {1.0, -1.0}) {
    SCOPED_TRACE(sign);
    double lo = 0.25, hi = 1;  // taken, refused
    ASSERT_FALSE(EncryptDataset(1, data(sign * lo, 32), m, env.sk).Failed());
    ASSERT_TRUE(EncryptDataset(1, data(sign * hi, 32), m, env.sk).Failed());
    for (double mid = 0.5 * (lo + hi); mid != lo && mid != hi; mid = 0.5 * (lo + hi)) {
      (EncryptDataset(1, data(sign * mid, 32), m, env.sk).Failed() ? hi : lo) = mid;
    }
    const Result<EncryptResult> past = EncryptDataset(1, data(sign * hi, 32), m, env.sk);
    ASSERT_TRUE(past.Failed());
    EXPECT_THAT(past.Err().Message(), ::testing::HasSubstr("batch 1, feature 1: cannot Embed: the values do not fit"));
    EXPECT_NEAR(lo, 0.5, 1e-12);
    const EncryptResult r = ValueOrStop(EncryptDataset(2, data(sign * lo, 32 * 64), m, env.sk));
    ASSERT_EQ(r.Value.size(), 64u);
    Prediction p;
    for (const auto& row : r.Value) p.Value.push_back(row[0]);
    p.Size = r.Size;
    p.Classes = 1;
    const Rows rows = ValueOrStop(p.DecryptAndDecode(env.params, *env.dec, *env.ecd));
    ASSERT_EQ(rows.size(), 32u * 64);
    for (const auto& row : rows) EXPECT_NEAR(row[0], sign * lo, 1e-9);
  }
}

// Every worker encodes with the margin: with as many workers as features
// (three), each worker encodes one feature, and a value one double past the
// edge found above is refused in whichever feature it stands, naming it
// (with the margin set after the encoders were copied, the workers other
// than the first took it, and 29 of 64 batches came back wrapped). The
// value at the edge is taken in every feature and comes back.
TEST(PredictionMargin, EveryWorkerRefusesAValuePastTheEdge) {
  regression_test::Env env(regression_test::SmallParams(5, {50}, {}, 45));
  constexpr int64_t kFeatures = 3;
  ModelParameters m;
  m.CkksParams = env.params;
  m.PredictionParams.Features = kFeatures;
  m.PredictionParams.Classes = 1;
  m.PredictionParams.ActivationParams = {kSigmoid, -1, 1, 63};  // scaling 1
  // 32 samples (one batch): feature k holds v, the others 0.25.
  auto data = [](int64_t k, double v) {
    std::vector<double> row(kFeatures, 0.25);
    row[static_cast<size_t>(k)] = v;
    return std::vector<Sample>(32, Sample{row});
  };
  for (const double sign : {1.0, -1.0}) {
    double lo = 0.25, hi = 1;  // taken, refused (by one worker)
    for (double mid = 0.5 * (lo + hi); mid != lo && mid != hi; mid = 0.5 * (lo + hi)) {
      (EncryptDataset(1, data(0, sign * mid), m, env.sk).Failed() ? hi : lo) = mid;
    }
    ASSERT_NEAR(lo, 0.5, 1e-12);
    for (int64_t k = 0; k < kFeatures; ++k) {
      SCOPED_TRACE(::testing::Message() << "sign " << sign << ", feature " << k + 1);
      const Result<EncryptResult> past = EncryptDataset(kFeatures, data(k, sign * hi), m, env.sk);
      ASSERT_TRUE(past.Failed());
      EXPECT_THAT(past.Err().Message(),
                  ::testing::HasSubstr(fmt::format("batch 1, feature {}: cannot Embed: the values do not fit", k + 1)));
      const EncryptResult r = ValueOrStop(EncryptDataset(kFeatures, data(k, sign * lo), m, env.sk));
      const std::vector<double> got = env.Decrypt(r.Value[0][static_cast<size_t>(k)]);
      for (double g : got) EXPECT_NEAR(g, sign * lo, 1e-9);
    }
  }
}

// Byte forms laid out here by hand around the library's own ciphertexts.
TEST_F(PredictionTest, ByteForms) {
  // 2 batches of 4 features: 8 + 8 + 2 x 8 bytes of counts around 8 ciphertexts.
  const EncryptResult r = ValueOrStop(EncryptDataset(1, Data(40, 4), Model(1, 4), env().sk));
  ASSERT_EQ(r.Value.size(), 2u);
  EncryptedDataset ds;
  ds.Value = r.Value;
  ds.Size = r.Size;
  Bytes want;
  PutLE(want, 40);
  PutLE(want, 2);
  for (const auto& row : r.Value) {
    PutLE(want, 4);
    for (const auto& ct : row) PutCt(want, ct);
  }
  EXPECT_EQ(ValueOrStop(ds.MarshalBinary()), want);
  EXPECT_EQ(ds.BinarySize(), static_cast<int64_t>(want.size()));
  EncryptedDataset back;
  ASSERT_FALSE(back.UnmarshalBinary(want));
  EXPECT_EQ(back.Size, 40);
  EXPECT_TRUE(back.Value[1][3].Equal(r.Value[1][3]));

  Prediction p = Column(r, 2, 1);
  Bytes pw;
  PutLE(pw, 40);
  PutLE(pw, 1);
  PutLE(pw, 2);
  for (const auto& ct : p.Value) PutCt(pw, ct);
  pw.push_back(9);  // ignored
  Prediction pb;
  ASSERT_FALSE(pb.UnmarshalBinary(pw));
  pw.pop_back();
  EXPECT_EQ(ValueOrStop(pb.MarshalBinary()), pw);

  // Sizes beyond what the ciphertexts can hold, and negative ones, are
  // refused by the readers (2 ciphertexts of degree 32 hold at most 64).
  for (int64_t size : {int64_t{65}, int64_t{-1}, int64_t{1} << 62}) {
    Bytes bad = pw;
    for (int i = 0; i < 8; ++i) bad[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
    EXPECT_TRUE(Prediction().UnmarshalBinary(bad)) << size;
    Bytes badDs = want;
    std::copy(bad.begin(), bad.begin() + 8, badDs.begin());
    EXPECT_TRUE(EncryptedDataset().UnmarshalBinary(badDs)) << size;
  }
  Bytes none(24, 0);
  none[0] = 1;  // one sample, no ciphertext
  EXPECT_TRUE(Prediction().UnmarshalBinary(none));
  for (size_t cut = 0; cut < 30; ++cut) {
    EXPECT_TRUE(pelorin::utils::Is(Prediction().UnmarshalBinary(std::span<const uint8_t>(pw).first(cut)),
                                   pelorin::utils::ErrEOF()))
        << cut;
  }
}

TEST_F(PredictionTest, DecodingRefusalsAndPlaintextForm) {
  const EncryptResult r = ValueOrStop(EncryptDataset(1, Data(7, 2), Model(4, 2), env().sk));
  Prediction p = Column(r, 1, 4);  // gap 8: one ciphertext holds 8 samples
  Rows rows = ValueOrStop(p.DecryptAndDecode(env().params, *env().dec, *env().ecd));
  ASSERT_EQ(rows.size(), 7u);

  // A single sample with as many classes as slots (gap 1) keeps its one row
  // of every slot.
  std::vector<double> slots(32);
  for (size_t i = 0; i < 32; ++i) slots[i] = 0.5 * static_cast<double>(i) - 7;
  Prediction single;
  single.Value.push_back(env().Encrypt(slots));
  single.Size = 1;
  single.Classes = 32;
  const Rows one = ValueOrStop(single.DecryptAndDecode(env().params, *env().dec, *env().ecd));
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].size(), 32u);
  for (size_t k = 0; k < 32; ++k) EXPECT_NEAR(one[0][k], slots[k], 1e-6) << k;

  p.Classes = 0;
  EXPECT_EQ(p.DecryptAndDecode(env().params, *env().dec, *env().ecd).Err().Message(), "invalid number of classes: 0");
  EXPECT_EQ(p.Decode(env().params).Err().Message(), "invalid number of classes: 0");
  p.Classes = 4;
  p.Size = 9;
  EXPECT_EQ(p.DecryptAndDecode(env().params, *env().dec, *env().ecd).Err().Message(),
            "prediction of 9 samples exceeds the 8 that 1 ciphertexts hold");

  // The plaintext form: each ciphertext's first polynomial is the encoding.
  std::vector<double> vals(32);
  for (size_t i = 0; i < 32; ++i) vals[i] = 0.25 * static_cast<double>(i) - 3;
  rlwe::Plaintext pt = ckks::NewPlaintext(env().params, 1);
  ASSERT_FALSE(env().ecd->Encode(std::span<const double>(vals), pt));
  rlwe::Ciphertext ct = ckks::NewCiphertext(env().params, 1, 1);
  ct.Value[0]->Copy(*pt.Value);
  ct.MetaData = std::make_shared<rlwe::MetaData>(*pt.MetaData);
  Prediction plain;
  plain.Value.push_back(ct);
  plain.Size = 8;
  plain.Classes = 4;
  rows = ValueOrStop(plain.Decode(env().params));
  ASSERT_EQ(rows.size(), 8u);
  for (size_t s = 0; s < 8; ++s) {
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(rows[s][k], vals[s + 8 * k], 1e-9);
  }
}

}  // namespace
}  // namespace pkg::smc::protocols::regression
