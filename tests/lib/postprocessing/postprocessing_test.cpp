#include "lib/postprocessing/postprocessing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/result.hpp"

namespace lib::postprocessing {
namespace {

namespace testhelp = pelorin::testhelp;
using sampling::Source;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sources keyed by a counter: reproducible Monte-Carlo runs.
SourceFactory Seeded(uint64_t start) {
  auto counter = std::make_shared<uint64_t>(start);
  return [counter]() {
    uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(*counter >> (8 * i));
    ++*counter;
    return sampling::NewSourceFromKey(key);
  };
}

bool IsCount(double v) { return v >= 0 && std::floor(v) == v; }

TEST(DenoiseHistogram, HandComputedTables) {
  const struct {
    Row in, want;
  } cases[] = {
      // sum at t = 0 is 9; every t in (1.5, 2.5) gives [3, 0, 0, 2], sum 5.
      {{5, -2, -2, 4}, {3, 0, 0, 2}},
      {{10, 0, 0}, {10, 0, 0}},
      {{2.2, 0.9, -0.4}, {2, 1, 0}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const Row in = c.in;
    EXPECT_EQ(DenoiseHistogram(c.in), c.want);
    EXPECT_EQ(c.in, in);  // the input is left alone
  }
}

// Thresholds near 2^53 used to leave the search interval stuck a few ulps
// wide above the tolerance, forever.
TEST(DenoiseHistogram, LargeCountsEnd) {
  const Row h = {1.895119976701736e16, -8209192565290566};
  const Row got = DenoiseHistogram(h);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(IsCount(got[0]) && got[1] == 0);
  EXPECT_LE(std::abs(got[0] - (h[0] + h[1])), 64);

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mag(0, 18);
  for (int trial = 0; trial < 300; ++trial) {
    Row r(1 + rng() % 12);
    for (double& v : r) v = (rng() % 3 == 0 ? 1 : -1) * std::pow(10, mag(rng));
    for (double v : DenoiseHistogram(r)) ASSERT_TRUE(IsCount(v)) << trial << ": " << v;
  }
}

TEST(Survival, ValuesAndResultsRoundTrip) {
  const Row group = {10, 2, 7, 1, 4, 0};
  SurvivalValues v = SurvivalResultsToValues(group);
  EXPECT_EQ(v.events, (Row{2, 1, 0}));
  EXPECT_EQ(v.censored, (Row{1, 2, 4}));
  EXPECT_EQ(SurvivalValuesToResults(v.events, v.censored), group);
  // A trailing odd value is ignored.
  EXPECT_EQ(SurvivalResultsToValues(Row{10, 2, 7, 1, 4, 0, 99}).events, v.events);
}

TEST(Survival, DenoisingRebuildsAtRiskCounts) {
  // events [2.2, 0.9, -0.4] -> [2, 1, 0]; censored [1.2, 1.8, 4.1] -> [1, 2, 4].
  const std::vector<Row> groups = {{9.8, 2.2, 6.4, 0.9, 3.7, -0.4}, {5, -2, 5, -2, 7, 4}};
  ASSERT_OK_AND_ASSIGN(std::vector<Row> out, PostProcessSurvivalAnalysisDP(groups));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Row{10, 2, 7, 1, 4, 0}));
  // Events [5, -2, -2, 4] against their total 5 -> [3, 0, 0, 2]... of the
  // second group (3 time points): events [-2, -2, 4], censored [2, -5, 3].
  SurvivalValues v = SurvivalResultsToValues(out[1]);
  EXPECT_EQ(v.events, DenoiseHistogram(Row{-2, -2, 4}));
  EXPECT_EQ(v.censored, DenoiseHistogram(Row{2, -5, 3}));

