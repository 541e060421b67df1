// CSV text at the C interface: the record reader it uses (the backend's), the matrix reader in both
// header modes, the vector reader, and the float reader of each field.
// Rows that were read write back (without exponents) and read back to the
// same values; every float that reads writes back and reads back the same.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "internal/python/cryptoso/csv.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/goparse.hpp"
#include "pkg/cryptobackend/morvel/csv_reader.hpp"

namespace cs = internal::python::cryptoso;
namespace utils = pelorin::utils;

namespace {

bool Same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

void CheckRoundTrip(const std::vector<std::vector<double>>& rows) {
  for (const auto& row : rows) {
    if (row.empty()) return;  // an empty row writes a blank line, which readers skip
  }
  const std::string text = cs::StringToCsv(rows);
  FUZZ_REQUIRE(text.find_first_of("eE") == std::string::npos, "exponent in {}", text.substr(0, 200));
  auto back = cs::CsvToMatrix(text, false);
  FUZZ_REQUIRE(back.Ok(), "written rows do not read back: {}", back.Err().Message());
  FUZZ_REQUIRE(back.Value().rows.size() == rows.size(), "{} rows read back as {}", rows.size(),
               back.Value().rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    FUZZ_REQUIRE(back.Value().rows[r].size() == rows[r].size(), "row {} changed length", r);
    for (size_t c = 0; c < rows[r].size(); ++c) {
      FUZZ_REQUIRE(Same(back.Value().rows[r][c], rows[r][c]), "value {},{} changed", r, c);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto src = utils::buffer::Buffer::NewReadOnly({data, size});
  pkg::cryptobackend::morvel::CSVReader reader(src);
  for (size_t records = 0;; ++records) {
    auto rec = reader.Read();
    if (rec.err && !pkg::cryptobackend::morvel::IsMalformedRecord(rec.err)) {
      FUZZ_REQUIRE(fuzz::IsEOF(rec.err), "reader failed with {}", rec.err.Message());
      break;
    }
    FUZZ_REQUIRE(records <= size, "more records than bytes");
  }
  for (bool header : {false, true}) {
    auto m = cs::CsvToMatrix(text, header);
    if (m.Ok()) CheckRoundTrip(m.Value().rows);
  }
  auto v = cs::CsvToVector(text);
  (void)v;

  auto f = utils::ParseFloat64(text);
  if (f.Ok()) {
    const double x = f.Value();
    for (char fmt : {'f', 'g', 'e'}) {
      auto back = utils::ParseFloat64(utils::FormatFloat(x, fmt, -1));
      FUZZ_REQUIRE(back.Ok() && Same(back.Value(), x), "{} does not read back in form {}", x, fmt);
    }
  } else {
    const std::string& m = f.Err().Message();
    FUZZ_REQUIRE(m.rfind("strconv.ParseFloat: parsing \"", 0) == 0, "message {}", m);
  }
  return 0;
}
