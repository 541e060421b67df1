#pragma once
// The metadata that travels with every plaintext and ciphertext, and its
// fixed-width JSON text (277 bytes; 258 in the 32-bit flavour, which has no
// bit-reversal member).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/scale.hpp"
#include "pelorin/ring/dimensions.hpp"
#include "pelorin/utils/buffer/io.hpp"

namespace pelorin::core::rlwe {

using utils::buffer::IOResult;

namespace detail {
// Reads an integer text whose base is given by its prefix (0x, 0o or a
// leading 0, 0b, none for decimal); the result is the low 64 bits of its
// magnitude. Fails with "hexconv: unsuccessful SetString".
Result<uint64_t> HexConv(std::string_view text);
}  // namespace detail

struct PlaintextMetaData {
  Scale scale;
  ring::Dimensions LogDimensions;
  bool IsBatched = false;
  // Carried, written, read and compared only (absent in the 32-bit flavour's text).
  bool IsBitReversed = false;

  static constexpr int64_t kBinarySize =
      kLinux386 ? 2 * kScalePrecisionLog10 + 98 : 2 * kScalePrecisionLog10 + 117;
  int64_t BinarySize() const { return kBinarySize; }

  int64_t LogSlots() const { return LogDimensions.Rows + LogDimensions.Cols; }
  // 2^LogSlots; 0 when the sum is negative (only received bytes make it so)
  // or 64 and above.
  int64_t Slots() const;
  double LogScale() const { return scale.Log2(); }

  bool Equal(const PlaintextMetaData& o) const;
  Result<std::string> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // The byte form is the fixed-width text: UnmarshalBinary is ReadFrom over
  // the bytes (exactly BinarySize bytes are read, fewer end in EOF, bytes
  // after them are ignored), so the two accept the same inputs.
  Error UnmarshalBinary(std::span<const uint8_t> data);
  IOResult WriteTo(utils::buffer::Sink& w) const;
  IOResult ReadFrom(utils::buffer::Source& r);
};

struct CiphertextMetaData {
  bool IsNTT = false;
  bool IsMontgomery = false;

  static constexpr int64_t kBinarySize = 38;
  int64_t BinarySize() const { return kBinarySize; }

  bool Equal(const CiphertextMetaData& o) const { return IsNTT == o.IsNTT && IsMontgomery == o.IsMontgomery; }
  Result<std::string> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
  Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
  IOResult WriteTo(utils::buffer::Sink& w) const;
  IOResult ReadFrom(utils::buffer::Source& r);
};

struct MetaData : PlaintextMetaData, CiphertextMetaData {
  static constexpr int64_t kBinarySize =
      kLinux386 ? 2 * kScalePrecisionLog10 + 180 : 2 * kScalePrecisionLog10 + 199;
  int64_t BinarySize() const { return kBinarySize; }

  PlaintextMetaData& Plaintext() { return *this; }
  const PlaintextMetaData& Plaintext() const { return *this; }
  CiphertextMetaData& Ciphertext() { return *this; }
  const CiphertextMetaData& Ciphertext() const { return *this; }

  MetaData CopyNew() const { return *this; }
  bool Equal(const MetaData& o) const {
    return PlaintextMetaData::Equal(o) && CiphertextMetaData::Equal(o);
  }
  Result<std::string> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
  Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
  IOResult WriteTo(utils::buffer::Sink& w) const;
  IOResult ReadFrom(utils::buffer::Source& r);
};

}  // namespace pelorin::core::rlwe
