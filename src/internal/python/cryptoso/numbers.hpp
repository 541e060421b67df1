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
// Saturating: values of 2^64 or more give 2^64 - 1 (as the unsigned
// reading), values below -2^63 give -2^63; not-a-number gives 0.
uint64_t NumberBits(double value) noexcept;

}  // namespace internal::python::cryptoso
