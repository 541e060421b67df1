#include "internal/python/cryptoso/base64url.hpp"

#include "pkg/common/serialization/base64.hpp"

namespace internal::python::cryptoso {

namespace {

constexpr const char* kAlphabet = pkg::common::serialization::kBase64URLAlphabet;

}  // namespace

std::string EncodeBase64Url(std::span<const uint8_t> bytes) {
  // The exact length up front (no reallocation leaves copies of the bytes
  // behind), written through a pointer: tables of cipher vectors run to
  // hundreds of megabytes.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const uint8_t* b = bytes.data();
  const size_t whole = bytes.size() / 3 * 3;
  for (size_t i = 0; i < whole; i += 3, o += 4) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = kAlphabet[v >> 6 & 63];
    o[3] = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - whole;
  if (rest > 0) {
    uint32_t v = uint32_t{b[whole]} << 16;
    if (rest == 2) v |= uint32_t{b[whole + 1]} << 8;
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    if (rest == 2) o[2] = kAlphabet[v >> 6 & 63];  // the padding is in place
  }
  return out;
}

pelorin::utils::Result<std::vector<uint8_t>> DecodeBase64Url(std::string_view text) {
  return pkg::common::serialization::DecodeBase64URL(text);
}

}  // namespace internal::python::cryptoso