  auto bad = PostProcessSurvivalAnalysisDP({{1, 0}, {5}});
  ASSERT_FALSE(bad.HasValue());
  EXPECT_EQ(bad.Err().Message(), "group 1: survival group has fewer than 2 values (got 1)");
}

TEST(KaplanMeier, Estimator) {
  const struct {
    Row group, want;
  } cases[] = {
      {{10, 2, 7, 1, 4, 0}, {0.8, 0.8 * (1 - 1.0 / 7), 0.8 * (1 - 1.0 / 7)}},
      // At-risk 0 or below: estimate 0, the product carries on from before.
      {{10, 2, 0, 0, 5, 1, -3, 1, 4, 2}, {0.8, 0, 0.8 * (1 - 1.0 / 5), 0, 0.8 * (1 - 1.0 / 5) * 0.5}},
      // Clamped outputs, unclamped product: -0.5 then -0.5 * 0.75.
      {{2, 3, 4, 1}, {0, 0}},
      {{4, -2}, {1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const Row got = KaplanMeierEstimator(c.group);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << i;
  }
}

TEST(KaplanMeier, IntervalsAroundTheCurve) {
  const Row group = {100, 10, 85, 20, 60, 15, 40, 5};
  const Row km = KaplanMeierEstimator(group);
  // Almost no noise: the interval closes on the curve.
  ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> tight,
                       KaplanMeierConfidenceInterval(group, 400, 1e7, 0.9, Seeded(1)));
  ASSERT_EQ(tight.size(), 4u);
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(tight[t].Confidence, 0.9);
    EXPECT_NEAR(tight[t].Min, km[t], 1e-5);
    EXPECT_NEAR(tight[t].Max, km[t], 1e-5);
  }
  ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> wide,
                       KaplanMeierConfidenceInterval(group, 2000, 0.5, 0.95, Seeded(2)));
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_TRUE(wide[t].Min >= 0 && wide[t].Min < km[t] && km[t] < wide[t].Max && wide[t].Max <= 1) << t;
  }
}

// Known answers at fixed keys from tests/lib/postprocessing/tools/laplace_model.py,
// an independent model of the keyed source, the exponential ziggurat, the
// Laplace draws and the interval rule: they pin the noise scale 1/epsilon
// and the sign rule that the shapes alone let through.
TEST(KaplanMeier, IntervalKnownAnswers) {
  ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> ci,
                       KaplanMeierConfidenceInterval(Row{100, 10, 85, 20, 60, 15, 40, 5}, 40, 0.5, 0.9, Seeded(7)));
  const double want[4][2] = {{0.8297264450076891, 0.9356295890684845},
                             {0.592608034725574, 0.7527915135088444},
                             {0.42142796461362253, 0.5705448054489937},
                             {0.3896676545465846, 0.5164218755046585}};
  ASSERT_EQ(ci.size(), 4u);
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(ci[t].Min, want[t][0]) << t;
    EXPECT_EQ(ci[t].Max, want[t][1]) << t;
  }
}

TEST(KaplanMeier, RefusedInputs) {
  const struct {
    Row group;
    double epsilon;
    const char* message;
  } cases[] = {
      {{10}, 1, "survival group has fewer than 2 values (got 1)"},
      {{10, 2}, 0, "epsilon must be a positive finite number (got 0)"},
      {{10, 2}, -1, "epsilon must be a positive finite number (got -1)"},
      {{10, 2}, kInf, "epsilon must be a positive finite number (got +Inf)"},
      {{10, 2}, kNaN, "epsilon must be a positive finite number (got NaN)"},
  };
  for (const auto& c : cases) {
    auto r = KaplanMeierConfidenceInterval(c.group, 10, c.epsilon, 0.95, Seeded(0));
    ASSERT_FALSE(r.HasValue());
    EXPECT_EQ(r.Err().Message(), c.message);
  }
  auto d = DefaultKaplanMeierConfidenceInterval({{10, 2}, {}}, 1);
  ASSERT_FALSE(d.HasValue());
  EXPECT_EQ(d.Err().Message(), "group 1: survival group has fewer than 2 values (got 0)");
}

