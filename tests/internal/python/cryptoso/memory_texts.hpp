#pragma once
// The outside texts of the memory tests: prediction parameters and PIR
// parameters with one more member, "Extra", and the model frame that
// carries a CKKS and a prediction parameter text.
#include <cstdint>
#include <string>

namespace internal::python::cryptoso::memorytexts {

inline std::string PredictionWith(const std::string& extra) {
  return R"({"ActivationParams":{"ActivationType":0,"A":0,"B":0,"Deg":0},"MinLogSlots":0,"Features":1,"Classes":1,)"
         R"("Compressed":false,"Standardization":false,"Normalization":false,"Extra":)" +
         extra + "}";
}

// PIR parameters of N = 2^11.
inline std::string PIRParamsWith(const std::string& extra) {
  return R"({"LogN":11,"LogQ0":54,"LogQ1":54,"H":192,"ChunkSize":1,"DecompL":1,"DecompDK":1,"DecompExtract":1,)"
         R"("L":4,"D":2,"K":1,"ObjectSize":2048,"Extra":)" +
         extra + "}";
}

inline void PutBE(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A model frame: the CKKS parameters and the prediction parameters, no means
// and no standard deviations.
inline std::string Frame(const std::string& ckksJSON, const std::string& predictionJSON) {
  std::string f;
  PutBE(f, ckksJSON.size());
  f += ckksJSON;
  PutBE(f, predictionJSON.size());
  f += predictionJSON;
  PutBE(f, 0);
  PutBE(f, 0);
  return f;
}

}  // namespace internal::python::cryptoso::memorytexts
