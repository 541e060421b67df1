// Byte form of regression.ModelParameters (big-endian). What is accepted
// writes back to a form that reads back and writes the same bytes; every
// cut of that form is refused.
#include "fuzz_check.hpp"
#include "pkg/smc/protocols/regression/parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pkg::smc::protocols::regression::ModelParameters;
  ModelParameters m;
  if (!m.UnmarshalBinary({data, size}).Ok()) return 0;
  auto out = m.MarshalBinary();
  FUZZ_REQUIRE(out.Ok(), "accepted model parameters do not write back: {}", out.Err());
  ModelParameters again;
  const auto err = again.UnmarshalBinary(out.Value());
  FUZZ_REQUIRE(err.Ok(), "written model parameters do not read back: {}", err);
  auto out2 = again.MarshalBinary();
  FUZZ_REQUIRE(out2.Ok() && out2.Value() == out.Value(), "model parameters write different bytes after a round trip");
  const size_t cut = static_cast<size_t>(fuzz::Digest({data, size}) % out.Value().size());
  FUZZ_REQUIRE(!ModelParameters().UnmarshalBinary(std::span<const uint8_t>(out.Value()).first(cut)).Ok(),
               "a cut model form at {} was accepted", cut);
  return 0;
}
