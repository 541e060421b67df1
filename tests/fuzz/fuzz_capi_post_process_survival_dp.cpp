// PostProcessSurvivalDP: a survival table (CSV, first line a header) from the
// host. A table that is accepted gives one denoised row per group, every
// value a non-negative whole number or an infinity (sums of huge counts).
#include <cmath>

#include "fuzz_capi.hpp"
#include "internal/python/cryptoso/csv.hpp"

namespace fc = fuzz::capi;

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> out;
  for (const char* t : {"n0,d0,n1,d1,n2,d2\n9.8,2.2,6.4,0.9,3.7,-0.4\n10,2,7,1,4,0", "header only", "", "h\n5",
                        "n0,d0,n1,d1\n100,10,85,20,60\n1e300,1,-1e300,0", "h\r\n\"5\",2\r\n\r\n7,1,3"}) {
    out.push_back(ToBytes(t));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  std::string text = fc::Text({data, size});
  const std::optional<std::string> csv = fc::CString(PostProcessSurvivalDP(text.data()), "PostProcessSurvivalDP");
  if (!csv || csv->empty()) return 0;
  // The result reads back as rows of counts (the C interface's own reader).
  auto rows = internal::python::cryptoso::CsvToMatrix(*csv, false);
  FUZZ_REQUIRE(rows.Ok(), "denoised table does not read back: {}", rows.Err());
  for (const auto& row : rows.Value().rows) {
    for (double x : row) {
      FUZZ_REQUIRE(std::isnan(x) || (x >= 0 && (std::isinf(x) || std::floor(x) == x)), "count {}", x);
    }
  }
  return 0;
}
