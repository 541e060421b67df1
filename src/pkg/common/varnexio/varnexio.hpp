#pragma once
// 8-byte little-endian numbers and length-framed values inside one byte
// string. A frame is the payload length n (8 bytes, unsigned little-endian,
// at most 2^31) followed by n bytes: the value's own binary form, or the CBOR
// form of a byte sequence (see serialization::Binarycodec). Frames follow
// each other with nothing between them.
//
// Readers and writers hold a reference to the underlying stream; each serves
// one thread for one byte string.
#include <cstdint>
#include <span>
#include <vector>

#include "pelorin/utils/buffer/io.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/type_name.hpp"
#include "pkg/common/serialization/binarycodec.hpp"

namespace pkg::common::varnexio {

namespace utils = pelorin::utils;
namespace buffer = pelorin::utils::buffer;
using utils::Error;
using utils::Result;
using buffer::IOResult;

// The largest payload length a reader accepts.
inline constexpr uint64_t kMaxStructSize = uint64_t{1} << 31;

// "not enough bytes": the input ended inside a number or a payload. End of
// stream is its cause.
const Error& ErrNotEnoughBytes();

class NumberReader {
 public:
  explicit NumberReader(buffer::Source& r) : r_(r) {}
  // 8 bytes as an unsigned little-endian number. An error of the stream
  // before any byte is returned unchanged (end of stream at the end of the
  // input); an input that ends after 1 to 7 bytes gives ErrNotEnoughBytes().
  Result<uint64_t> ReadUint64();
  // The same 64 bits as a signed number.
  Result<int64_t> ReadInt();

 private:
  buffer::Source& r_;
  uint8_t tmp_[8] = {};
};

class NumberWriter {
 public:
  explicit NumberWriter(buffer::Sink& w) : w_(w) {}
  // 8 little-endian bytes in one write; the stream's count and error.
  IOResult WriteUint64(uint64_t v);
  IOResult WriteInt(int64_t v) { return WriteUint64(static_cast<uint64_t>(v)); }

 private:
  buffer::Sink& w_;
  uint8_t tmp_[8] = {};
};

class StructReader {
 public:
  explicit StructReader(buffer::Source& r) : r_(r), nr_(r) {}

  // Reads one frame into target through Binarycodec::Unmarshal, whose error
  // is returned unchanged. Frame errors: "reading size: %w", "size too large:
  // %v", "reading bytes: %w" (ErrNotEnoughBytes() when the input ends inside
  // the payload).
  template <class T>
  Error ReadStruct(T& target) {
    if (Error e = ReadPayload()) return e;
    return serialization::Binarycodec{}.Unmarshal(tmp_, target);
  }

  // The payload of the next frame, valid until the next read; for readers
  // that decode the payload themselves.
  Result<std::span<const uint8_t>> ReadFrame() {
    if (Error e = ReadPayload()) return e;
    return std::span<const uint8_t>(tmp_);
  }

 private:
  Error ReadPayload();
  buffer::Source& r_;
  NumberReader nr_;
  std::vector<uint8_t> tmp_;
};

class StructWriter {
 public:
  explicit StructWriter(buffer::Sink& w) : w_(w), nw_(w) {}

  // The frame of a value: "marshaling value %T: %w", "writing size: %w",
  // "writing value: %w". The count is 8 plus the payload length.
  template <class T>
  IOResult WriteStruct(const T& value) {
    Result<std::vector<uint8_t>> payload = serialization::Binarycodec{}.Marshal(value);
    if (payload.Failed()) return {0, utils::Errorf("marshaling value {}: {}", TypeNameOf<T>(), payload.Err())};
    return WritePayload(payload.Value());
  }

 private:
  template <class T>
  static std::string TypeNameOf() {
    if constexpr (requires { T::kTypeName; }) return utils::TypeName<T>();
    else if constexpr (std::is_same_v<T, serialization::Bytes>) return "[]uint8";
    else return "value";
  }
  IOResult WritePayload(std::span<const uint8_t> payload);
  buffer::Sink& w_;
  NumberWriter nw_;
};

inline NumberReader NewNumberReader(buffer::Source& r) { return NumberReader(r); }
inline NumberWriter NewNumberWriter(buffer::Sink& w) { return NumberWriter(w); }
inline StructReader NewStructReader(buffer::Source& r) { return StructReader(r); }
inline StructWriter NewStructWriter(buffer::Sink& w) { return StructWriter(w); }

}  // namespace pkg::common::varnexio
