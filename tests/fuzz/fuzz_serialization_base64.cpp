// Base64url text handed to UnmarshalFromBase64 (retrieval parameters and
// database index arrive so), and the CBOR byte string of a framed value.
// The first byte picks the reader.
#include "fuzz_check.hpp"
#include "pkg/common/serialization/base64.hpp"
#include "pkg/common/serialization/binarycodec.hpp"

using namespace pkg::common::serialization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    const std::string_view text = fuzz::AsText(in);
    Result<Bytes> r = DecodeBase64URL(text);
    if (r.Ok()) FUZZ_REQUIRE(r.Value().size() <= text.size() / 4 * 3, "{} bytes from {} characters", r.Value().size(), text.size());
    Bytes viaCodec;
    Error e = UnmarshalFromBase64(text, viaCodec);
    if (r.Failed()) FUZZ_REQUIRE(e && e.Message() == "converting b64 string to bytes: " + r.Err().Message(), "{}", e);
    return 0;
  }
  Result<OptionalBytes> r = DecodeCBORByteString(in);
  if (r.Failed()) return 0;
  const OptionalBytes& v = r.Value();
  if (v) FUZZ_REQUIRE(v->size() < in.size(), "{} bytes from {}", v->size(), in.size());
  // What was read writes a form that reads back the same.
  Result<Bytes> out = Binarycodec{}.Marshal(v);
  FUZZ_REQUIRE(out.Ok(), "write: {}", out.Err());
  Result<OptionalBytes> again = DecodeCBORByteString(out.Value());
  FUZZ_REQUIRE(again.Ok() && again.Value() == v, "written form does not read back");
  return 0;
}
