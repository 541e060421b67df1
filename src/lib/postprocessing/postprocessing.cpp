/*
 * Post-processes noisy released figures. Survival groups hold (at risk, events) pairs per time
 * point. They are split into event and censored counts, each denoised by a shift found by
 * golden-section search and rounding, then rebuilt; Kaplan-Meier curves get Monte-Carlo intervals
 * from Laplace noise of scale 1/epsilon. Triples of (count, sum, sum of squares) give means and
 * variances, with intervals from Laplace variates mixed by a weight matrix. Each interval estimate
 * passes every noisy draw through a figures function and keeps, per coordinate, only the order
 * statistics near both ends.
 */
#include "lib/postprocessing/postprocessing.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "lib/numerical/golden.hpp"
#include "pelorin/utils/gofmt.hpp"

namespace lib::postprocessing {

namespace utils = pelorin::utils;
using utils::Error;
using utils::Result;

// ---- denoising -------------------------------------------------------------

Row DenoiseHistogram(std::span<const double> h) {
  // The shift t is searched so that the clipped, rounded counts sum as near the original total as
  // possible. Example: h = {6, -2} has total 4; at t = 0 the clipped sum is 6, near t = 2 it is 4,
  // giving {4, 0}. A negative total makes the search run over [total, 0].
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
  // Each pair is (n_t, d_t): n at risk, d events. Censored counts are n_t - n_(t+1) - d_t, and n -
  // d at the last point; an odd trailing value is ignored. Example: {10, 2, 7, 1} gives events {2,
  // 1} and censored {1, 6}.
  const size_t m = group.size() / 2;
  SurvivalValues v{Row(m), Row(m)};
  for (size_t t = 0; t < m; ++t) {
    const double n = group[2 * t], d = group[2 * t + 1];
    v.events[t] = d;
    v.censored[t] = t + 1 < m ? n - group[2 * t + 2] - d : n - d;
  }
  return v;
}

namespace {

void ValuesToResultsInto(std::span<const double> events, std::span<const double> censored, Row& group) {
  if (events.size() != censored.size())
    utils::Panicf("survival values: {} events but {} censored counts", events.size(), censored.size());
  const size_t m = events.size();
  // Resizing in place lets a caller reuse one buffer over many draws.
  group.resize(2 * m);
  double s = 0;
  // Rebuilds from the last point back, n_t = censored_t + events_t + n_(t+1): events {2, 1} and
  // censored {1, 6} give n = 7, then 10, so {10, 2, 7, 1}.
  for (size_t t = m; t-- > 0;) {
    s = censored[t] + (s + events[t]);
    group[2 * t] = s;
    group[2 * t + 1] = events[t];
  }
}

}  // namespace

Row SurvivalValuesToResults(std::span<const double> events, std::span<const double> censored) {
  Row group;
  ValuesToResultsInto(events, censored, group);
  return group;
}

namespace {

Error CheckGroup(std::span<const double> group) {
  // At least one (at risk, events) pair is needed.
  if (group.size() < 2) return utils::Errorf("survival group has fewer than 2 values (got {})", group.size());
  return Error();
}

Error CheckEpsilon(double epsilon) {
  // The negated comparison also rejects NaN. A positive finite epsilon can still fail the second
  // test: 1e-310 gives 1/epsilon of infinity.
  if (!(epsilon > 0) || !std::isfinite(epsilon))
    return utils::Errorf("epsilon must be a positive finite number (got {})", utils::FormatFloatV(epsilon));
  if (!std::isfinite(1 / epsilon))
    return utils::Errorf("epsilon {} is too small: the noise scale 1/epsilon is not finite",
                         utils::FormatFloatV(epsilon));
  return Error();
}

// Results that are not numbers come only from inputs that are not, or from
// arithmetic that overflows: neither is computed with.
Error CheckFinite(std::span<const double> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i]))
      return utils::QuotingValue(
          fmt::format("value {} is not a finite number (got {})", i, utils::FormatFloatV(values[i])),
          fmt::format("value {} is not a finite number; it is not logged", i));
  }
  return Error();
}

