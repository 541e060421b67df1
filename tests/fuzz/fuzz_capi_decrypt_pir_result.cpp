// DecryptPIRResult: the framed answer bytes from the host. The first byte's
// bit 0 picks the context (quantised answers or not), the rest is the
// answer. An answer that decrypts gives the CSV text "a,b\n<a>,<b>\n".
#include "fuzz_capi.hpp"
#include "fuzz_capi_pir.hpp"

namespace fc = fuzz::capi;

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> out;
  for (const bool quantize : {false, true}) {
    auto& ctx = PirContext(ReadyPirContext(quantize));
    const auto& sk = *ctx.Crypto->Keys->SecretKey;
    const uint8_t sel = quantize ? 1 : 0;
    for (size_t cts : {1, 0}) {
      fuzz::Bytes s{sel};
      const fuzz::Bytes a = Must(FramedZeroAnswer(ctx, sk, cts), "answer");
      s.insert(s.end(), a.begin(), a.end());
      out.push_back(std::move(s));
    }
    // A frame holding no answer (a CBOR null).
    const auto null = pkg::cryptobackend::morvel::EncryptedPirResult{}.MarshalBinary();
    fuzz::Bytes s{sel};
    s.insert(s.end(), null.Value().begin(), null.Value().end());
    out.push_back(std::move(s));
  }
  out.push_back({});
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool quantize = size > 0 && (data[0] & 1) != 0;
  std::string id = fc::ReadyPirContext(quantize);
  fc::Buffer in(size > 0 ? std::span<const uint8_t>(data + 1, size - 1) : std::span<const uint8_t>());
  const std::optional<fuzz::Bytes> csv = fc::Block(DecryptPIRResult(id.data(), in.data(), in.size()), "DecryptPIRResult");
  if (!csv) return 0;
  const std::string_view text = fuzz::AsText(*csv);
  FUZZ_REQUIRE(text.starts_with("a,b\n") && text.ends_with("\n") && text.find(',', 4) != std::string_view::npos,
               "not the CSV of the values a and b: {}", text);
  return 0;
}
