// PostProcessStatistics: one CSV row of (count, sum, sum of squares) triples
// from the host. A row that is accepted gives a JSON array of one
// {"mean":..,"variance":..} object per triple.
#include "fuzz_capi.hpp"

namespace fc = fuzz::capi;

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> out;
  for (const char* t : {"3,6,14", "4,10,30,3,6,14\n", " 2 , 1e1, 0x1p6", "", "3,6,14\n3,6,14", "3,6", "3,x,14",
                        "0,1,1", "\"3\",6,14\r\n", "1,2,NaN"}) {
    out.push_back(ToBytes(t));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  std::string text = fc::Text({data, size});
  const std::optional<std::string> json = fc::CString(PostProcessStatistics(text.data()), "PostProcessStatistics");
  if (json) FUZZ_REQUIRE(json->size() >= 2 && json->front() == '[' && json->back() == ']', "not a JSON array: {}", *json);
  return 0;
}
