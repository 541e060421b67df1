#pragma once
// The number forms of EncryptNumber and DecryptNumber.
#include <cstdint>
#include <string_view>

#include "pelorin/utils/errors.hpp"

namespace internal::python::cryptoso {

// A base-10 signed integer: an optional "+" or "-", then one or more ASCII
// digits, nothing else (no blanks). 64 bits wide in the main library, 32 in
// the 32-bit one. Failures, with the text in quoted form:
//   strconv.Atoi: parsing "<text>": invalid syntax
//   strconv.Atoi: parsing "<text>": value out of range
pelorin::utils::Result<int64_t> ParseNumber(std::string_view text);

// The 8 bytes DecryptNumber writes for a decoded value: rounded to the
// nearest integer, halves away from zero, as a 64-bit two's-complement
// integer, so that the bytes read as a signed integer give the value back.
// A value that is not finite or whose rounded value lies outside -2^63 to
// 2^63 - 1 is an error, never a wrapped or saturated number:
//   decrypted value <v> does not fit a 64-bit integer (-9223372036854775808 to 9223372036854775807)
// whose failure log (SetFailureLog) says the same without the value.
pelorin::utils::Result<uint64_t> NumberBits(double value);

}  // namespace internal::python::cryptoso
