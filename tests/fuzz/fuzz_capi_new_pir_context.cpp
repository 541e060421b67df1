// NewPIRContext: the base64url texts of a database's parameters (JSON) and
// key index from the host. The input is a flag byte, then the two parts
// (Split); flag bit 0 (bit 1) set means the first (second) part is the
// plain bytes, which the target encodes as the host would, clear that it is
// passed as the text it is.
//
// A context that is made must serve the other retrieval exports: its
// evaluation keys (twice the same bytes), a query for "alice", and the
// decryption of an answer of one encryption of zero. Each must give a
// result or a checked failure. The context is then dropped from the
// registry, so that memory stays flat.
//
// Parameters with LogN above kMaxLogN are skipped: tables, keys and queries
// grow with the ring degree, by design.
#include "fuzz_capi.hpp"
#include "fuzz_capi_pir.hpp"
#include "fuzz_pir_presets.hpp"
#include "pkg/common/serialization/base64.hpp"

namespace fc = fuzz::capi;

namespace {
constexpr int64_t kMaxLogN = 7;

// The text passed for a part: its base64url text, or the part itself up to
// its first NUL (as the library reads it).
std::string PartText(std::span<const uint8_t> part, bool encode) {
  return encode ? pkg::common::serialization::EncodeBase64URL(part) : fc::Text(part).c_str();
}
}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  const fuzz::Bytes index = SmallPirIndex();
  std::vector<fuzz::Bytes> out;
  auto add = [&](uint8_t flags, std::string_view params, std::span<const uint8_t> idx) {
    fuzz::Bytes s{flags};
    const fuzz::Bytes body = Join({AsBytes(params), idx});
    s.insert(s.end(), body.begin(), body.end());
    out.push_back(std::move(s));
  };
  for (const bool q : {false, true}) add(3, SmallPirParamsJson(q), index);
  // Both presets at their own degrees (skipped as they are; their mutations are not).
  for (const auto& lit : fuzz::PirPresetLiterals()) add(3, lit.MarshalJSON(), index);
  add(3, R"({"LogN":6,"LogQ0":40,"LogQ1":20,"H":16,"ChunkSize":16,"DecompL":40,"DecompDK":1,"DecompExtract":1,)"
         R"("L":1,"D":1,"K":0,"ObjectSize":1000,"ValueNames":null})",
      {});
  add(0, B64(SmallPirParamsJson(false)), AsBytes(B64(AsText(index))));
  add(0, "@@", {});
  add(2, "", index);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const auto parts = fc::Split(data + 1, size - 1, 2);
  std::string params = PartText(parts[0], (flags & 1) != 0);
  std::string index = PartText(parts[1], (flags & 2) != 0);

  // The ring degree the parameters ask for, read as the context reads them.
  auto json = pkg::common::serialization::DecodeBase64URL(params);
  if (json.Ok()) {
    fc::pir::ParametersLiteral lit;
    if (!lit.UnmarshalJSON(fuzz::AsText(json.Value())) && lit.LogN > kMaxLogN) return 0;
  }

  const std::optional<std::string> id = fc::CString(NewPIRContext(params.data(), index.data()), "NewPIRContext");
  if (!id) return 0;
  std::string ctx = *id;
  const std::optional<fuzz::Bytes> keys = fc::Block(GetPIREvaluationKeyBytes(ctx.data()), "GetPIREvaluationKeyBytes");
  if (keys) {
    const auto again = fc::Block(GetPIREvaluationKeyBytes(ctx.data()), "GetPIREvaluationKeyBytes");
    FUZZ_REQUIRE(again && *again == *keys, "a second call gives other evaluation keys");
  }
  std::string alice = "alice";
  (void)fc::Block(EncryptPIRQuery(ctx.data(), alice.data()), "EncryptPIRQuery");
  auto& context = fc::PirContext(ctx);
  if (context.Crypto->Keys->SecretKey) {
    if (auto framed = fc::FramedZeroAnswer(context, *context.Crypto->Keys->SecretKey, 1)) {
      fc::Buffer answer(*framed);
      (void)fc::Block(DecryptPIRResult(ctx.data(), answer.data(), answer.size()), "DecryptPIRResult");
    }
  }
  internal::python::cryptoso::PIRContexts().Erase(ctx);
  return 0;
}
