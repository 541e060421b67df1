// EncodeBase64Url: any bytes from the host. The text is padded base64url (4
// characters of the alphabet or "=" for every 3 bytes begun), and the host's
// way back (DecodeBase64UrlSize, then DecodeBase64Url) gives the bytes. A
// null pointer fails, whatever the size.
#include "fuzz_capi.hpp"

namespace fc = fuzz::capi;

namespace {

bool Base64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  fuzz::Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  return {{}, ToBytes("a"), ToBytes("ab"), ToBytes("abc"), all, ToBytes(kSmallParams), {0xfb, 0xff, 0xbf}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  fc::Buffer in({data, size});
  const std::optional<std::string> text = fc::CString(EncodeBase64Url(in.data(), in.size()), "EncodeBase64Url");
  FUZZ_REQUIRE(text.has_value(), "EncodeBase64Url failed on {} bytes", size);
  FUZZ_REQUIRE(text->size() == 4 * ((size + 2) / 3), "{} characters for {} bytes", text->size(), size);
  const size_t pad = (3 - size % 3) % 3;
  for (size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    FUZZ_REQUIRE(i + pad >= text->size() ? c == '=' : Base64UrlChar(c), "character {:?} at {} of {}", c, i, *text);
  }
  const std::optional<fuzz::Bytes> back = fc::HostDecode(*text);
  FUZZ_REQUIRE(back.has_value() && *back == in.bytes, "{} does not decode to the {} bytes encoded", *text, size);
  if (size == 0) {
    // The host's empty buffer is a valid pointer; a null one is refused.
    FUZZ_REQUIRE(EncodeBase64Url(nullptr, 0) == nullptr, "EncodeBase64Url accepted a null pointer");
    FUZZ_REQUIRE(fc::CheckedFailure("EncodeBase64Url") == "no bytes passed", "null pointer message");
  }
  return 0;
}
