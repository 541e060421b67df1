// DecryptPredictionResult: the byte form of an encrypted prediction record
// from the host, for the operator whose key encrypted the seeds. A record
// that decrypts gives CSV text, a line feed after every row.
#include "fuzz_capi.hpp"
#include "fuzz_capi_prediction.hpp"
#include "pkg/cryptobackend/morvel/prediction_records.hpp"

namespace fc = fuzz::capi;
namespace morvel = pkg::cryptobackend::morvel;

std::vector<fuzz::Bytes> fc::Seeds() {
  auto marshal = [](const morvel::EncryptedPrediction& ep) {
    auto b = ep.MarshalBinary();
    if (!b.Ok()) std::abort();
    return b.Value();
  };
  // Five samples at 16 classes (one per ciphertext), and two at 3 classes.
  const regression::EncryptResult wide = EncryptedSamples(
      SmallModel(2, 16, false), {{{1, 2}}, {{3, 4}}, {{-1, 0.5}}, {{7, 8}}, {{0, 0}}});
  const regression::EncryptResult narrow = EncryptedSamples(SmallModel(1, 3, false), {{{0.25}}, {{-4}}});

  regression::Prediction pred;
  for (const auto& row : wide.Value) pred.Value.push_back(row[0]);
  pred.Size = wide.Size;
  pred.Classes = 16;
  regression::Prediction small;
  small.Value.push_back(narrow.Value[0][0]);
  small.Size = narrow.Size;
  small.Classes = 3;
  morvel::EncryptedLabels labels;
  labels.Classes = 2;
  labels.Value = lib::structs::CipherVector();
  labels.Value->Value.push_back(wide.Value[0][1]);
  labels.Value->ValPerCT = {4};

  morvel::EncryptedPrediction both, one, onlyLabels;
  both.AddPrediction(&pred, &labels);
  one.AddPrediction(&small, nullptr);
  onlyLabels.AddPrediction(nullptr, &labels);
  return {marshal(both), marshal(one), marshal(onlyLabels), marshal(morvel::EncryptedPrediction()), {}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = fc::ReadyOperator();
  fc::Buffer in({data, size});
  const std::optional<fuzz::Bytes> csv =
      fc::Block(DecryptPredictionResult(id.data(), in.data(), in.size()), "DecryptPredictionResult");
  if (csv && !csv->empty()) FUZZ_REQUIRE(csv->back() == '\n', "CSV text without a final line feed");
  return 0;
}
