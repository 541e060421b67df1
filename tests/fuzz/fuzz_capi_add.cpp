// Add: two ciphertexts from the host (fuzz_capi_binary.hpp).
#include "fuzz_capi_binary.hpp"

namespace fc = fuzz::capi;

namespace {
fc::Expected<int64_t> known;
}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  return BinarySeeds([](int64_t a, int64_t b) { return a + b; }, known);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fc::RunBinary(Add, "Add", known, data, size);
}
