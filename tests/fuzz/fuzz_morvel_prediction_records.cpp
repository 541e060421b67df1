// Byte forms of the prediction exchange records; the first byte picks the
// record: bit 0 clear EncryptedPrediction, set EncryptedLabels. What is
// accepted writes back to a form that reads back to the same bytes.
#include "fuzz_check.hpp"
#include "pkg/cryptobackend/morvel/prediction_records.hpp"

namespace {
template <class T>
void Check(std::span<const uint8_t> in, const char* what) {
  T r;
  if (!r.UnmarshalBinary(in).Ok()) return;
  auto out = r.MarshalBinary();
  FUZZ_REQUIRE(out.Ok(), "{}: accepted record does not write back: {}", what, out.Err());
  T again;
  const auto err = again.UnmarshalBinary(out.Value());
  FUZZ_REQUIRE(err.Ok(), "{}: written record does not read back: {}", what, err);
  auto out2 = again.MarshalBinary();
  FUZZ_REQUIRE(out2.Ok() && out2.Value() == out.Value(), "{}: different bytes after a round trip", what);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    Check<pkg::cryptobackend::morvel::EncryptedLabels>(in, "morvel.EncryptedLabels");
  } else {
    Check<pkg::cryptobackend::morvel::EncryptedPrediction>(in, "morvel.EncryptedPrediction");
  }
  return 0;
}
