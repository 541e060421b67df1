// DecryptNumber: the byte form of a ciphertext from the host. A form that
// decrypts gives exactly 8 bytes; a fresh encryption decrypts to its number.
#include "fuzz_capi.hpp"

namespace fc = fuzz::capi;

std::vector<fuzz::Bytes> fc::Seeds() {
  return {EncryptedNumber("0"), EncryptedNumber("-12345"), EncryptedNumber("9007199254740992"), {}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = fc::ReadyOperator();
  fc::Buffer in({data, size});
  (void)fc::RawBlock(DecryptNumber(id.data(), in.data(), in.size()), 8, "DecryptNumber");
  return 0;
}