// What a figure that is not finite is: NaN "is not a number", an infinity
// "is infinite". Of two (an interval's bounds) a NaN is named first.
std::string_view NotFinite(double v, double w = 0) {
  return std::isnan(v) || std::isnan(w) ? "is not a number" : "is infinite";
}

bool AllFinite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

Result<std::vector<Row>> PostProcessSurvivalAnalysisDP(const std::vector<Row>& groups) {
  std::vector<Row> out;
  out.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    // Groups are checked and denoised in order; the first failure stops the call, its message
    // prefixed with the group index.
    if (Error err = CheckGroup(groups[g])) return utils::Wrap(err, fmt::format("group {}", g));
    if (Error err = CheckFinite(groups[g])) return utils::Wrap(err, fmt::format("group {}", g));
    SurvivalValues v = SurvivalResultsToValues(groups[g]);
    // Finite inputs can still give an infinite censored count when the subtraction overflows, and
    // the denoising search cannot work with that.
    if (!AllFinite(v.censored)) return utils::Errorf("group {}: counts too large to denoise", g);
    // Events and censored counts are denoised separately, then the at-risk counts are summed back
    // from them.
    out.push_back(SurvivalValuesToResults(DenoiseHistogram(v.events), DenoiseHistogram(v.censored)));
    if (!AllFinite(out.back())) return utils::Errorf("group {}: counts too large to denoise", g);
  }
  return out;
}

// ---- Kaplan-Meier ------------------------------------------------------------

Row KaplanMeierEstimator(std::span<const double> group) {
  // Survival is the running product of 1 - d/n over points with n > 0: {10, 2, 8, 4} gives 0.8,
  // then 0.4. Only the output is clamped to [0, 1], so later factors multiply the unclamped s; a
  // point with n <= 0 outputs 0 and leaves s unchanged.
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
  if (Error err = CheckFinite(group)) return err;
  if (Error err = CheckEpsilon(epsilon)) return err;
  SurvivalValues v = SurvivalResultsToValues(group);
  const size_t m = v.events.size();
  // The noise acts on the counts, not on the published pairs: values holds all events, then all
  // censored counts, each with Laplace scale 1/epsilon.
  Row values = v.events;
  values.insert(values.end(), v.censored.begin(), v.censored.end());
  const Row scales(values.size(), 1 / epsilon);
  // Each draw is turned back into a group in a buffer reused between calls; its curve gives one
  // interval per time point.
  auto f = [m, rebuilt = Row()](std::span<const double> draw) mutable {
    ValuesToResultsInto(draw.first(m), draw.subspan(m, m), rebuilt);
    return KaplanMeierEstimator(rebuilt);
  };
  return EstimateLaplaceConfidenceInterval(values, scales, f, draws, confidence, newSource);
}

Result<std::vector<Row>> DefaultKaplanMeierConfidenceInterval(const std::vector<Row>& groups, double epsilon) {
  std::vector<Row> rows;
  rows.reserve(2 * groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    // Uses the shared draw count, confidence 0.95 and the default source factory.
    Result<std::vector<ConfidenceInterval>> ci = KaplanMeierConfidenceInterval(groups[g], DefaultDraws(), epsilon, 0.95);
    if (ci.Failed()) return utils::Wrap(ci.Err(), fmt::format("group {}", g));
    Row lo, hi;
    for (const ConfidenceInterval& c : ci.Value()) {
      // lo.size() is the index of the time point being read when the check fails.
      if (!std::isfinite(c.Min) || !std::isfinite(c.Max))
        return utils::Errorf("group {}: the interval at time point {} {} (counts or noise too large)", g, lo.size(),
                             NotFinite(c.Min, c.Max));
      lo.push_back(c.Min);
      hi.push_back(c.Max);
    }
    // Two rows per group: lower bounds, then upper bounds.
    rows.push_back(std::move(lo));
    rows.push_back(std::move(hi));
  }
  return rows;
}

// ---- statistics ------------------------------------------------------------