TEST(KaplanMeier, DefaultRowsPerGroup) {
  ASSERT_OK_AND_ASSIGN(std::vector<Row> rows, DefaultKaplanMeierConfidenceInterval({{50, 5, 40, 4}, {30, 3}}, 1));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[2].size(), 1u);
  for (size_t t = 0; t < 2; ++t) EXPECT_LE(rows[0][t], rows[1][t]);
}

// The default draws are lowered for the whole process and restored: 20
// draws are too few at 0.95 (the upper index reaches the count).
TEST(KaplanMeier, DefaultDrawsForTesting) {
  EXPECT_EQ(DefaultDraws(), kDefaultDraws);
  SetDefaultDrawsForTesting(20);
  auto few = DefaultKaplanMeierConfidenceInterval({{10, 2}}, 1);
  SetDefaultDrawsForTesting(0);
  ASSERT_FALSE(few.HasValue());
  EXPECT_EQ(few.Err().Message(), "group 0: too few draws for confidence 0.95: coordinate 0 has 20 draws");
  EXPECT_EQ(DefaultDraws(), kDefaultDraws);
  EXPECT_TRUE(DefaultKaplanMeierConfidenceInterval({{10, 2}}, 1).HasValue());
}

TEST(Statistics, MeanAndVariance) {
  ASSERT_OK_AND_ASSIGN(std::vector<Statistic> st, PostProcessStatistics(Row{4, 10, 30, 3, 6, 14}));
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Mean, 2.5);
  EXPECT_EQ(st[0].Variance, 30.0 / 3 - 100.0 / 12);
  EXPECT_EQ(st[1].Mean, 2);
  EXPECT_EQ(st[1].Variance, 1);
  auto bad = PostProcessStatistics(Row{1, 2, 3, 4});
  ASSERT_FALSE(bad.HasValue());
  EXPECT_EQ(bad.Err().Message(), "number of values must be a multiple of 3 (got 4)");
  // A negative count (privacy noise) is computed with.
  ASSERT_OK_AND_ASSIGN(std::vector<Statistic> negative, PostProcessStatistics(Row{-2, 4, 8}));
  EXPECT_EQ(negative[0].Mean, -2);
  EXPECT_EQ(negative[0].Variance, 8.0 / -3 - 16.0 / 6);
}

