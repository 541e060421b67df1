#include "internal/python/cryptoso/base64url.hpp"

#include "pkg/common/serialization/base64.hpp"

namespace internal::python::cryptoso {

std::string EncodeBase64Url(std::span<const uint8_t> bytes) {
  return pkg::common::serialization::EncodeBase64URL(bytes);
}

pelorin::utils::Result<std::vector<uint8_t>> DecodeBase64Url(std::string_view text) {
  return pkg::common::serialization::DecodeBase64URL(text);
}

}  // namespace internal::python::cryptoso
