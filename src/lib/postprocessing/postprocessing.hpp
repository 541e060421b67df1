#pragma once
// Post-processing of statistics that the platform released under
// differential privacy (counts and sums with Laplace noise added), on the
// client after decryption: denoised survival tables, Kaplan-Meier curves
// with Monte-Carlo confidence intervals, means and variances from
// (count, sum, sum of squares) triples with Monte-Carlo intervals.
//
// Shapes:
//   survival group  n_0, d_0, n_1, d_1, ...: at-risk and event counts per
//                   time point (a trailing odd value is ignored); derived
//                   form: events d_t and censored c_t = n_t - n_(t+1) - d_t,
//                   c_(m-1) = n_(m-1) - d_(m-1).
//   statistics row  n, s, q per statistic.
//   weight matrix W row i holds the weights of the independent unit Laplace
//                   variables L_0 .. L_(v-1) in the noise of value i;
//                   v = the length of row 0.
//
// The Monte-Carlo draws come from sources keyed afresh from the operating
// system on every call, so repeated calls give slightly different bounds.
// All arithmetic is in 64-bit floating point; maxima and minima propagate
// NaN. The functions below that take released values refuse a value that is
// not a finite number ("value <i> is not a finite number (got NaN)"); those
// the exports call also refuse results that are not finite, naming the
// group or statistic and saying whether the result is not a number (NaN)
// or is infinite. Negative values (privacy noise makes them) are computed
// with.
//
// The released values are decrypted results: a message that quotes one (a
// value, a count) has a form without it for a log that must not carry them
// (utils::TextWithoutValues): "group 0: value 1 is not a finite number (got
// NaN)" is logged "group 0: value 1 is not a finite number; it is not
// logged", and "statistic 0: the mean is infinite (count 0)" is logged
// "statistic 0: the mean is infinite; its count is not logged".
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "lib/sampling/source.hpp"
#include "pelorin/utils/errors.hpp"