// Inputs whose results cannot be numbers are refused, naming the input:
// cells that are not finite, an epsilon whose noise scale overflows, counts
// that leave a figure undefined. The released values quoted (cells, counts)
// are left out of the message's log form; a parameter (epsilon) is kept.
TEST(PostProcessing, RefusesInputsWithoutNumericResults) {
  auto failure = [](const auto& r) { return r.HasValue() ? pelorin::utils::Error::New("ok") : r.Err(); };
  const std::vector<Row> W = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const struct {
    const char* name;
    pelorin::utils::Error got;
    const char* want;
    const char* logged;  // TextWithoutValues; null: the message itself
  } cases[] = {
      {"survival NaN cell", failure(PostProcessSurvivalAnalysisDP({{10, 2}, {10, kNaN}})),
       "group 1: value 1 is not a finite number (got NaN)", "group 1: value 1 is not a finite number; it is not logged"},
      {"survival overflowing counts", failure(PostProcessSurvivalAnalysisDP({{1e308, 0, -1e308, 0}})),
       "group 0: counts too large to denoise", nullptr},
      {"survival overflowing outputs",
       failure(PostProcessSurvivalAnalysisDP({{10, 2, 7, 1}, {1e308, 1e308, 1e308, 1e308}})),
       "group 1: counts too large to denoise", nullptr},
      {"KM Inf cell", failure(KaplanMeierConfidenceInterval(Row{kInf, 2}, 10, 1, 0.95, Seeded(0))),
       "value 0 is not a finite number (got +Inf)", "value 0 is not a finite number; it is not logged"},
      {"KM default, Inf cell", failure(DefaultKaplanMeierConfidenceInterval({{10, 2}, {10, -kInf}}, 1)),
       "group 1: value 1 is not a finite number (got -Inf)",
       "group 1: value 1 is not a finite number; it is not logged"},
      {"KM tiny epsilon", failure(KaplanMeierConfidenceInterval(Row{10, 2}, 10, 5e-324, 0.95, Seeded(0))),
       "epsilon 5e-324 is too small: the noise scale 1/epsilon is not finite", nullptr},
      {"statistics NaN cell", failure(PostProcessStatistics(Row{3, kNaN, 14})),
       "value 1 is not a finite number (got NaN)", "value 1 is not a finite number; it is not logged"},
      {"statistics count 0", failure(PostProcessStatistics(Row{3, 6, 14, 0, 1, 1})),
       "statistic 1: the mean is infinite (count 0)", "statistic 1: the mean is infinite; its count is not logged"},
      {"statistics count 0, sum 0", failure(PostProcessStatistics(Row{0, 0, 1})),
       "statistic 0: the mean is not a number (count 0)",
       "statistic 0: the mean is not a number; its count is not logged"},
      {"statistics overflowing square of the sum", failure(PostProcessStatistics(Row{3, 1e200, 1})),
       "statistic 0: the variance is infinite (count 3)",
       "statistic 0: the variance is infinite; its count is not logged"},
      {"statistics count 1", failure(PostProcessStatistics(Row{1, 1, 1})),
       "statistic 0: the variance is not a number (count 1)",
       "statistic 0: the variance is not a number; its count is not logged"},
      {"interval -Inf cell", failure(ConfidenceIntervalStatistics(Row{3, 6, -kInf}, W, 10, 0.95, Seeded(0))),
       "value 2 is not a finite number (got -Inf)", "value 2 is not a finite number; it is not logged"},
      {"interval NaN weight", failure(ConfidenceIntervalStatistics(Row{3, 6, 14}, {{1, 0, 0}, {0, kNaN, 0}, {0, 0, 1}},
                                                                   10, 0.95, Seeded(0))),
       "noise weight matrix row 1: value 1 is not a finite number (got NaN)",
       "noise weight matrix row 1: value 1 is not a finite number; it is not logged"},
      {"interval default, count 1", failure(DefaultConfidenceIntervalStatistics(Row{1, 1, 1}, {{0}, {0}, {0}})),
       "statistic 0: the interval of the variance is not a number (count 1)",
       "statistic 0: the interval of the variance is not a number; its count is not logged"},
      {"interval default, count 0", failure(DefaultConfidenceIntervalStatistics(Row{0, 5, 25}, {{0}, {0}, {0}})),
       "statistic 0: the interval of the mean is infinite (count 0)",
       "statistic 0: the interval of the mean is infinite; its count is not logged"},
      // The squared sum overflows: the variance is -Inf, not a negative one
      // that counts as 0 (the interval was 0, 0).
      {"interval default, overflowing square of the sum",
       failure(DefaultConfidenceIntervalStatistics(Row{100, 9.6e154, 1.5360000000000001e308}, {{0}, {0}, {0}})),
       "statistic 0: the interval of the variance is infinite (count 100)",
       "statistic 0: the interval of the variance is infinite; its count is not logged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Message(), c.want) << c.name;
    EXPECT_EQ(pelorin::utils::TextWithoutValues(c.got), c.logged != nullptr ? c.logged : c.want) << c.name;
  }
  // Negative released counts are computed with.
  EXPECT_TRUE(DefaultKaplanMeierConfidenceInterval({{10, -1, 8, 2}}, 1).HasValue());
}

// Without noise every draw is the figure itself: a negative variance counts
// as 0, an undefined one stays undefined (a maximum that drops NaN would
// report 0). A row that is not whole triples is refused as
// PostProcessStatistics refuses it (it used to give no figures, an empty
// success), a non-finite value in it too.
TEST(Statistics, IntervalFiguresWithoutNoise) {
  const std::vector<Row> zero = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> ci,
                       ConfidenceIntervalStatistics(Row{3, 6, 11, 1, 1, 1}, zero, 100, 0.95, Seeded(3)));
  ASSERT_EQ(ci.size(), 4u);
  EXPECT_EQ(ci[0].Min, 2);
  EXPECT_EQ(ci[0].Max, 2);
  EXPECT_EQ(ci[1].Min, 0);  // variance 5.5 - 6 = -0.5
  EXPECT_EQ(ci[1].Max, 0);
  EXPECT_EQ(ci[2].Min, 1);
  EXPECT_TRUE(std::isnan(ci[3].Min) && std::isnan(ci[3].Max));  // 1/0 - 1/0
  for (const Row& row : {Row{3, 6, 11, 1}, Row{200, 400, 999, 1, 2}, Row{1}, Row{3, 6, 11, kNaN}}) {
    const std::string want = fmt::format("number of values must be a multiple of 3 (got {})", row.size());
    auto message = [](const auto& r) { return r.Failed() ? r.Err().Message() : std::string("success"); };
    EXPECT_EQ(message(PostProcessStatistics(row)), want);
    EXPECT_EQ(message(ConfidenceIntervalStatistics(row, zero, 10, 0.95, Seeded(3))), want);
    EXPECT_EQ(message(DefaultConfidenceIntervalStatistics(row, zero)), want);
  }
}

