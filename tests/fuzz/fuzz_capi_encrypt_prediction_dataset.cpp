// EncryptPredictionDataset: a data set (CSV bytes) and a model's parameters
// (base64url text of their byte form) from the host, for the ready
// operator. The input is a flag byte, then the two parts (Split): flag bit
// 0 is removeHeader, bit 1 set means the second part is the plain byte form,
// which the target encodes as the host would, clear that it is passed as
// the text it is. Models over the operator's parameters encrypt.
//
// Costs grow with the model's ring and with the data set, by design: models
// whose CKKS parameters ask for LogN above kMaxLogN or more than kMaxModuli
// moduli, and data sets of more than kMaxCells cells, are skipped.
#include <algorithm>

#include "fuzz_capi.hpp"
#include "fuzz_capi_prediction.hpp"
#include "internal/python/cryptoso/base64url.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"

namespace fc = fuzz::capi;
namespace cs = internal::python::cryptoso;

namespace {

constexpr int64_t kMaxLogN = 6;
constexpr size_t kMaxModuli = 8;
constexpr size_t kMaxCells = 64;

// Whether the CKKS parameters at the head of a model's byte form (a
// big-endian length, then their JSON) ask for a big ring.
bool BigRing(std::span<const uint8_t> model) {
  if (model.size() < 8) return false;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | model[static_cast<size_t>(i)];
  const std::span<const uint8_t> json = model.subspan(8, static_cast<size_t>(std::min<uint64_t>(n, model.size() - 8)));
  pelorin::schemes::ckks::ParametersLiteral lit;
  if (lit.UnmarshalJSON(json)) return false;
  const auto count = [](const auto& v) { return v ? v->size() : size_t{0}; };
  return lit.LogN > kMaxLogN || count(lit.Q) + count(lit.P) + count(lit.LogQ) + count(lit.LogP) > kMaxModuli;
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> out;
  auto add = [&](uint8_t flags, std::string_view csv, std::span<const uint8_t> model) {
    fuzz::Bytes s{flags};
    const fuzz::Bytes body = Join({AsBytes(csv), model});
    s.insert(s.end(), body.begin(), body.end());
    out.push_back(std::move(s));
  };
  const fuzz::Bytes identity = ModelBytes(SmallModel(2, 3, false));
  const fuzz::Bytes sigmoid = ModelBytes(SmallModel(3, 16, true));
  regression::ModelParameters normalised = SmallModel(2, 1, false);
  normalised.PredictionParams.Normalization = true;
  normalised.PredictionParams.Standardization = false;
  normalised.PredictionParams.Compressed = true;
  add(3, "x,y\n1,2\n3,4\n-1,0.5", identity);
  add(2, "1,2,3\n4,5,6\n7,8,9\n1e3,-1e-3,0", sigmoid);
  add(2, "0.5,\"1.5\"\r\n2,3\r\n", ModelBytes(normalised));
  add(2, "1\n2", identity);        // fewer values than features
  add(2, "1,2\nNaN,1", identity);  // a value that is not finite
  add(2, "1,2\n3", identity);      // a short sample
  add(3, "x,y", identity);         // nothing after the header
  add(2, "1,2", ModelBytes(SmallModel(2, 17, false)));  // more classes than slots
  add(0, "1,2\n3,4", AsBytes(cs::EncodeBase64Url(identity)));
  add(0, "1,2", AsBytes("@@"));
  // A model over other parameters: the operator's key does not fit them.
  regression::ModelParameters other = SmallModel(2, 3, false);
  pelorin::schemes::ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogDefaultScale = 45;
  lit.RingType = pelorin::ring::Type::ConjugateInvariant;
  auto params = pelorin::schemes::ckks::NewParametersFromLiteral(lit);
  if (!params.Ok()) std::abort();
  other.CkksParams = params.Value();
  add(2, "1,2\n3,4", ModelBytes(other));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = fc::ReadyOperator();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const auto parts = fc::Split(data + 1, size - 1, 2);
  const size_t separators = static_cast<size_t>(std::count_if(
      parts[0].begin(), parts[0].end(), [](uint8_t c) { return c == ',' || c == '\n' || c == '\r'; }));
  if (separators >= kMaxCells) return 0;
  // The model text: its base64url text, or the part up to its first NUL (as
  // the library reads it).
  std::string model = (flags & 2) != 0 ? cs::EncodeBase64Url(parts[1]) : fc::Text(parts[1]).c_str();
  if ((flags & 2) != 0) {
    if (BigRing(parts[1])) return 0;
  } else if (auto decoded = cs::DecodeBase64Url(model); decoded.Ok() && BigRing(decoded.Value())) {
    return 0;
  }
  fc::Buffer csv(parts[0]);
  const std::optional<fuzz::Bytes> ds = fc::Block(
      EncryptPredictionDataset(id.data(), csv.data(), csv.size(), model.data(), flags & 1), "EncryptPredictionDataset");
  if (ds) {
    fc::regression::EncryptedDataset back;
    const auto err = back.UnmarshalBinary(*ds);
    FUZZ_REQUIRE(err.Ok() && back.Size > 0, "the encrypted data set does not read back: {}", err);
  }
  return 0;
}
