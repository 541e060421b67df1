// StatisticsConfidenceInterval: a statistics row and its noise-weight matrix
// (two CSV texts, no headers) from the host; the input is the two texts
// (Split). An accepted pair gives one "lower,upper" row per mean and
// variance, two per whole triple, lower below upper.
//
// Every Monte-Carlo draw (10000 per call) makes one random source keyed by
// the operating system per column of the matrix, by design (about 30 ms per
// column in the release build). The target lowers the draws to kDraws, and
// skips matrices of more than kMaxColumns columns or kMaxWeights weights:
// the cost is proportional to their size.
#include <cmath>

#include "fuzz_capi.hpp"
#include "internal/python/cryptoso/csv.hpp"
#include "lib/postprocessing/postprocessing.hpp"

namespace fc = fuzz::capi;
namespace cs = internal::python::cryptoso;

namespace {
constexpr int kDraws = 64;
constexpr size_t kMaxColumns = 3;
constexpr size_t kMaxWeights = 64;
}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> out;
  for (const auto& [row, w] : std::vector<std::pair<std::string, std::string>>{
           {"200,400,999", "1,0\n0,4\n0,0"},
           {"200,400,999", "1,0,0\n0,4,0\n0,0,30"},
           {"200,400,1,7", "1,0\n0,4\n0,0\n0,0"},
           {"4,10,30,3,6,14", "1\n0\n2\n1\n0\n0.5"},
           {"1,2,3\n4,5,6", "\""},
           {"", "1"},
           {"1,2,3", "1,x"},
           {"1,2,3", ""},
           {"1,2,3", "1\n1"},
           {"1,2,3", "1\n1,2\n1"},
           {"0,0,0", "Inf\n-Inf\nNaN"},
       }) {
    out.push_back(Join({AsBytes(row), AsBytes(w)}));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  lib::postprocessing::SetDefaultDrawsForTesting(kDraws);
  const auto parts = fc::Split(data, size, 2);
  // The texts up to their first NUL, as the library reads them.
  std::string row = fc::Text(parts[0]).c_str();
  std::string w = fc::Text(parts[1]).c_str();
  const auto matrix = cs::CsvToMatrix(w, false);
  if (matrix.Ok() && !matrix.Value().rows.empty()) {
    size_t weights = 0;
    for (const auto& r : matrix.Value().rows) weights += r.size();
    if (matrix.Value().rows[0].size() > kMaxColumns || weights > kMaxWeights) return 0;
  }
  const std::optional<std::string> out =
      fc::CString(StatisticsConfidenceInterval(row.data(), w.data()), "StatisticsConfidenceInterval");
  if (!out || out->empty()) return 0;
  const auto rows = cs::CsvToMatrix(*out, false);
  FUZZ_REQUIRE(rows.Ok(), "intervals do not read back: {}", rows.Err());
  FUZZ_REQUIRE(rows.Value().rows.size() % 2 == 0, "{} intervals: not a mean and a variance per triple",
               rows.Value().rows.size());
  for (const auto& r : rows.Value().rows) {
    FUZZ_REQUIRE(r.size() == 2, "an interval of {} values", r.size());
    if (std::isnan(r[0]) || std::isnan(r[1])) continue;
    FUZZ_REQUIRE(r[0] <= r[1], "interval [{}, {}]", r[0], r[1]);
  }
  return 0;
}
