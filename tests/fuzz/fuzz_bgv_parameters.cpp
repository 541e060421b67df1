// Fuzz target: BGV parameter bytes (their JSON form) from the platform.
// A set that reads must write, read back equal and write the same bytes;
// nothing may escape as an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pelorin/schemes/bgv/parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pelorin::schemes::bgv::Parameters;
  using pelorin::schemes::bgv::ParametersLiteral;
  try {
    const std::span<const uint8_t> in(data, size);
    ParametersLiteral lit;
    (void)lit.UnmarshalJSON(in);

    Parameters params;
    if (params.UnmarshalBinary(in)) return 0;
    const pelorin::utils::Result<std::vector<uint8_t>> out = params.MarshalBinary();
    if (!out.Ok()) std::abort();

    Parameters back;
    if (back.UnmarshalBinary(out.Value())) std::abort();
    if (!back.Equal(params)) std::abort();
    const pelorin::utils::Result<std::vector<uint8_t>> again = back.MarshalBinary();
    if (!again.Ok() || again.Value() != out.Value()) std::abort();
    (void)params.MaxSlots();
    (void)params.LogT();
  } catch (...) {
    std::abort();
  }
  return 0;
}
