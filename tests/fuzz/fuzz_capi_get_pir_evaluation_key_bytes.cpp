// GetPIREvaluationKeyBytes: a context identifier from the host. The first
// byte picks what the rest is appended to: 0 a context's identifier, 1 an
// operator's, anything else nothing. Only the identifiers of the two
// contexts there are succeed, the first giving the same key bytes on every
// call.
#include "fuzz_capi.hpp"
#include "fuzz_capi_pir.hpp"

namespace fc = fuzz::capi;

std::vector<fuzz::Bytes> fc::Seeds() {
  return {{0}, {1}, {2}, {0, '\n'}, {2, '0'}, {}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& ctx = fc::ReadyPirContext(false);
  static const fuzz::Bytes keys =
      fc::Must(fc::Block(GetPIREvaluationKeyBytes(std::string(ctx).data()), "GetPIREvaluationKeyBytes"),
               "GetPIREvaluationKeyBytes");
  std::string id;
  if (size > 0 && data[0] == 0) id = ctx;
  if (size > 0 && data[0] == 1) id = fc::ReadyOperator();
  id += fc::Text(size > 0 ? std::span<const uint8_t>(data + 1, size - 1) : std::span<const uint8_t>());
  const std::optional<fuzz::Bytes> got = fc::Block(GetPIREvaluationKeyBytes(id.data()), "GetPIREvaluationKeyBytes");
  if (!got) return 0;
  // The text the library sees ends at the first NUL.
  const std::string seen = id.c_str();
  FUZZ_REQUIRE(seen == ctx || seen == fc::ReadyPirContext(true), "keys for the identifier {}", seen);
  if (seen == ctx) FUZZ_REQUIRE(*got == keys, "other keys on a later call");
  return 0;
}