// Known answers from tools/laplace_model.py (see KaplanMeier.IntervalKnownAnswers):
// unit variates, each from the next seeded source, weighted into the triple.
TEST(Statistics, IntervalKnownAnswers) {
  const std::vector<Row> W = {{4, 0}, {2, 8}, {0, 32}};
  ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> ci,
                       ConfidenceIntervalStatistics(Row{20, 50, 160}, W, 40, 0.9, Seeded(11)));
  ASSERT_EQ(ci.size(), 2u);
  EXPECT_EQ(ci[0].Min, 1.548421940788741);
  EXPECT_EQ(ci[0].Max, 3.9461217565697457);
  EXPECT_EQ(ci[1].Min, 0);
  EXPECT_EQ(ci[1].Max, 2.0722241608341685);
}

TEST(Statistics, RefusedShapes) {
  const Row values = {3, 6, 11};
  const struct {
    std::vector<Row> W;
    const char* message;
  } cases[] = {
      {{}, "noise weight matrix has no row"},
      {{{1}, {1}}, "noise weight matrix has 2 rows for 3 values"},
      {{{1}, {1, 0}, {1}}, "noise weight matrix row 1 has 2 weights, more than row 0 (1)"},
  };
  for (const auto& c : cases) {
    auto r = ConfidenceIntervalStatistics(values, c.W, 10, 0.95, Seeded(0));
    ASSERT_FALSE(r.HasValue());
    EXPECT_EQ(r.Err().Message(), c.message);
  }
  auto f = [](std::span<const double> d) { return Row(d.begin(), d.end()); };
  auto scales = EstimateLaplaceConfidenceInterval(values, Row{1, 1}, f, 10, 0.95, Seeded(0));
  ASSERT_FALSE(scales.HasValue());
  EXPECT_EQ(scales.Err().Message(), "2 noise scales for 3 values");
  // A failing source is reported.
  SourceFactory broken = []() -> pelorin::utils::Result<Source> { return pelorin::utils::Error::New("no entropy"); };
  auto noSource = ConfidenceIntervalStatistics(values, {{1}, {1}, {1}}, 10, 0.95, broken);
  ASSERT_FALSE(noSource.HasValue());
  EXPECT_EQ(noSource.Err().Message(), "no entropy");
}

