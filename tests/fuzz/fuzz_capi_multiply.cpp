// Multiply: two ciphertexts from the host (fuzz_capi_binary.hpp); the
// product is neither relinearized nor rescaled, and decrypts as it is.
#include "fuzz_capi_binary.hpp"

namespace fc = fuzz::capi;

namespace {
fc::Expected<int64_t> known;
}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  return BinarySeeds([](int64_t a, int64_t b) { return a * b; }, known);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fc::RunBinary(Multiply, "Multiply", known, data, size);
}
