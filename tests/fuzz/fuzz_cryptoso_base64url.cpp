// Base64url text at the C interface: the decoder directly and through the
// exports. Whatever decodes encodes back to a text that decodes to the same
// bytes; the size export agrees with the decoder; a failure names an offset
// inside the text (or its end).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/morvel.h"

namespace cs = internal::python::cryptoso;

// The exports log every failure on standard output; libFuzzer reports on
// standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) dup2(fd, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = cs::DecodeBase64Url(text);
  if (decoded.Failed()) {
    const std::string& m = decoded.Err().Message();
    const std::string prefix = "illegal base64 data at input byte ";
    FUZZ_REQUIRE(m.rfind(prefix, 0) == 0, "message {}", m);
    FUZZ_REQUIRE(std::stoull(m.substr(prefix.size())) <= size, "offset beyond the text: {}", m);
  } else {
    const std::string again = cs::EncodeBase64Url(decoded.Value());
    auto back = cs::DecodeBase64Url(again);
    FUZZ_REQUIRE(back.Ok() && back.Value() == decoded.Value(), "re-encoded text {} does not decode back", again);
    FUZZ_REQUIRE(again.size() % 4 == 0, "unpadded text {}", again);
  }
  // The exports read a C string: up to the first NUL.
  const std::string ctext(text.c_str());
  auto cdecoded = cs::DecodeBase64Url(ctext);
  const size_t n = DecodeBase64UrlSize(const_cast<char*>(ctext.c_str()));
  void* raw = DecodeBase64Url(const_cast<char*>(ctext.c_str()));
  FUZZ_REQUIRE((raw != nullptr) == cdecoded.Ok(), "raw block {} for a text that {}", raw != nullptr,
               cdecoded.Ok() ? "decodes" : "fails");
  if (cdecoded.Ok()) {
    FUZZ_REQUIRE(n == cdecoded.Value().size(), "size {} for {} bytes", n, cdecoded.Value().size());
    FUZZ_REQUIRE(n == 0 || std::memcmp(raw, cdecoded.Value().data(), n) == 0, "raw block differs");
  } else {
    FUZZ_REQUIRE(n == 0, "size {} for a failure", n);
  }
  std::free(raw);
  char* enc = EncodeBase64Url(const_cast<uint8_t*>(data), size);
  FUZZ_REQUIRE(enc != nullptr && std::string(enc) == cs::EncodeBase64Url({data, size}), "encode export differs");
  std::free(enc);
  return 0;
}
