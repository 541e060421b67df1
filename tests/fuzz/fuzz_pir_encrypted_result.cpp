// Fuzz target: an encrypted retrieval result (one length frame around the
// CBOR byte string of the answer). An accepted result must write back to a
// form that reads to the same answer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "pkg/cryptobackend/morvel/pir_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace morvel = pkg::cryptobackend::morvel;
  morvel::EncryptedPirResult r;
  if (r.UnmarshalBinary(std::span<const uint8_t>(data, size))) return 0;
  FUZZ_REQUIRE(r.Result != nullptr, "accepted without an answer");
  const pelorin::utils::Result<std::vector<uint8_t>> out = r.MarshalBinary();
  FUZZ_REQUIRE(out.Ok(), "accepted result does not write");
  morvel::EncryptedPirResult back;
  FUZZ_REQUIRE(!back.UnmarshalBinary(out.Value()), "written result does not read");
  FUZZ_REQUIRE(*back.Result == *r.Result, "answer changed");
  return 0;
}
