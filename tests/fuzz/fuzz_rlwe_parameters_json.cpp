// The parameters' JSON text (the JSON of their literal).
#include "fuzz_rlwe_parameters_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Parameters;
  const char* what = "rlwe.Parameters (JSON)";
  Parameters p;
  const fuzz::Error e = p.UnmarshalJSON(std::span<const uint8_t>(data, size));

  // The byte form over the same text reads the same parameters.
  fuzz::Bytes framed(4 + size);
  for (int i = 0; i < 4; ++i) framed[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
  if (size != 0) std::memcpy(framed.data() + 4, data, size);
  Parameters b;
  const fuzz::Error eb = b.UnmarshalBinary(framed);
  fuzz::RequireSameOutcome(p, e, b, eb, what);

  if (fuzz::HasValue(p)) fuzz::CheckJSONRoundTrip(p, e, what);
  return 0;
}
