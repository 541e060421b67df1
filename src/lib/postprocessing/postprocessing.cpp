#include "lib/postprocessing/postprocessing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "lib/numerical/golden.hpp"
#include "pelorin/utils/gofmt.hpp"

namespace lib::postprocessing {

namespace utils = pelorin::utils;
using utils::Error;
using utils::Result;

double Max(double x, double y) {
  if (std::isinf(x) && x > 0) return x;
  if (std::isinf(y) && y > 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}

double Min(double x, double y) {
  if (std::isinf(x) && x < 0) return x;
  if (std::isinf(y) && y < 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

// ---- denoising -------------------------------------------------------------

Row DenoiseHistogram(std::span<const double> h) {
  double total = 0;
  for (double v : h) total += v;
  auto clipped = [&](double t) {
    double sum = 0;
    for (double v : h) sum += std::round(Max(v - t, 0));
    return sum;
  };
  const double t = numerical::GoldenSearchInInterval([&](double x) { return std::abs(clipped(x) - total); }, 0.001,
                                                     0, total);
  Row out(h.size());
  for (size_t i = 0; i < h.size(); ++i) out[i] = std::round(Max(h[i] - t, 0));
  return out;
}

SurvivalValues SurvivalResultsToValues(std::span<const double> group) {
  const size_t m = group.size() / 2;
  SurvivalValues v{Row(m), Row(m)};
  for (size_t t = 0; t < m; ++t) {
    const double n = group[2 * t], d = group[2 * t + 1];
    v.events[t] = d;
    v.censored[t] = t + 1 < m ? n - group[2 * t + 2] - d : n - d;
  }
  return v;
}

Row SurvivalValuesToResults(std::span<const double> events, std::span<const double> censored) {
  if (events.size() != censored.size())
    utils::Panicf("survival values: {} events but {} censored counts", events.size(), censored.size());
  const size_t m = events.size();
  Row group(2 * m);
  double s = 0;
  for (size_t t = m; t-- > 0;) {
    s = censored[t] + (s + events[t]);
    group[2 * t] = s;
    group[2 * t + 1] = events[t];
  }
  return group;
}

namespace {

Error CheckGroup(std::span<const double> group) {
  if (group.size() < 2) return utils::Errorf("survival group has fewer than 2 values (got {})", group.size());
  return Error();
}

Error CheckEpsilon(double epsilon) {
  if (!(epsilon > 0) || !std::isfinite(epsilon))
    return utils::Errorf("epsilon must be a positive finite number (got {})", utils::FormatFloatV(epsilon));
  return Error();
}

}  // namespace

Result<std::vector<Row>> PostProcessSurvivalAnalysisDP(const std::vector<Row>& groups) {
  std::vector<Row> out;
  out.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    if (Error err = CheckGroup(groups[g])) return utils::Wrap(err, fmt::format("group {}", g));
    SurvivalValues v = SurvivalResultsToValues(groups[g]);
    out.push_back(SurvivalValuesToResults(DenoiseHistogram(v.events), DenoiseHistogram(v.censored)));
  }
  return out;
}

// ---- Kaplan-Meier ------------------------------------------------------------

Row KaplanMeierEstimator(std::span<const double> group) {
  const size_t m = group.size() / 2;
  Row out(m);
  double s = 1;
  for (size_t t = 0; t < m; ++t) {
    const double n = group[2 * t], d = group[2 * t + 1];
    if (n > 0) {
      s = s * (1 - d / n);
      out[t] = Max(Min(1, s), 0);
    } else {
      out[t] = 0;
    }
  }
  return out;
}

Result<std::vector<ConfidenceInterval>> KaplanMeierConfidenceInterval(std::span<const double> group, int draws,
                                                                      double epsilon, double confidence,
                                                                      const SourceFactory& newSource) {
  if (Error err = CheckGroup(group)) return err;
  if (Error err = CheckEpsilon(epsilon)) return err;
  SurvivalValues v = SurvivalResultsToValues(group);
  const size_t m = v.events.size();
  Row values = v.events;
  values.insert(values.end(), v.censored.begin(), v.censored.end());
  const Row scales(values.size(), 1 / epsilon);
  auto f = [m](std::span<const double> draw) {
    return KaplanMeierEstimator(SurvivalValuesToResults(draw.first(m), draw.subspan(m, m)));
  };
  return EstimateLaplaceConfidenceInterval(values, scales, f, draws, confidence, newSource);
}

Result<std::vector<Row>> DefaultKaplanMeierConfidenceInterval(const std::vector<Row>& groups, double epsilon) {
  std::vector<Row> rows;
  rows.reserve(2 * groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    Result<std::vector<ConfidenceInterval>> ci = KaplanMeierConfidenceInterval(groups[g], 10000, epsilon, 0.95);
    if (ci.Failed()) return utils::Wrap(ci.Err(), fmt::format("group {}", g));
    Row lo, hi;
    for (const ConfidenceInterval& c : ci.Value()) {
      lo.push_back(c.Min);
      hi.push_back(c.Max);
    }
    rows.push_back(std::move(lo));
    rows.push_back(std::move(hi));
  }
  return rows;
}

// ---- statistics ------------------------------------------------------------

Result<std::vector<Statistic>> PostProcessStatistics(std::span<const double> values) {
  if (values.size() % 3 != 0) return utils::Errorf("number of values must be a multiple of 3 (got {})", values.size());
  std::vector<Statistic> out(values.size() / 3);
  for (size_t i = 0; i < out.size(); ++i) {
    const double n = values[3 * i], s = values[3 * i + 1], q = values[3 * i + 2];
    out[i].Mean = s / n;
    const double a = q / (n - 1);
    const double b = (s * s) / (n * (n - 1));
    out[i].Variance = a - b;
  }
  return out;
}

Result<std::vector<ConfidenceInterval>> ConfidenceIntervalStatistics(std::span<const double> values,
                                                                     const std::vector<Row>& W, int draws,
                                                                     double confidence,
                                                                     const SourceFactory& newSource) {
  auto f = [](std::span<const double> draw) {
    Row out;
    Result<std::vector<Statistic>> st = PostProcessStatistics(draw);
    if (st.Failed()) return out;  // no figures for a malformed row
    out.reserve(2 * st.Value().size());
    for (const Statistic& s : st.Value()) {
      out.push_back(s.Mean);
      out.push_back(Max(s.Variance, 0));
    }
    return out;
  };
  return EstimateLaplaceSumConfidenceInterval(values, W, f, draws, confidence, newSource);
}

Result<std::vector<Row>> DefaultConfidenceIntervalStatistics(std::span<const double> values,
                                                             const std::vector<Row>& W) {
  Result<std::vector<ConfidenceInterval>> ci = ConfidenceIntervalStatistics(values, W, 10000, 0.95);
  if (ci.Failed()) return ci.Err();
  std::vector<Row> rows;
  rows.reserve(ci.Value().size());
  for (const ConfidenceInterval& c : ci.Value()) rows.push_back({c.Min, c.Max});
  return rows;
}

// ---- Monte-Carlo intervals ---------------------------------------------------

namespace {

// Ascending with NaN first: a strict weak order even with NaN present.
bool FloatLess(double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); }

// The bound at index i of the sorted column (0 at index 0); reorders col.
double BoundAt(std::vector<double>& col, size_t i) {
  if (i == 0) return 0;
  std::nth_element(col.begin(), col.begin() + static_cast<ptrdiff_t>(i), col.end(), FloatLess);
  const double si = col[i];
  const double prev = *std::max_element(col.begin(), col.begin() + static_cast<ptrdiff_t>(i), FloatLess);
  return (si + prev) / 2;
}

}  // namespace

Result<std::vector<ConfidenceInterval>> EstimateConfidenceInterval(const Sampler& sampler, int draws,
                                                                   double confidence) {
  if (!(confidence > 0 && confidence < 1)) confidence = 0.95;
  if (draws < 2) draws = 1000;
  // Column j holds the j-th entries of the draws that have one.
  std::vector<std::vector<double>> cols;
  Row draw;
  for (int d = 0; d < draws; ++d) {
    draw.clear();
    if (Error err = sampler(draw)) return err;
    if (draw.size() > cols.size()) {
      cols.resize(draw.size());
      for (size_t j = 0; j < cols.size(); ++j) cols[j].reserve(static_cast<size_t>(draws));
    }
    for (size_t j = 0; j < draw.size(); ++j) cols[j].push_back(draw[j]);
  }
  std::vector<ConfidenceInterval> out(cols.size());
  for (size_t j = 0; j < cols.size(); ++j) {
    std::vector<double>& col = cols[j];
    const double k = static_cast<double>(col.size());
    const double lo = std::round(k * (0.5 * (1 - confidence)));
    const double hi = std::round(k * (1 - 0.5 * (1 - confidence)));
    if (!(hi < k))
      return utils::Errorf("too few draws for confidence {}: coordinate {} has {} draws",
                           utils::FormatFloatV(confidence), j, col.size());
    out[j].Confidence = confidence;
    out[j].Min = BoundAt(col, static_cast<size_t>(lo));
    out[j].Max = BoundAt(col, static_cast<size_t>(hi));
    std::vector<double>().swap(col);
  }
  return out;
}

double LaplaceVariate(sampling::Rand& r, double b) {
  const double u = r.Float64();
  const double sign = u >= 0.5 ? -1.0 : 1.0;
  return b * (sign * r.ExpFloat64());
}

Result<std::vector<ConfidenceInterval>> EstimateLaplaceConfidenceInterval(std::span<const double> values,
                                                                          std::span<const double> scales,
                                                                          const Figures& f, int draws,
                                                                          double confidence,
                                                                          const SourceFactory& newSource) {
  if (scales.size() < values.size())
    return utils::Errorf("{} noise scales for {} values", scales.size(), values.size());
  Result<sampling::Source> src = newSource();
  if (src.Failed()) return src.Err();
  sampling::Rand r = src.Value().GetRand();
  Row noisy(values.size());
  return EstimateConfidenceInterval(
      [&](Row& out) {
        for (size_t i = 0; i < values.size(); ++i) noisy[i] = values[i] + LaplaceVariate(r, scales[i]);
        out = f(noisy);
        return Error();
      },
      draws, confidence);
}

Result<std::vector<ConfidenceInterval>> EstimateLaplaceSumConfidenceInterval(std::span<const double> values,
                                                                             const std::vector<Row>& W,
                                                                             const Figures& f, int draws,
                                                                             double confidence,
                                                                             const SourceFactory& newSource) {
  if (W.empty()) return Error::New("noise weight matrix has no row");
  if (W.size() < values.size())
    return utils::Errorf("noise weight matrix has {} rows for {} values", W.size(), values.size());
  const size_t v = W[0].size();
  for (size_t i = 0; i < W.size(); ++i) {
    if (W[i].size() > v)
      return utils::Errorf("noise weight matrix row {} has {} weights, more than row 0 ({})", i, W[i].size(), v);
  }
  Row L(v), noisy(values.size());
  return EstimateConfidenceInterval(
      [&](Row& out) -> Error {
        for (size_t j = 0; j < v; ++j) {
          Result<sampling::Source> src = newSource();
          if (src.Failed()) return src.Err();
          sampling::Rand r = src.Value().GetRand();
          L[j] = LaplaceVariate(r, 1);
        }
        for (size_t i = 0; i < values.size(); ++i) {
          double noise = 0;
          for (size_t j = 0; j < W[i].size(); ++j) noise = std::fma(W[i][j], L[j], noise);
          noisy[i] = values[i] + noise;
        }
        out = f(noisy);
        return Error();
      },
      draws, confidence);
}

}  // namespace lib::postprocessing