namespace lib::postprocessing {

using Row = std::vector<double>;

struct Statistic {
  double Mean = 0;
  double Variance = 0;
};

struct ConfidenceInterval {
  double Confidence = 0;
  double Min = 0;
  double Max = 0;
};

// Makes the random source of a draw (NewSource unless a test seeds it).
using SourceFactory = std::function<pelorin::utils::Result<sampling::Source>()>;
// One Monte-Carlo draw into out (its previous content is discarded).
using Sampler = std::function<pelorin::utils::Error(Row& out)>;
// The figures of interest at one noisy copy of the values.
using Figures = std::function<Row(std::span<const double>)>;

// ---- denoising -------------------------------------------------------------

// Non-negative integer counts round(max(h_i - t, 0)) whose sum is as close
// to sum(h) as the golden-section search over the threshold t in
// [0, sum(h)] finds (tolerance 0.001).
Row DenoiseHistogram(std::span<const double> h);

// (events, censored) of a survival group; SurvivalValuesToResults is the
// inverse (events and censored of equal length: a fault otherwise).
struct SurvivalValues {
  Row events;
  Row censored;
};
SurvivalValues SurvivalResultsToValues(std::span<const double> group);
Row SurvivalValuesToResults(std::span<const double> events, std::span<const double> censored);

// Every group denoised: events and censored counts each denoised against
// their own totals, then at-risk counts rebuilt from them. A group with
// fewer than 2 values (no complete time point) is an error, as are counts
// whose sums overflow.
pelorin::utils::Result<std::vector<Row>> PostProcessSurvivalAnalysisDP(const std::vector<Row>& groups);

// ---- Kaplan-Meier ------------------------------------------------------------

// Survival probabilities, one per time point, clamped to [0, 1]; a time
// point with at-risk count <= 0 gives 0 and leaves the running product.
Row KaplanMeierEstimator(std::span<const double> group);

// Intervals of the estimator under Laplace noise of scale 1/epsilon on
// every event and censored count. Errors: a group with fewer than 2 values,
// an epsilon that is not a positive finite number or whose reciprocal is
// not finite, and those of EstimateLaplaceConfidenceInterval.
pelorin::utils::Result<std::vector<ConfidenceInterval>> KaplanMeierConfidenceInterval(
    std::span<const double> group, int draws, double epsilon, double confidence,
    const SourceFactory& newSource = sampling::NewSource);

// Per group (DefaultDraws() draws, confidence 0.95) the row of lower bounds,
// then the row of upper bounds. A failure names the group; so does a bound
// that is not finite (counts or noise too large to compute with).
pelorin::utils::Result<std::vector<Row>> DefaultKaplanMeierConfidenceInterval(const std::vector<Row>& groups,
                                                                              double epsilon);

// ---- statistics ------------------------------------------------------------

// Mean s / n and unbiased variance q / (n - 1) - s*s / (n*(n - 1)) per
// triple; "number of values must be a multiple of 3 (got %d)". A count that
// leaves either undefined (0 or 1, or overflow) is refused:
// "statistic <i>: the mean is infinite (count 0)" (a sum that is not 0),
// "statistic <i>: the variance is not a number (count 1)" (NaN).
pelorin::utils::Result<std::vector<Statistic>> PostProcessStatistics(std::span<const double> values);

// Intervals of (mean, max(variance, 0)) per statistic, flattened (mean 0,
// variance 0, mean 1, ...), under the noise W * L; a draw's variance that is
// not finite (NaN, or -Inf where the squared sum overflows) is kept as it is. A row whose length is not
// a multiple of 3 is refused as in PostProcessStatistics ("number of values
// must be a multiple of 3 (got %d)"), before its values are checked.
pelorin::utils::Result<std::vector<ConfidenceInterval>> ConfidenceIntervalStatistics(
    std::span<const double> values, const std::vector<Row>& W, int draws, double confidence,
    const SourceFactory& newSource = sampling::NewSource);

// DefaultDraws() draws at 0.95: one row [Min, Max] per figure; a bound that
// is not finite is refused, naming the statistic and the figure
// ("statistic <i>: the interval of the mean is infinite (count 0)", or
// "is not a number" when a bound is NaN).
pelorin::utils::Result<std::vector<Row>> DefaultConfidenceIntervalStatistics(std::span<const double> values,
                                                                             const std::vector<Row>& W);

// ---- Monte-Carlo intervals ---------------------------------------------------

// The draws of the Default* functions: kDefaultDraws unless lowered.
inline constexpr int kDefaultDraws = 10000;
int DefaultDraws();
// Sets the draws of the Default* functions for the whole process (a value
// below 2 restores kDefaultDraws). Nothing in the library calls it: the fuzz
// targets of the exports lower it, so that an input costs milliseconds.
void SetDefaultDrawsForTesting(int draws);

// Per coordinate j of the draws (only draws that have an entry j count, k
// of them, sorted ascending with NaN first): the bounds at
// i_lo = round(k * (1 - c) / 2) and i_hi = round(k * (1 - (1 - c) / 2)),
// a bound at i >= 1 being (s_i + s_(i-1)) / 2 and a bound at 0 being 0.
// A confidence outside (0, 1) becomes 0.95, fewer than 2 draws become 1000.
// Errors: a failing sampler (returned unchanged), and a coordinate whose
// upper index reaches k (too few draws for the confidence).
pelorin::utils::Result<std::vector<ConfidenceInterval>> EstimateConfidenceInterval(const Sampler& sampler, int draws,
                                                                                   double confidence);

// Intervals of f(values + noise) with noise_i a Laplace variate of scale
// scales[i]; one source serves every draw of the call. Fewer scales than
// values is an error, as is a failure to make the source.
pelorin::utils::Result<std::vector<ConfidenceInterval>> EstimateLaplaceConfidenceInterval(
    std::span<const double> values, std::span<const double> scales, const Figures& f, int draws, double confidence,
    const SourceFactory& newSource = sampling::NewSource);

// Intervals of f(values + noise) with noise_i = sum_j W[i][j] * L_j and L_j
// unit Laplace variates, each from a source of its own. Errors: W without a
// row, fewer rows than values, a row longer than row 0, a failure to make a
// source.
pelorin::utils::Result<std::vector<ConfidenceInterval>> EstimateLaplaceSumConfidenceInterval(
    std::span<const double> values, const std::vector<Row>& W, const Figures& f, int draws, double confidence,
    const SourceFactory& newSource = sampling::NewSource);

// A Laplace variate of scale b: u uniform in [0, 1), sign -1 when u >= 0.5,
// then b * (sign * E) with E a standard exponential variate drawn after u.
double LaplaceVariate(sampling::Rand& r, double b);

// Maximum and minimum that propagate NaN (+Inf, resp. -Inf, wins over NaN;
// +0 is above -0).
inline double Max(double x, double y) {
  if (std::isinf(x) && x > 0) return x;
  if (std::isinf(y) && y > 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}
inline double Min(double x, double y) {
  if (std::isinf(x) && x < 0) return x;
  if (std::isinf(y) && y < 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

}  // namespace lib::postprocessing
