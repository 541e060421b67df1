#pragma once
// Cipher vectors and cipher tables: one logical vector of reals encrypted
// over as many ciphertexts as the slot count requires, with a small metadata
// record of how many values each ciphertext carries; a table is one cipher
// vector per matrix row.
//
// Byte form of MetaData (little-endian, n = number of ValPerCT entries):
//   0        2   total length of the form, 26 + 8n
//   2        8   n
//   10       8n  the ValPerCT entries, signed
//   10 + 8n  8   PackingMethod, signed
//   18 + 8n  8   PackingSpacing, signed
// The 16-bit length field limits a cipher vector to kMaxCiphertexts (8188)
// ciphertexts; a larger one is refused with an error when it is encoded.
//
// Byte form of CipherVector: the MetaData form, then the Vector form of its
// ciphertexts. A CipherTable is the Vector form of its cipher vectors.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/metadata.hpp"
#include "pelorin/core/rlwe/scale.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/structs/vector.hpp"

namespace lib::structs {

namespace utils = pelorin::utils;
namespace core = pelorin::core;

using utils::Error;
using utils::Result;
using utils::buffer::IOResult;

// The largest n for which 26 + 8n fits 16 bits.
inline constexpr int64_t kMaxCiphertexts = 8188;

struct DecodeResult {
  int64_t n = 0;
  Error err;
};

class MetaData {
 public:
  std::vector<int64_t> ValPerCT;
  int64_t PackingMethod = 0;
  int64_t PackingSpacing = 0;

  MetaData CopyNew() const { return *this; }
  bool Equal(const MetaData& o) const {
    return ValPerCT == o.ValPerCT && PackingMethod == o.PackingMethod && PackingSpacing == o.PackingSpacing;
  }
  // 26 + 8n.
  int64_t BinarySize() const { return 26 + 8 * static_cast<int64_t>(ValPerCT.size()); }
  // Writes the form into the first BinarySize() bytes of p. Fails with
  // "cannot Encode: len(p)=%d < %d" when p is shorter, and when n exceeds
  // kMaxCiphertexts; nothing is written then.
  Error Encode(std::span<uint8_t> p) const;
  // Reads the form from the start of p, replacing ValPerCT. Fails with
  // "number of decoded values != encoded binary size" when the stored length
  // is not 26 + 8n or the bytes present cannot hold n entries.
  DecodeResult Decode(std::span<const uint8_t> p);
  // One write of the whole form.
  IOResult WriteTo(utils::buffer::Sink& w) const;
  // The 2-byte length s, then s - 2 more bytes, then Decode.
  IOResult ReadFrom(utils::buffer::Reader& r);
  IOResult ReadFrom(utils::buffer::Source& s) {
    return utils::buffer::WithReader(s, [this](utils::buffer::Reader& r) { return ReadFrom(r); });
  }
  Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

class CipherVector : public MetaData {
 public:
  static constexpr std::string_view kTypeName = "*structs.CipherVector";

  utils::structs::Vector<core::rlwe::Ciphertext> Value;

  CipherVector CopyNew() const;
  // Equal metadata records and equal ciphertext vectors.
  bool Equal(const CipherVector& o) const { return MetaData::Equal(o) && Value.Equal(o.Value); }

  // Queries of the first ciphertext (programming fault when there is none).
  int Level() const;
  const core::rlwe::Scale& Scale() const;
  bool IsBatched() const;

  // The number of values the cipher vector carries (the sum of ValPerCT),
  // checked against what its ciphertexts hold at `slots` values each before a
  // caller sizes anything by it. Refused: a negative entry; a sum above
  // count * slots (an overflowing sum included); a sum that leaves a
  // ciphertext without any position (ciphertext a starts at a * slots, so the
  // last one needs (count - 1) * slots <= sum). With no ciphertexts the count
  // is 0 whatever ValPerCT says. slots < 1 is a programming fault.
  Result<int64_t> ValueCount(int64_t slots) const;

  int64_t BinarySize() const { return MetaData::BinarySize() + Value.BinarySize(); }
  // The metadata, then the ciphertexts; the sum of both counts and the first error.
  IOResult WriteTo(utils::buffer::Writer& w) const;
  IOResult WriteTo(utils::buffer::Sink& s) const {
    return utils::buffer::WithWriter(s, [this](utils::buffer::Writer& w) { return WriteTo(w); });
  }
  // The metadata, then the ciphertexts into the existing vector (reusing its
  // storage). A failure of the ciphertexts leaves the metadata read.
  IOResult ReadFrom(utils::buffer::Reader& r);
  IOResult ReadFrom(utils::buffer::Source& s) {
    return utils::buffer::WithReader(s, [this](utils::buffer::Reader& r) { return ReadFrom(r); });
  }
  Result<std::vector<uint8_t>> MarshalBinary() const { return utils::buffer::MarshalBinary(*this); }
  Error UnmarshalBinary(std::span<const uint8_t> data) { return utils::buffer::UnmarshalBinary(*this, data); }
};

// CipherVector::ValueCount of a cipher vector with these ValPerCT entries and
// `count` ciphertexts.
Result<int64_t> ValueCount(std::span<const int64_t> valPerCT, int64_t count, int64_t slots);

// ReadFrom through a possibly null target: "cannot ReadFrom: target object is nil".
IOResult ReadFrom(CipherVector* target, utils::buffer::Reader& r);

// count fresh degree-1 ciphertexts at level, each with its own copy of md;
// ValPerCT = count zeros, packing fields 0.
CipherVector NewCipherVector(const core::rlwe::ParameterProvider& params, int level, int count,
                             const core::rlwe::MetaData& md);

class CipherTable {
 public:
  utils::structs::Vector<CipherVector> Value;

  Result<std::vector<uint8_t>> MarshalBinary() const { return Value.MarshalBinary(); }
  Error UnmarshalBinary(std::span<const uint8_t> data) { return Value.UnmarshalBinary(data); }
};

}  // namespace lib::structs