namespace {

// Mean and variance per triple, whatever floating point makes of them (the
// Monte-Carlo draws keep their NaN); values.size() is a multiple of 3.
std::vector<Statistic> StatisticsOf(std::span<const double> values) {
  // Example: the values 1, 2, 3 give the triple (3, 6, 14): mean 6/3 = 2 and variance 14/2 - 36/6
  // = 1, the sample variance.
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

Error CheckStatisticsRow(std::span<const double> values) {
  if (values.size() % 3 != 0) return utils::Errorf("number of values must be a multiple of 3 (got {})", values.size());
  return CheckFinite(values);
}

}  // namespace

Result<std::vector<Statistic>> PostProcessStatistics(std::span<const double> values) {
  if (Error err = CheckStatisticsRow(values)) return err;
  std::vector<Statistic> out = StatisticsOf(values);
  for (size_t i = 0; i < out.size(); ++i) {
    // A count of 0 or 1 lands here through a division by zero; when both figures fail, the mean is
    // named.
    if (!std::isfinite(out[i].Mean) || !std::isfinite(out[i].Variance)) {
      const bool mean = !std::isfinite(out[i].Mean);
      const char* figure = mean ? "mean" : "variance";
      const std::string_view what = NotFinite(mean ? out[i].Mean : out[i].Variance);
      return utils::QuotingValue(
          fmt::format("statistic {}: the {} {} (count {})", i, figure, what, utils::FormatFloatV(values[3 * i])),
          fmt::format("statistic {}: the {} {}; its count is not logged", i, figure, what));
    }
  }
  return out;
}

Result<std::vector<ConfidenceInterval>> ConfidenceIntervalStatistics(std::span<const double> values,
                                                                     const std::vector<Row>& W, int draws,
                                                                     double confidence,
                                                                     const SourceFactory& newSource) {
  if (Error err = CheckStatisticsRow(values)) return err;
  // Only finiteness is checked here; the shape of W is checked by
  // EstimateLaplaceSumConfidenceInterval.
  for (size_t i = 0; i < W.size(); ++i) {
    if (Error err = CheckFinite(W[i])) return utils::Wrap(err, fmt::format("noise weight matrix row {}", i));
  }
  auto f = [](std::span<const double> draw) {
    Row out;
    const std::vector<Statistic> st = StatisticsOf(draw);
    out.reserve(2 * st.size());
    for (const Statistic& s : st) {
      // Each statistic gives a (mean, variance) pair, so the intervals alternate between the two.
      out.push_back(s.Mean);
      // A negative variance counts as 0; one that is not finite (a squared
      // sum that overflows gives -Inf) stays as it is, so that an interval
      // reaching it fails rather than report 0.
      out.push_back(std::isfinite(s.Variance) ? Max(s.Variance, 0) : s.Variance);
    }
    return out;
  };
  return EstimateLaplaceSumConfidenceInterval(values, W, f, draws, confidence, newSource);
}

Result<std::vector<Row>> DefaultConfidenceIntervalStatistics(std::span<const double> values,
                                                             const std::vector<Row>& W) {
  Result<std::vector<ConfidenceInterval>> ci = ConfidenceIntervalStatistics(values, W, DefaultDraws(), 0.95);
  if (ci.Failed()) return ci.Err();
  std::vector<Row> rows;
  rows.reserve(ci.Value().size());
  for (const ConfidenceInterval& c : ci.Value()) {
    if (!std::isfinite(c.Min) || !std::isfinite(c.Max)) {
      // rows.size() counts the intervals already accepted, so half of it is the statistic and its
      // parity the figure.
      const size_t i = rows.size() / 2;
      const char* figure = rows.size() % 2 == 0 ? "mean" : "variance";
      const std::string_view what = NotFinite(c.Min, c.Max);
      return utils::QuotingValue(
          fmt::format("statistic {}: the interval of the {} {} (count {})", i, figure, what,
                      utils::FormatFloatV(values[3 * i])),
          fmt::format("statistic {}: the interval of the {} {}; its count is not logged", i, figure, what));
    }
    rows.push_back({c.Min, c.Max});
  }
  return rows;
}

// ---- Monte-Carlo intervals ---------------------------------------------------

namespace {

// Atomic so that a test can change the count while other threads read it; relaxed, as no other
// data is published through it.
std::atomic<int> g_defaultDraws{kDefaultDraws};

}  // namespace

int DefaultDraws() { return g_defaultDraws.load(std::memory_order_relaxed); }

void SetDefaultDrawsForTesting(int draws) {
  // A count below 2 restores kDefaultDraws rather than being stored.
  g_defaultDraws.store(draws < 2 ? kDefaultDraws : draws, std::memory_order_relaxed);
}

namespace {

// Ascending with NaN first: a strict weak order even with NaN present.
bool FloatLess(double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); }

struct Ascending {
  bool operator()(double a, double b) const { return FloatLess(a, b); }
};
struct Descending {
  bool operator()(double a, double b) const { return FloatLess(b, a); }
};

// The order statistics a Monte-Carlo interval reads, kept while the draws
// arrive: the `cap` smallest and the `cap` largest entries of a coordinate
// and their count. Entries beyond the current cut-offs are skipped; the
// others are appended, and a side is cut back to its `cap` extremes (by
// selection) once it holds 4 * cap, which moves its cut-off inwards. With at
// most `draws` entries, every index the interval can ask for lies within cap
// of an end.
class Extremes {
 public:
  explicit Extremes(size_t cap) : cap_(cap) {}

