#pragma once
// How a single value becomes bytes: a value with its own binary form
// (MarshalBinary / UnmarshalBinary) uses it; a byte sequence, the only other
// kind the backend frames, becomes a CBOR byte string (an absent optional
// sequence a CBOR null).
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace pkg::common::serialization {

namespace utils = pelorin::utils;
using utils::Error;
using utils::Result;

template <class T>
concept BinaryMarshaler = requires(const T& v) {
  { v.MarshalBinary() } -> std::same_as<Result<std::vector<uint8_t>>>;
};

template <class T>
concept BinaryUnmarshaler = requires(T& v, std::span<const uint8_t> b) {
  { v.UnmarshalBinary(b) } -> std::same_as<Error>;
};

using Bytes = std::vector<uint8_t>;
using OptionalBytes = std::optional<std::vector<uint8_t>>;

// The CBOR form of a byte string (shortest head) and of null.
Bytes EncodeCBORByteString(std::span<const uint8_t> b);
Bytes EncodeCBORNull();

// Reads one CBOR data item that is a byte string (definite, or indefinite
// made of definite chunks) or null/undefined (nullopt). Anything after the
// item is refused ("cbor: %d bytes of extraneous data starting at index %d");
// an empty input fails with end of stream, a cut one with "unexpected EOF"
// (end of stream innermost). No length is trusted beyond the bytes present.
Result<OptionalBytes> DecodeCBORByteString(std::span<const uint8_t> data);

namespace detail {
template <class>
inline constexpr bool kUnsupported = false;
}  // namespace detail

struct Binarycodec {
  template <class T>
  Result<Bytes> Marshal(const T& value) const {
    if constexpr (BinaryMarshaler<T>) {
      return value.MarshalBinary();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return EncodeCBORByteString(value);
    } else if constexpr (std::is_same_v<T, OptionalBytes>) {
      return value ? EncodeCBORByteString(*value) : EncodeCBORNull();
    } else {
      static_assert(detail::kUnsupported<T>, "Binarycodec: the value has no binary form and no CBOR form here");
    }
  }

  template <class T>
  Error Unmarshal(std::span<const uint8_t> data, T& target) const {
    if constexpr (BinaryUnmarshaler<T>) {
      return target.UnmarshalBinary(data);
    } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, OptionalBytes>) {
      Result<OptionalBytes> r = DecodeCBORByteString(data);
      if (r.Failed()) return r.Err();
      if constexpr (std::is_same_v<T, Bytes>) {
        // A null reads as no bytes.
        target = r.Value() ? std::move(*r.Value()) : Bytes{};
      } else {
        target = std::move(r).Value();
      }
      return {};
    } else {
      static_assert(detail::kUnsupported<T>, "Binarycodec: the target has no binary form and no CBOR form here");
    }
  }
};

// Decodes base64url text ("converting b64 string to bytes: %w") and hands
// the bytes to Binarycodec::Unmarshal, whose error is returned unchanged.
Result<Bytes> DecodeBase64Text(std::string_view text);
template <class T>
Error UnmarshalFromBase64(std::string_view text, T& target) {
  Result<Bytes> b = DecodeBase64Text(text);
  if (b.Failed()) return b.Err();
  return Binarycodec{}.Unmarshal(b.Value(), target);
}

}  // namespace pkg::common::serialization
