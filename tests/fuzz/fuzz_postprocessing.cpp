// The post-processing of released statistics on CSV text from outside. The
// first byte picks the reader: 0 survival tables (denoising), 1 Kaplan-Meier
// intervals (epsilon from the second byte), 2 a statistics row followed by
// its noise-weight matrix; the rest is the CSV text. Every input ends (no
// search may stall), denoised counts are non-negative whole numbers,
// intervals are ordered and Kaplan-Meier bounds lie in [0, 1]. The
// Monte-Carlo runs use few draws from counter-keyed sources.
#include <cmath>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "internal/python/cryptoso/csv.hpp"
#include "lib/postprocessing/postprocessing.hpp"
#include "pelorin/utils/gofmt.hpp"

namespace cs = internal::python::cryptoso;
namespace pp = lib::postprocessing;

namespace {

pp::SourceFactory Seeded() {
  auto counter = std::make_shared<uint64_t>(0);
  return [counter]() {
    uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(*counter >> (8 * i));
    ++*counter;
    return lib::sampling::NewSourceFromKey(key);
  };
}

void CheckIntervals(const std::vector<pp::ConfidenceInterval>& ci, bool unit) {
  for (const auto& c : ci) {
    if (std::isnan(c.Min) || std::isnan(c.Max)) continue;
    FUZZ_REQUIRE(c.Min <= c.Max, "interval [{}, {}]", c.Min, c.Max);
    if (unit) FUZZ_REQUIRE(c.Min >= 0 && c.Max <= 1, "survival bounds [{}, {}]", c.Min, c.Max);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0: {
      auto m = cs::CsvToMatrix(text, true);
      if (m.Failed()) return 0;
      auto out = pp::PostProcessSurvivalAnalysisDP(m.Value().rows);
      if (out.Failed()) return 0;
      FUZZ_REQUIRE(out.Value().size() == m.Value().rows.size(), "groups lost");
      for (const pp::Row& g : out.Value()) {
        // Event counts come out as denoised; censored counts are rebuilt
        // from sums and may round at large magnitudes.
        for (double x : pp::SurvivalResultsToValues(g).events) {
          FUZZ_REQUIRE(std::isnan(x) || (x >= 0 && (std::isinf(x) || std::floor(x) == x)), "count {}", x);
        }
      }
      break;
    }
    case 1: {
      auto m = cs::CsvToMatrix(text, true);
      if (m.Failed()) return 0;
      const double epsilon = data[1] == 0 ? 0 : data[1] / 16.0;
      for (const pp::Row& g : m.Value().rows) {
        auto ci = pp::KaplanMeierConfidenceInterval(g, 20, epsilon, 0.5, Seeded());
        if (ci.Ok()) CheckIntervals(ci.Value(), true);
      }
      break;
    }
    case 2: {
      auto m = cs::CsvToMatrix(text, false);
      if (m.Failed() || m.Value().rows.empty()) return 0;
      const pp::Row values = m.Value().rows[0];
      const std::vector<pp::Row> W(m.Value().rows.begin() + 1, m.Value().rows.end());
      auto st = pp::PostProcessStatistics(values);
      if (st.Ok()) {
        for (const pp::Statistic& s : st.Value()) {
          auto j = pelorin::utils::FormatJSONFloat(s.Mean);
          FUZZ_REQUIRE(j.Ok() == std::isfinite(s.Mean), "JSON of {}", s.Mean);
        }
      }
      auto ci = pp::ConfidenceIntervalStatistics(values, W, 20, 0.5, Seeded());
      if (ci.Ok()) CheckIntervals(ci.Value(), false);
      break;
    }
  }
  return 0;
}
