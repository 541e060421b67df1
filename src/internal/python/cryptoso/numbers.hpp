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

// Whether a number comes back from DecryptNumber, judged at encryption from
// `decoded`, the value that its plaintext decodes to before any noise is
// added (the operator's own encoder, as DecryptNumber decodes), moved
// outwards by `noiseReach`, the most that the encryption's noise can move
// it (N times the noise bound over the scale): an error when NumberBits
// would refuse that value,
//   cannot encrypt the number: its round trip would leave the 64-bit range (-9223372036854775808 to 9223372036854775807): ...
// The encoding and decoding in double precision bring a value near 2^63 back
// about 1.5 units in its last place larger (1536 at 2^63, where doubles lie
// 1024 apart): in the default set the numbers from 2^63 - 2560 on, in the
// tests' set (LogN 10, LogQ [55, 45, 45, 45]) those from 2^63 - 1535 on,
// decrypt to 2^63 or more. On the negative side they end at -2^63 itself,
// which is in range.
pelorin::utils::Error CheckNumberComesBack(double decoded, double noiseReach);

// Whether EncryptNumber must judge a value with CheckNumberComesBack: only
// where the round trip can reach the ends of the 64-bit range, from 2^62 in
// magnitude less the most that rounding the encoding to integers (0.5 per
// coefficient) and the noise (noiseBound per coefficient) can move a value
// at ring degree n and scale `scale`; the error of the double-precision
// transforms is a few hundred units in the last place at most (2^17 or
// less at 2^62), far from the range's ends below that.
bool NumberNearTheEnds(double value, int n, double noiseBound, double scale);

}  // namespace internal::python::cryptoso
