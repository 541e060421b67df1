#pragma once
// Base64 text with the URL-safe alphabet and "=" padding, read the way the
// platform's peers read it: line feeds and carriage returns anywhere are
// skipped, bits left over in the last quantum are ignored, and a failure
// names the offset of the offending input byte.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace pkg::common::serialization {

// The padded text of the bytes ("" for no bytes).
std::string EncodeBase64URL(std::span<const uint8_t> bytes);

// The bytes of a base64url text; "illegal base64 data at input byte %d" on
// a character outside the alphabet, misplaced or missing padding, or text
// after the padding. Bytes decoded before a failure are wiped.
pelorin::utils::Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view text);

}  // namespace pkg::common::serialization
