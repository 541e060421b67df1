// Fuzz target: retrieval parameter bytes (the JSON of their literal) from the
// platform. A literal that reads must write JSON that reads back to the same
// literal; a set that reads and can be written (a preset's ring degree) must
// read back from its bytes to a set that writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "pkg/smc/protocols/pir/parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pir = pkg::smc::protocols::pir;
  const std::span<const uint8_t> in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  pir::ParametersLiteral lit;
  if (!lit.UnmarshalJSON(text)) {
    const std::string json = lit.MarshalJSON();
    pir::ParametersLiteral back;
    FUZZ_REQUIRE(!back.UnmarshalJSON(json), "written literal does not read: {}", json);
    FUZZ_REQUIRE(back.MarshalJSON() == json, "literal JSON changed: {}", json);
  }

  pir::Parameters params;
  if (params.UnmarshalBinary(in)) return 0;
  (void)params.NbEntries();
  (void)params.QuerySize();
  (void)params.LogQuerySize();
  (void)params.DatabaseByteLen();
  const pelorin::utils::Result<std::vector<uint8_t>> out = params.MarshalBinary();
  if (!out.Ok()) {
    FUZZ_REQUIRE(params.LogN() != 11 && params.LogN() != 12, "a preset ring degree failed to write: {}",
                 out.Err().Message());
    return 0;
  }
  pir::Parameters back;
  FUZZ_REQUIRE(!back.UnmarshalBinary(out.Value()), "written parameters do not read");
  const pelorin::utils::Result<std::vector<uint8_t>> again = back.MarshalBinary();
  FUZZ_REQUIRE(again.Ok() && again.Value() == out.Value(), "parameters wrote different bytes");
  return 0;
}
