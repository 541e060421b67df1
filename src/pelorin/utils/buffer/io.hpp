#pragma once
// Plain byte sinks and sources, and the Writer/Reader interfaces that every
// codec works on.
#include <cstdint>
#include <span>

#include "pelorin/utils/errors.hpp"

namespace pelorin::utils::buffer {

using utils::Error;

// A byte count and the first error.
struct [[nodiscard]] IOResult {
  int64_t n = 0;
  Error err;
};

struct [[nodiscard]] PeekResult {
  std::span<const uint8_t> bytes;
  Error err;
};

// A plain byte sink.
class Sink {
 public:
  virtual ~Sink() = default;
  // Appends p; returns len(p) or a short count with an error.
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

// A plain byte source.
class Source {
 public:
  virtual ~Source() = default;
  // Copies up to len(p) bytes into p. At the end of the data it returns
  // 0 bytes and ErrEOF() (it may also return ErrEOF() with a short count).
  virtual IOResult Read(std::span<uint8_t> p) = 0;
};

// A sink with its own buffer that codecs encode into in place.
class Writer : public Sink {
 public:
  // Bytes that can be written without a flush.
  virtual int64_t Available() const = 0;
  // The free space at the write position (Available bytes long). A writer
  // function encodes into its prefix and hands that prefix to Write, which
  // then commits the bytes in place without copying.
  virtual std::span<uint8_t> AvailableBuffer() = 0;
  virtual Error Flush() = 0;
};

// A source with its own buffer that codecs decode from in place.
class Reader : public Source {
 public:
  virtual IOResult Discard(int64_t k) = 0;
  // The next k bytes without consuming them; the view stays valid until the
  // next call on the reader.
  virtual PeekResult Peek(int64_t k) = 0;
  // The largest count one Peek can return.
  virtual int64_t Size() const = 0;
};

}  // namespace pelorin::utils::buffer
