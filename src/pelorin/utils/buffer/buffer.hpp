#pragma once
// Fixed-capacity in-memory buffer, 4096-byte buffered writer/reader over
// plain sinks and sources, and the stream convention helpers.
#include <cstdint>
#include <span>
#include <vector>

#include "pelorin/utils/buffer/io.hpp"
#include "pelorin/utils/secure_wipe.hpp"

namespace pelorin::utils::buffer {

// A Buffer never grows: its size is fixed at creation. Over caller bytes
// (FromBytes/FromConstBytes) it reads from and writes into those bytes.
class Buffer final : public Writer, public Reader {
 public:
  // A buffer of `size` zero bytes that owns its storage.
  static Buffer NewSize(int64_t size);
  // A buffer over caller bytes, no copy.
  static Buffer New(std::span<uint8_t> b);
  // A read-only buffer over caller bytes (writing to it fails).
  static Buffer NewReadOnly(std::span<const uint8_t> b);

  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  // The whole array, however many bytes were written.
  std::span<const uint8_t> Bytes() const { return {data_, static_cast<size_t>(len_)}; }
  // Moves the owned storage out (only for buffers made by NewSize).
  std::vector<uint8_t> TakeBytes() &&;
  void Reset() { n_ = off_ = 0; }

  // Writer
  IOResult Write(std::span<const uint8_t> p) override;
  Error Flush() override { return {}; }
  int64_t Available() const override { return len_ - n_; }
  std::span<uint8_t> AvailableBuffer() override;

  // Reader
  IOResult Read(std::span<uint8_t> p) override;
  int64_t Size() const override { return len_ - off_; }
  PeekResult Peek(int64_t k) override;
  IOResult Discard(int64_t k) override;

 private:
  Buffer() = default;
  std::vector<uint8_t> owned_;
  uint8_t* data_ = nullptr;
  int64_t len_ = 0;
  int64_t n_ = 0;
  int64_t off_ = 0;
  bool read_only_ = false;
};

inline constexpr int64_t kBufferedSize = 4096;

// Buffered writer of 4096 bytes over a plain sink. After a sink error every
// later call returns that same error.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(Sink& sink) : sink_(sink) {}
  IOResult Write(std::span<const uint8_t> p) override;
  Error Flush() override;
  int64_t Available() const override { return kBufferedSize - n_; }
  std::span<uint8_t> AvailableBuffer() override { return {buf_ + n_, static_cast<size_t>(kBufferedSize - n_)}; }
  // Zeroes the whole buffer (for writers that carried secret bytes).
  void WipeBuffer() noexcept { SecureWipe(buf_, sizeof buf_); }

 private:
  Sink& sink_;
  uint8_t buf_[kBufferedSize];
  int64_t n_ = 0;
  Error err_;
};

// Buffered reader of 4096 bytes over a plain source.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Source& src) : src_(src) {}
  IOResult Read(std::span<uint8_t> p) override;
  int64_t Size() const override { return kBufferedSize; }
  PeekResult Peek(int64_t k) override;
  IOResult Discard(int64_t k) override;
  // Zeroes the whole buffer (for readers that carried secret bytes).
  void WipeBuffer() noexcept { SecureWipe(buf_, sizeof buf_); }

 private:
  // Reads from the source until at least `want` bytes are buffered or it fails.
  void Fill(int64_t want);
  Source& src_;
  uint8_t buf_[kBufferedSize];
  int64_t r_ = 0, w_ = 0;
  Error err_;
};

// A plain growable in-memory sink (not a Writer).
class VectorSink final : public Sink {
 public:
  IOResult Write(std::span<const uint8_t> p) override {
    bytes.insert(bytes.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), {}};
  }
  std::vector<uint8_t> bytes;
};

// A plain in-memory source (not a Reader); `chunk` caps each Read to test
// short reads.
class SpanSource final : public Source {
 public:
  explicit SpanSource(std::span<const uint8_t> b, size_t chunk = SIZE_MAX) : b_(b), chunk_(chunk) {}
  IOResult Read(std::span<uint8_t> p) override;
  size_t Consumed() const { return pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The stream convention: run `f` on the sink as a Writer, wrapping a plain
// sink in a BufferedWriter for the call. A successful run on a wrapper ends
// with a flush; after a failure nothing is flushed.
template <class F>
IOResult WithWriter(Sink& sink, F&& f) {
  if (auto* w = dynamic_cast<Writer*>(&sink)) return f(*w);
  BufferedWriter bw(sink);
  IOResult r = f(static_cast<Writer&>(bw));
  if (!r.err) r.err = bw.Flush();
  return r;
}

// The stream convention for sources: a plain source is wrapped in a
// BufferedReader for the call; bytes read ahead are lost with it.
template <class F>
IOResult WithReader(Source& src, F&& f) {
  if (auto* r = dynamic_cast<Reader*>(&src)) return f(*r);
  BufferedReader br(src);
  return f(static_cast<Reader&>(br));
}

// WithWriter and WithReader for secret bytes: a buffer the call wraps around
// a plain sink or source is zeroed before it is released.
template <class F>
IOResult WithSecretWriter(Sink& sink, F&& f) {
  if (auto* w = dynamic_cast<Writer*>(&sink)) return f(*w);
  BufferedWriter bw(sink);
  struct Wiper {
    BufferedWriter& w;
    ~Wiper() { w.WipeBuffer(); }
  } wiper{bw};
  IOResult r = f(static_cast<Writer&>(bw));
  if (!r.err) r.err = bw.Flush();
  return r;
}
template <class F>
IOResult WithSecretReader(Source& src, F&& f) {
  if (auto* r = dynamic_cast<Reader*>(&src)) return f(*r);
  BufferedReader br(src);
  struct Wiper {
    BufferedReader& r;
    ~Wiper() { r.WipeBuffer(); }
  } wiper{br};
  return f(static_cast<Reader&>(br));
}

// MarshalBinary of any codec with BinarySize() and WriteTo(Writer&).
template <class T>
Result<std::vector<uint8_t>> MarshalBinary(const T& obj) {
  Buffer b = Buffer::NewSize(static_cast<int64_t>(obj.BinarySize()));
  IOResult r = obj.WriteTo(static_cast<Writer&>(b));
  if (r.err) return r.err;
  return std::move(b).TakeBytes();
}

// UnmarshalBinary of any codec with ReadFrom(Reader&); trailing bytes are ignored.
template <class T>
Error UnmarshalBinary(T& obj, std::span<const uint8_t> data) {
  Buffer b = Buffer::NewReadOnly(data);
  return obj.ReadFrom(static_cast<Reader&>(b)).err;
}

}  // namespace pelorin::utils::buffer
