// Fuzz target: the metadata of a retrieval context from the platform (the
// base64url texts of the parameters and of the index). The input is split at
// its first NUL byte (parameters before it, index after; no NUL: the index is
// empty). Nothing may escape; an accepted context holds both and no key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.hpp"
#include "pkg/cryptobackend/morvel/pir_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace morvel = pkg::cryptobackend::morvel;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view params = in.substr(0, cut);
  const std::string_view index = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  // Ring degrees above 2^12 cost seconds per input in table building alone.
  if (params.find("LogN") != std::string_view::npos && size > 4096) return 0;
  pelorin::utils::Result<std::unique_ptr<morvel::PIRContext>> ctx = morvel::NewPIRContextFromB64Metadata(params, index);
  if (!ctx.Ok()) return 0;
  FUZZ_REQUIRE(ctx.Value()->Crypto && ctx.Value()->Crypto->Keys, "context without key holder");
  FUZZ_REQUIRE(!ctx.Value()->Crypto->Keys->SecretKey, "a key was drawn at construction");
  return 0;
}