  void Add(double x) {
    ++count_;
    // The low side takes every entry until cap have come, then only entries strictly below its
    // cut-off.
    if (low_.size() < cap_ || FloatLess(x, lowCut_)) {
      low_.push_back(x);
      // Until cap entries have come, every one is kept, so both sizes reach cap on the same call
      // and the cut-off becomes their largest.
      if (low_.size() == cap_ && count_ == cap_) lowCut_ = *std::max_element(low_.begin(), low_.end(), Ascending());
      // Selection runs each time the side grows to 4 cap, so its cost spreads over at least 3 cap
      // additions; the new cut-off, the cap-th smallest kept, never lies above the old one.
      if (low_.size() >= 4 * cap_) lowCut_ = Cut(low_, Ascending());
    }
    // The high side mirrors this with the order reversed.
    if (high_.size() < cap_ || FloatLess(highCut_, x)) {
      high_.push_back(x);
      if (high_.size() == cap_ && count_ == cap_) highCut_ = *std::max_element(high_.begin(), high_.end(), Descending());
      if (high_.size() >= 4 * cap_) highCut_ = Cut(high_, Descending());
    }
  }
  size_t Count() const { return count_; }

  // Sorts the kept entries; then At(i) is s_i.
  void Finish() {
    // Cutting first leaves at most cap entries per side before sorting.
    if (low_.size() > cap_) (void)Cut(low_, Ascending());
    if (high_.size() > cap_) (void)Cut(high_, Descending());
    std::sort(low_.begin(), low_.end(), Ascending());
    std::sort(high_.begin(), high_.end(), Descending());
  }
  double At(size_t i) const {
    if (i < low_.size()) return low_[i];
    // high_ is sorted descending, so high_[0] is s_(count - 1). Example: count 100 with 10 high
    // entries: At(95) reads high_[4].
    if (count_ - i <= high_.size()) return high_[count_ - 1 - i];
    pelorin::utils::Panicf("order statistic {} of {} not kept (cap {})", i, count_, cap_);
  }

 private:
  // Keeps the cap first entries in the order `before`; returns the last kept.
  template <class Before>
  double Cut(std::vector<double>& v, Before before) {
    // After the selection, the first cap entries are exactly those not after the cap-th in the
    // order.
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(cap_ - 1), v.end(), before);
    v.resize(cap_);
    return v[cap_ - 1];
  }

  size_t cap_;
  size_t count_ = 0;
  double lowCut_ = 0, highCut_ = 0;  // valid once cap entries have come
  std::vector<double> low_, high_;
};

// A bound at index i >= 1 is the mean of s_(i-1) and s_i; at 0 it is 0.
double BoundAt(const Extremes& e, size_t i) { return i == 0 ? 0 : (e.At(i - 1) + e.At(i)) / 2; }

}  // namespace

