/*
 * Implements a fixed-size byte buffer with a write cursor n_ and a read cursor off_ over one array
 * of len_ bytes, a 4096-byte write-behind buffer that pushes bytes to a Sink on Flush, a
 * read-ahead buffer that pulls from a Source, and an in-memory Source that can cap each read.
 * Reads from Buffer run up to len_, not up to the written count, so a NewSize buffer reads back
 * its zero bytes too. The buffered writer and reader keep the first stream error in err_ and
 * return it on later calls instead of touching the stream again.
 */
#include "pelorin/utils/buffer/buffer.hpp"

#include <algorithm>
#include <cstring>

namespace pelorin::utils::buffer {

Buffer Buffer::NewSize(int64_t size) {
  if (size < 0) Panic("buffer: negative size");
  Buffer b;
  b.owned_.assign(static_cast<size_t>(size), 0);
  // A vector move keeps its storage, so moving the Buffer leaves data_ pointing into the moved
  // owned_.
  b.data_ = b.owned_.data();
  b.len_ = size;
  return b;
}

Buffer Buffer::New(std::span<uint8_t> bytes) {
  Buffer b;
  b.data_ = bytes.data();
  b.len_ = static_cast<int64_t>(bytes.size());
  return b;
}

Buffer Buffer::NewReadOnly(std::span<const uint8_t> bytes) {
  Buffer b;
  // Never written through: Write refuses read-only buffers.
  b.data_ = const_cast<uint8_t*>(bytes.data());
  b.len_ = static_cast<int64_t>(bytes.size());
  b.read_only_ = true;
  return b;
}

std::vector<uint8_t> Buffer::TakeBytes() && {
  // Only an owning buffer has data_ equal to owned_.data(); a buffer over caller bytes has no
  // vector to hand out.
  if (owned_.data() != data_) Panic("buffer: TakeBytes of a buffer over caller bytes");
  data_ = nullptr;
  len_ = n_ = off_ = 0;
  return std::move(owned_);
}

IOResult Buffer::Write(std::span<const uint8_t> p) {
  const auto k = static_cast<int64_t>(p.size());
  // A write either goes in whole or not at all; example len_ = 8, n_ = 6: a 3-byte write fails and
  // stores nothing, while a 2-byte write fills the buffer.
  if (read_only_ || n_ + k > len_) return {0, Error::New("buffer too small")};
  // Bytes already encoded in place through AvailableBuffer need no copy; memmove handles any other
  // overlap within the array.
  if (k > 0 && p.data() != data_ + n_) std::memmove(data_ + n_, p.data(), p.size());
  n_ += k;
  return {k, {}};
}

std::span<uint8_t> Buffer::AvailableBuffer() {
  return {data_ + n_, static_cast<size_t>(len_ - n_)};
}

IOResult Buffer::Read(std::span<uint8_t> p) {
  const int64_t k = std::min<int64_t>(static_cast<int64_t>(p.size()), len_ - off_);
  if (k > 0) std::memcpy(p.data(), data_ + off_, static_cast<size_t>(k));
  off_ += k;
  // A short read still returns its k bytes, with EOF beside them.
  if (k < static_cast<int64_t>(p.size())) return {k, ErrEOF()};
  return {k, {}};
}

PeekResult Buffer::Peek(int64_t k) {
  if (k < 0) return {{}, Error::New("buffer: negative count")};
  // Asking past the end returns the remaining bytes with EOF rather than an empty view.
  if (off_ + k > len_) return {{data_ + off_, static_cast<size_t>(len_ - off_)}, ErrEOF()};
  return {{data_ + off_, static_cast<size_t>(k)}, {}};
}

IOResult Buffer::Discard(int64_t k) {
  if (k < 0) return {0, Error::New("buffer: negative count")};
  if (len_ - off_ < k) {
    const int64_t left = len_ - off_;
    off_ = len_;
    return {left, ErrEOF()};
  }
  off_ += k;
  return {k, {}};
}

// ---- BufferedWriter ----

IOResult BufferedWriter::Write(std::span<const uint8_t> p) {
  if (err_) return {0, err_};
  int64_t done = 0;
  const uint8_t* src = p.data();
  auto left = static_cast<int64_t>(p.size());
  // Bytes encoded in place into our own free space are committed without a copy.
  if (left > 0 && src == buf_ + n_ && left <= kBufferedSize - n_) {
    n_ += left;
    return {left, {}};
  }
  while (left > 0) {
    // The sink is called only when the buffer is full, never for bytes that still fit.
    if (n_ == kBufferedSize) {
      if (Error e = Flush()) return {done, e};
    }
    const int64_t k = std::min(left, kBufferedSize - n_);
    std::memmove(buf_ + n_, src, static_cast<size_t>(k));
    n_ += k;
    src += k;
    left -= k;
    done += k;
  }
  return {done, {}};
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  IOResult r = sink_.Write({buf_, static_cast<size_t>(n_)});
  // A sink that takes fewer bytes without reporting an error is treated as failed, and n_ is not
  // reset after a failure.
  if (!r.err && r.n < n_) r.err = Error::New("short write");
  if (r.err) {
    err_ = r.err;
    return err_;
  }
  n_ = 0;
  return {};
}

// ---- BufferedReader ----

void BufferedReader::Fill(int64_t want) {
  if (r_ > 0) {
    // Moves the unread bytes to the front so that up to kBufferedSize bytes can be gathered for
    // Peek.
    std::memmove(buf_, buf_ + r_, static_cast<size_t>(w_ - r_));
    w_ -= r_;
    r_ = 0;
  }
  while (w_ < want && !err_) {
    IOResult r = src_.Read({buf_ + w_, static_cast<size_t>(kBufferedSize - w_)});
    w_ += r.n;
    // Bytes from a read that also fails are kept, and the error only stops the loop; a single
    // empty read without an error stops it as well.
    if (r.err) err_ = r.err;
    else if (r.n == 0) {
      // A source that keeps returning nothing is treated as ended.
      err_ = Error::New("multiple Read calls return no data or error");
    }
  }
}

PeekResult BufferedReader::Peek(int64_t k) {
  if (k < 0) return {{}, Error::New("bufio: negative count")};
  // More than the whole buffer can never be gathered, so the buffered bytes come back with an
  // error and no read happens.
  if (k > kBufferedSize) return {{buf_ + r_, static_cast<size_t>(w_ - r_)}, Error::New("bufio: buffer full")};
  if (w_ - r_ < k) Fill(k);
  if (w_ - r_ < k) {
    Error e = err_;
    // A source error other than EOF is passed through, and a plain shortage is reported as EOF.
    if (Is(e, ErrEOF()) || !e) e = ErrEOF();
    return {{buf_ + r_, static_cast<size_t>(w_ - r_)}, e};
  }
  return {{buf_ + r_, static_cast<size_t>(k)}, {}};
}

IOResult BufferedReader::Discard(int64_t k) {
  if (k < 0) return {0, Error::New("bufio: negative count")};
  int64_t done = 0;
  while (k > 0) {
    if (w_ == r_) {
      Fill(1);
      // Returns the count discarded so far once the source gives nothing more.
      if (w_ == r_) return {done, err_ ? err_ : ErrEOF()};
    }
    const int64_t s = std::min(k, w_ - r_);
    r_ += s;
    k -= s;
    done += s;
  }
  return {done, {}};
}

IOResult BufferedReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  if (r_ == w_) {
    if (err_) return {0, err_};
    // Large reads go straight to the source.
    if (static_cast<int64_t>(p.size()) >= kBufferedSize) {
      IOResult r = src_.Read(p);
      if (r.err) err_ = r.err;
      return r;
    }
    r_ = w_ = 0;
    // At most one source read per call, so Read may return fewer bytes than asked even before the
    // end.
    IOResult r = src_.Read({buf_, static_cast<size_t>(kBufferedSize)});
    w_ = r.n;
    if (r.err) err_ = r.err;
    // When a failing read still brings bytes, they are returned now and err_ is reported once they
    // are drained.
    if (w_ == 0) return {0, err_};
  }
  const int64_t k = std::min<int64_t>(static_cast<int64_t>(p.size()), w_ - r_);
  std::memcpy(p.data(), buf_ + r_, static_cast<size_t>(k));
  r_ += k;
  return {k, {}};
}

IOResult SpanSource::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  if (pos_ >= b_.size()) return {0, ErrEOF()};
  // chunk_ caps every read so callers meet short reads; EOF comes only from a call made at the
  // end.
  const size_t k = std::min({p.size(), b_.size() - pos_, chunk_});
  std::memcpy(p.data(), b_.data() + pos_, k);
  pos_ += k;
  return {static_cast<int64_t>(k), {}};
}

}  // namespace pelorin::utils::buffer
