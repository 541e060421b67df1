// The post-processing exports: plain text in (CSV rows), plain text out (CSV
// or JSON). They touch no registry and need no keys, so they run without the
// export lock (a Monte-Carlo interval may take seconds). Absent from the
// 32-bit library (library.cmake leaves this file out there).
//
// A failure of the post-processing itself may quote the values given
// (decrypted results): the last error keeps them, the runner logs the
// message's form without them (utils::QuotingValue).
#include <string>
#include <utility>
#include <vector>

#include "internal/python/cryptoso/csv.hpp"
#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "lib/postprocessing/postprocessing.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/goparse.hpp"

namespace cs = internal::python::cryptoso;
namespace pp = lib::postprocessing;
using pelorin::utils::Error;
using pelorin::utils::Result;

namespace {

// The single row of a statistics CSV text (no header).
Result<std::vector<double>> StatisticsRow(const char* statisticsCsv) {
  Result<cs::CsvMatrix> m = cs::CsvToMatrix(cs::TextIn(statisticsCsv), false);
  if (m.Failed()) return m.Err();
  if (m.Value().rows.size() != 1) return Error::New("statistics results matrix must have exactly one row");
  return std::move(m.Value().rows[0]);
}

}  // namespace

extern "C" {

char* PostProcessSurvivalDP(char* survivalCsv) {
  return cs::ReturnCString<cs::Lock::kNone>([&]() -> Result<std::string> {
    Result<cs::CsvMatrix> m = cs::CsvToMatrix(cs::TextIn(survivalCsv), true);
    if (m.Failed()) return m.Err();
    Result<std::vector<pp::Row>> rows = pp::PostProcessSurvivalAnalysisDP(m.Value().rows);
    if (rows.Failed()) return rows.Err();
    return cs::StringToCsv(rows.Value());
  });
}

char* KaplanMeierConfidenceInterval(char* survivalCsv, char* epsilon) {
  return cs::ReturnCString<cs::Lock::kNone>([&]() -> Result<std::string> {
    Result<double> eps = pelorin::utils::ParseFloat64(cs::TextIn(epsilon));
    if (eps.Failed()) {
      // A number too large for a float (it reads as an infinity) is one all the same.
      cs::SetFailureLog(pelorin::utils::Is(eps.Err(), pelorin::utils::ErrRange())
                            ? "the epsilon argument is out of range; its text is not logged"
                            : "the epsilon argument is not a number; its text is not logged");
      return eps.Err();
    }
    Result<cs::CsvMatrix> m = cs::CsvToMatrix(cs::TextIn(survivalCsv), true);
    if (m.Failed()) return m.Err();
    Result<std::vector<pp::Row>> rows = pp::DefaultKaplanMeierConfidenceInterval(m.Value().rows, eps.Value());
    if (rows.Failed()) return rows.Err();
    return cs::StringToCsv(rows.Value());
  });
}

char* PostProcessStatistics(char* statisticsCsv) {
  return cs::ReturnCString<cs::Lock::kNone>([&]() -> Result<std::string> {
    Result<std::vector<double>> row = StatisticsRow(statisticsCsv);
    if (row.Failed()) return row.Err();
    Result<std::vector<pp::Statistic>> st = pp::PostProcessStatistics(row.Value());
    if (st.Failed()) return st.Err();
    std::string json = "[";
    for (size_t i = 0; i < st.Value().size(); ++i) {
      Result<std::string> mean = pelorin::utils::FormatJSONFloat(st.Value()[i].Mean);
      if (mean.Failed()) return mean.Err();
      Result<std::string> variance = pelorin::utils::FormatJSONFloat(st.Value()[i].Variance);
      if (variance.Failed()) return variance.Err();
      if (i > 0) json += ',';
      json += "{\"mean\":" + mean.Value() + ",\"variance\":" + variance.Value() + "}";
    }
    json += ']';
    return json;
  });
}

char* StatisticsConfidenceInterval(char* statisticsCsv, char* noiseMatrixCsv) {
  return cs::ReturnCString<cs::Lock::kNone>([&]() -> Result<std::string> {
    Result<std::vector<double>> row = StatisticsRow(statisticsCsv);
    if (row.Failed()) return row.Err();
    Result<cs::CsvMatrix> w = cs::CsvToMatrix(cs::TextIn(noiseMatrixCsv), false);
    if (w.Failed()) return w.Err();
    Result<std::vector<pp::Row>> rows = pp::DefaultConfidenceIntervalStatistics(row.Value(), w.Value().rows);
    if (rows.Failed()) return rows.Err();
    return cs::StringToCsv(rows.Value());
  });
}

}  // extern "C"