// Synthetic data sets: the observed triple is the true one plus Laplace
// noise; the interval must cover the true mean and variance at about 95%.
// Seeded, so the figure is fixed; the band is wide enough for both flavours.
TEST(Statistics, IntervalsCoverTheTrueValues) {
  const double n = 200, mean = 2, var = 1;
  const double s = n * mean, q = (n - 1) * var + s * s / n;
  const std::vector<Row> W = {{1, 0, 0}, {0, 4, 0}, {0, 0, 30}};
  SourceFactory noise = Seeded(1u << 20);
  constexpr int kTrials = 80;
  int coverMean = 0, coverVar = 0;
  for (int t = 0; t < kTrials; ++t) {
    Row observed = {n, s, q};
    for (size_t i = 0; i < 3; ++i) {
      Source src = testhelp::ValueOrStop(noise());
      sampling::Rand r = src.GetRand();
      observed[i] += LaplaceVariate(r, W[i][i]);
    }
    ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> ci,
                         ConfidenceIntervalStatistics(observed, W, 500, 0.95, Seeded(uint64_t(t) << 32)));
    ASSERT_EQ(ci.size(), 2u);
    coverMean += ci[0].Min <= mean && mean <= ci[0].Max;
    coverVar += ci[1].Min <= var && var <= ci[1].Max;
  }
  EXPECT_GE(coverMean, kTrials * 0.85);
  EXPECT_LT(coverMean, kTrials);
  EXPECT_GE(coverVar, kTrials * 0.85);
  EXPECT_LT(coverVar, kTrials);
  std::printf("coverage over %d trials: mean %d, variance %d\n", kTrials, coverMean, coverVar);
}

TEST(Laplace, KnownAnswers) {
  const std::vector<uint8_t> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Source src = testhelp::ValueOrStop(sampling::NewSourceFromKey(key));
  sampling::Rand r = src.GetRand();
  for (double want : {2.276386310455639, 0.7544260158742029, -1.190047720025431, -1.2498130025392884,
                      -1.1025881415017607, 4.09937990511774})
    EXPECT_EQ(LaplaceVariate(r, 2), want);
}

TEST(Laplace, Moments) {
  Source src = testhelp::ValueOrStop(sampling::NewSourceFromKey(std::vector<uint8_t>{9}));
  sampling::Rand r = src.GetRand();
  constexpr int kN = 200000;
  double sum = 0, sq = 0, absSum = 0;
  int positive = 0;
  for (int i = 0; i < kN; ++i) {
    const double x = LaplaceVariate(r, 2);
    sum += x;
    sq += x * x;
    absSum += std::abs(x);
    positive += x > 0;
  }
  EXPECT_NEAR(sum / kN, 0, 0.03);            // mean 0
  EXPECT_NEAR(sq / kN, 8, 0.25);             // variance 2 b^2
  EXPECT_NEAR(absSum / kN, 2, 0.03);         // E|x| = b
  EXPECT_NEAR(positive / double(kN), 0.5, 0.006);
}

TEST(EstimateConfidenceInterval, QuantileRule) {
  // Draws 0 .. 9999 in a scrambled order: the bounds are (s_249 + s_250) / 2
  // and (s_9749 + s_9750) / 2.
  int next = 0;
  Sampler s = [&](Row& out) {
    out = {double((next * 7919) % 10000)};
    ++next;
    return pelorin::utils::Error();
  };
  ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> ci, EstimateConfidenceInterval(s, 10000, 0.95));
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].Min, 249.5);
  EXPECT_EQ(ci[0].Max, 9749.5);

  // Defaults: a confidence of 0 or 1 is 0.95, fewer than 2 draws are 1000.
  for (const auto& [draws, conf] : {std::pair{0, 1.0}, std::pair{1, 0.0}, std::pair{1, kNaN}}) {
    next = 0;
    ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> d, EstimateConfidenceInterval(s, draws, conf));
    EXPECT_EQ(next, 1000);
    EXPECT_EQ(d[0].Confidence, 0.95);
  }
}

