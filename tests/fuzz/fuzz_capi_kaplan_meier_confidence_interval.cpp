// KaplanMeierConfidenceInterval: a survival table (CSV, first line a header)
// and an epsilon text from the host; the input is the two texts (Split). An
// accepted pair gives two rows per group, the lower then the upper bounds,
// each within [0, 1] (or NaN), lower below upper.
//
// The export's Monte-Carlo run makes 10000 draws of two Laplace variates
// per time point, by design (about 0.3 ms per value of the table in the
// release build). The target lowers the draws to kDraws, and skips tables
// of more than kMaxCells values: the cost is proportional to their size.
#include <cmath>

#include "fuzz_capi.hpp"
#include "internal/python/cryptoso/csv.hpp"
#include "lib/postprocessing/postprocessing.hpp"

namespace fc = fuzz::capi;
namespace cs = internal::python::cryptoso;

namespace {
constexpr int kDraws = 64;
constexpr size_t kMaxCells = 64;
}

std::vector<fuzz::Bytes> fc::Seeds() {
  const std::string good = "n0,d0\n10,2";
  std::vector<fuzz::Bytes> out;
  for (const auto& [csv, eps] : std::vector<std::pair<std::string, std::string>>{
           {"n0,d0,n1,d1\n100,10,80,20\n50,5,40,4", "1"},
           {good, "0.5"},
           {good, " 1"},
           {"", "1"},
           {good, "0"},
           {good, "-Inf"},
           {"h\n10,2,7,1,4,0", "1e-3"},
           {"h\n5", "2"},
           {"h\n0,0,-1,3,NaN,1", "+Inf"},
       }) {
    out.push_back(Join({AsBytes(csv), AsBytes(eps)}));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  lib::postprocessing::SetDefaultDrawsForTesting(kDraws);
  const auto parts = fc::Split(data, size, 2);
  // The texts up to their first NUL, as the library reads them.
  std::string csv = fc::Text(parts[0]).c_str();
  std::string eps = fc::Text(parts[1]).c_str();
  const auto table = cs::CsvToMatrix(csv, true);
  if (table.Ok()) {
    size_t cells = 0;
    for (const auto& row : table.Value().rows) cells += row.size();
    if (cells > kMaxCells) return 0;
  }
  const std::optional<std::string> out =
      fc::CString(KaplanMeierConfidenceInterval(csv.data(), eps.data()), "KaplanMeierConfidenceInterval");
  if (!out || out->empty()) return 0;
  const auto rows = cs::CsvToMatrix(*out, false);
  FUZZ_REQUIRE(rows.Ok(), "intervals do not read back: {}", rows.Err());
  const auto& r = rows.Value().rows;
  FUZZ_REQUIRE(table.Ok() && r.size() == 2 * table.Value().rows.size(), "{} rows of bounds for a table of {}", r.size(),
               table.Ok() ? table.Value().rows.size() : 0);
  for (size_t g = 0; g + 1 < r.size(); g += 2) {
    FUZZ_REQUIRE(r[g].size() == r[g + 1].size(), "group {}: {} lower and {} upper bounds", g / 2, r[g].size(),
                 r[g + 1].size());
    for (size_t t = 0; t < r[g].size(); ++t) {
      const double lo = r[g][t], hi = r[g + 1][t];
      if (std::isnan(lo) || std::isnan(hi)) continue;
      FUZZ_REQUIRE(0 <= lo && lo <= hi && hi <= 1, "group {}, time {}: [{}, {}]", g / 2, t, lo, hi);
    }
  }
  return 0;
}