Result<std::vector<ConfidenceInterval>> EstimateConfidenceInterval(const Sampler& sampler, int draws,
                                                                   double confidence) {
  // An out-of-range or NaN confidence becomes 0.95, and fewer than 2 draws become 1000, without an
  // error.
  if (!(confidence > 0 && confidence < 1)) confidence = 0.95;
  if (draws < 2) draws = 1000;
  // A coordinate has k <= draws entries; its bounds read s_(i_lo - 1), s_(i_lo)
  // and s_(i_hi - 1), s_(i_hi), all within draws * (1 - confidence) / 2 + 2
  // of an end (2 more for rounding).
  const double tail = std::ceil(static_cast<double>(draws) * (0.5 * (1 - confidence)));
  // Example: 1000 draws at confidence 0.5 give tail 250 and cap 254; the bounds read indices 249,
  // 250, 749 and 750, the last two within 251 of the top.
  const size_t cap = std::min(static_cast<size_t>(tail) + 4, static_cast<size_t>(draws));
  std::vector<Extremes> coords;
  Row draw;
  for (int d = 0; d < draws; ++d) {
    draw.clear();
    if (Error err = sampler(draw)) return err;
    while (coords.size() < draw.size()) coords.emplace_back(cap);
    for (size_t j = 0; j < draw.size(); ++j) coords[j].Add(draw[j]);
  }
  std::vector<ConfidenceInterval> out(coords.size());
  for (size_t j = 0; j < coords.size(); ++j) {
    Extremes& e = coords[j];
    const double k = static_cast<double>(e.Count());
    const double lo = std::round(k * (0.5 * (1 - confidence)));
    const double hi = std::round(k * (1 - 0.5 * (1 - confidence)));
    // The upper index must name an existing draw: a single draw at confidence 0.95 gives hi =
    // round(0.975) = 1, which is not below k = 1.
    if (!(hi < k))
      return utils::Errorf("too few draws for confidence {}: coordinate {} has {} draws",
                           utils::FormatFloatV(confidence), j, e.Count());
    e.Finish();
    // A lower index of 0 makes the lower bound 0, by BoundAt.
    out[j] = {confidence, BoundAt(e, static_cast<size_t>(lo)), BoundAt(e, static_cast<size_t>(hi))};
  }
  return out;
}

namespace {

template <class S>
double Laplace(S& src, double b) {
  // A uniform draw of at least 0.5 gives a negative sign; the magnitude, read from the source
  // after it, is ExpFloat64From scaled by b.
  const double u = sampling::Float64From(src);
  const double sign = u >= 0.5 ? -1.0 : 1.0;
  return b * (sign * sampling::ExpFloat64From(src));
}

}  // namespace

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
  // One source serves the whole estimate; each draw reads one Laplace variate per value, in index
  // order.
  Result<sampling::Source> src = newSource();
  if (src.Failed()) return src.Err();
  sampling::Source& s = src.Value();
  Row noisy(values.size());
  return EstimateConfidenceInterval(
      [&](Row& out) {
        for (size_t i = 0; i < values.size(); ++i) noisy[i] = values[i] + Laplace(s, scales[i]);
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
  // Row i of W weighs v shared Laplace variates for value i, v being row 0's length; shorter rows
  // use only the first variates, and rows past the values are unused.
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
          // newSource is called for each variate of each draw, v times per draw; a failing factory
          // ends the estimate.
          Result<sampling::Source> src = newSource();
          if (src.Failed()) return src.Err();
          L[j] = Laplace(src.Value(), 1);
        }
        for (size_t i = 0; i < values.size(); ++i) {
          double noise = 0;
          // Weighted variates accumulate by fused multiply-add in ascending j.
          for (size_t j = 0; j < W[i].size(); ++j) noise = std::fma(W[i][j], L[j], noise);
          noisy[i] = values[i] + noise;
        }
        out = f(noisy);
        return Error();
      },
      draws, confidence);
}

}  // namespace lib::postprocessing
