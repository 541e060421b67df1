#pragma once
// Base64 with the URL-safe alphabet ("-" and "_") and "=" padding, the one
// text form of bytes at the C interface.
//
// The decoder follows the platform's peers exactly: CR and LF are skipped
// wherever they occur; every other character outside the alphabet, a
// missing or misplaced padding and anything after the padding fail with
// "illegal base64 data at input byte N", N counting every input byte (line
// breaks included). Bits below the last full byte are ignored.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace internal::python::cryptoso {

// The padded text of the bytes ("" for no bytes).
std::string EncodeBase64Url(std::span<const uint8_t> bytes);

// The bytes of a padded text; "" gives no bytes.
pelorin::utils::Result<std::vector<uint8_t>> DecodeBase64Url(std::string_view text);

}  // namespace internal::python::cryptoso