TEST(EstimateConfidenceInterval, UnequalDrawsNaNAndTooFewDraws) {
  // Coordinate 1 exists in every second draw only; NaN sorts first.
  int i = 0;
  Sampler s = [&](Row& out) {
    out = {double(i)};
    if (i % 2 == 0) out.push_back(i < 20 ? kNaN : double(i));
    ++i;
    return pelorin::utils::Error();
  };
  ASSERT_OK_AND_ASSIGN(std::vector<ConfidenceInterval> ci, EstimateConfidenceInterval(s, 400, 0.9));
  ASSERT_EQ(ci.size(), 2u);
  EXPECT_EQ(ci[0].Min, 19.5);   // k 400: indices 20 and 380
  EXPECT_EQ(ci[0].Max, 379.5);
  EXPECT_TRUE(std::isnan(ci[1].Min));  // k 200: index 10 falls among the 10 NaN draws
  EXPECT_EQ(ci[1].Max, (378.0 + 380.0) / 2);  // index 190

  // The upper index reaches k: no s_k to read.
  i = 0;
  auto few = EstimateConfidenceInterval(s, 10, 0.9);
  ASSERT_FALSE(few.HasValue());
  EXPECT_EQ(few.Err().Message(), "too few draws for confidence 0.9: coordinate 0 has 10 draws");

  Sampler failing = [](Row&) { return pelorin::utils::Error::New("sampler broke"); };
  EXPECT_EQ(EstimateConfidenceInterval(failing, 10, 0.9).Err().Message(), "sampler broke");
}

// The bounds kept while the draws arrive equal those of sorting every column,
// with ties, NaN and draws of unequal length.
TEST(EstimateConfidenceInterval, AgreesWithSortingEveryColumn) {
  std::mt19937_64 rng(11);
  for (double conf : {0.3, 0.5, 0.8, 0.95, 0.99}) {
    for (int draws : {40, 997, 3000}) {
      std::vector<Row> all;
      Sampler s = [&](Row& out) {
        out.resize(1 + rng() % 4);
        for (double& x : out) x = rng() % 50 == 0 ? kNaN : double(int64_t(rng() % 200) - 100) / 8;
        all.push_back(out);
        return pelorin::utils::Error();
      };
      auto got = EstimateConfidenceInterval(s, draws, conf);
      std::vector<Row> cols(4);
      for (const Row& d : all)
        for (size_t j = 0; j < d.size(); ++j) cols[j].push_back(d[j]);
      bool tooFew = false;
      std::vector<ConfidenceInterval> want;
      for (Row& c : cols) {
        if (c.empty()) break;
        std::sort(c.begin(), c.end(), [](double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); });
        const double k = double(c.size());
        const size_t lo = size_t(std::round(k * (0.5 * (1 - conf)))), hi = size_t(std::round(k * (1 - 0.5 * (1 - conf))));
        if (hi >= c.size()) tooFew = true;
        if (tooFew) break;
        auto bound = [&](size_t i) { return i == 0 ? 0.0 : (c[i] + c[i - 1]) / 2; };
        want.push_back({conf, bound(lo), bound(hi)});
      }
      if (tooFew) {
        EXPECT_FALSE(got.HasValue()) << conf << " " << draws;
        continue;
      }
      ASSERT_TRUE(got.Ok()) << got.Err().Message();
      ASSERT_EQ(got.Value().size(), want.size());
      for (size_t j = 0; j < want.size(); ++j) {
        const ConfidenceInterval& g = got.Value()[j];
        auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        EXPECT_TRUE(same(g.Min, want[j].Min) && same(g.Max, want[j].Max))
            << conf << " " << draws << " col " << j << ": " << g.Min << "/" << want[j].Min << " " << g.Max << "/"
            << want[j].Max;
      }
    }
  }
}

TEST(MaxMin, PropagateNaN) {
  EXPECT_TRUE(std::isnan(Max(kNaN, 0)));
  EXPECT_TRUE(std::isnan(Max(0, kNaN)));
  EXPECT_TRUE(std::isnan(Min(kNaN, 1)));
  EXPECT_EQ(Max(kInf, kNaN), kInf);
  EXPECT_EQ(Min(-kInf, kNaN), -kInf);
  EXPECT_FALSE(std::signbit(Max(-0.0, 0.0)));
  EXPECT_TRUE(std::signbit(Min(0.0, -0.0)));
  EXPECT_EQ(Max(-3, 2), 2);
  EXPECT_EQ(Min(-3, 2), -3);
}

}  // namespace
}  // namespace lib::postprocessing
