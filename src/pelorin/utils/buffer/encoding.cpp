/*
 * Encodes and decodes unsigned integers, and arrays of them, in little-endian byte order directly
 * in the buffers of a Writer or Reader. Writers check Available, encode into the prefix of
 * AvailableBuffer, then commit that prefix with Write, flushing first when room is short. Readers
 * Peek the bytes, decode them, then Discard exactly what was used. The int64 adapters at the end
 * call these and put a context in front of any error text.
 */
#include "pelorin/utils/buffer/encoding.hpp"

#include <algorithm>

namespace pelorin::utils::buffer {

namespace {

template <class U>
inline void PutLE(uint8_t* p, U v) {
  // Byte i gets bits 8i to 8i+7, so a uint32_t 0x11223344 is stored as 44 33 22 11 whatever the
  // host's byte order.
  for (size_t i = 0; i < sizeof(U); i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <class U>
inline U GetLE(const uint8_t* p) {
  U v = 0;
  // The inner cast widens the byte to U before the shift, so shifting by up to 56 bits for
  // uint64_t does not overflow an int.
  for (size_t i = 0; i < sizeof(U); i++) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return v;
}

template <class U>
IOResult WriteScalar(Writer& w, U c, const char* errmsg) {
  constexpr int64_t W = sizeof(U);
  // A scalar is never split across a flush: with fewer than W free bytes the writer is flushed
  // once and must then have room, else the call fails having written nothing.
  if (w.Available() < W) {
    if (Error e = w.Flush()) return {0, e};
    if (w.Available() < W) return {0, Error::New(errmsg)};
  }
  std::span<uint8_t> room = w.AvailableBuffer();
  PutLE<U>(room.data(), c);
  return w.Write(room.first(W));
}

template <class U>
IOResult WriteSlice(Writer& w, std::span<const U> s, const char* errmsg) {
  constexpr int64_t W = sizeof(U);
  int64_t total = 0;
  while (!s.empty()) {
    if (w.Available() < W) {
      if (Error e = w.Flush()) return {total, e};
      if (w.Available() < W) return {total, Error::New(errmsg)};
    }
    // m counts the whole elements that fit the free space; e.g. 10 free bytes with uint32_t gives
    // m = 2, leaving 2 bytes unused in this round.
    const auto m = static_cast<size_t>(w.Available() / W);
    const size_t k = std::min(m, s.size());
    std::span<uint8_t> room = w.AvailableBuffer();
    // On a little-endian host the in-memory layout already matches the encoded form, so one block
    // copy replaces encoding each element.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(room.data(), s.data(), k * W);
    } else {
      for (size_t i = 0; i < k; i++) PutLE<U>(room.data() + i * W, s[i]);
    }
    IOResult r = w.Write(room.first(k * W));
    total += r.n;
    if (r.err) return {total, r.err};
    s = s.subspan(k);
    // Flushing only when elements remain leaves the last chunk buffered, so a slice that fits the
    // free space needs no flush at all.
    if (s.empty()) break;
    if (Error e = w.Flush()) return {total, e};
  }
  return {total, {}};
}

template <class U>
IOResult ReadScalar(Reader& r, U* c, const char* nilmsg) {
  constexpr int64_t W = sizeof(U);
  // A null destination fails before anything is peeked, so the reader's position does not move.
  if (c == nullptr) return {0, Error::New(nilmsg)};
  PeekResult p = r.Peek(W);
  if (p.err) return {0, p.err};
  *c = GetLE<U>(p.bytes.data());
  // The value is decoded before Discard because the peeked view is valid only until the next call
  // on the reader.
  return r.Discard(W);
}

template <class U>
IOResult ReadSlice(Reader& r, std::span<U> c) {
  constexpr int64_t W = sizeof(U);
  int64_t total = 0;
  while (!c.empty()) {
    const int64_t want = static_cast<int64_t>(c.size()) * W;
    // Each round peeks at most Size bytes, the most one Peek can return; e.g. 100 uint64_t with
    // Size 256 peek 256 bytes, 32 elements, per round.
    const int64_t k = std::min(want, r.Size());
    PeekResult p = r.Peek(k);
    if (p.err) return {total + static_cast<int64_t>(p.bytes.size()), p.err};
    const auto m = static_cast<size_t>(static_cast<int64_t>(p.bytes.size()) / W);
    // Less than one element left and no more can come (a Buffer near its end).
    if (m == 0) return {total, ErrEOF()};
    const size_t take = std::min(m, c.size());
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(c.data(), p.bytes.data(), take * W);
    } else {
      for (size_t i = 0; i < take; i++) c[i] = GetLE<U>(p.bytes.data() + i * W);
    }
    // When this round completes c, only take*W bytes are discarded, so bytes after the last
    // element stay unread.
    if (take == c.size()) {
      IOResult d = r.Discard(static_cast<int64_t>(take) * W);
      return {total + d.n, d.err};
    }
    IOResult d = r.Discard(static_cast<int64_t>(p.bytes.size()));
    total += d.n;
    if (d.err) return {total, d.err};
    c = c.subspan(take);
  }
  return {total, {}};
}

}  // namespace

IOResult WriteUint8(Writer& w, uint8_t c) {
  if (w.Available() < 1) {
    if (Error e = w.Flush()) return {0, e};
    if (w.Available() < 1) return {0, Error::New("cannot WriteUint8: available buffer is zero even after flush")};
  }
  std::span<uint8_t> room = w.AvailableBuffer();
  room[0] = c;
  return w.Write(room.first(1));
}
IOResult WriteUint32(Writer& w, uint32_t c) {
  return WriteScalar<uint32_t>(w, c, "cannot WriteUint32: available buffer/4 is zero even after flush");
}
IOResult WriteUint64(Writer& w, uint64_t c) {
  return WriteScalar<uint64_t>(w, c, "cannot WriteUint64: available buffer/8 is zero even after flush");
}
IOResult WriteUint8Slice(Writer& w, std::span<const uint8_t> c) {
  return WriteSlice<uint8_t>(w, c, "cannot WriteUint8Slice: available buffer/2 is zero even after flush");
}
IOResult WriteUint16Slice(Writer& w, std::span<const uint16_t> c) {
  return WriteSlice<uint16_t>(w, c, "cannot WriteUint16Slice: available buffer/2 is zero even after flush");
}
IOResult WriteUint32Slice(Writer& w, std::span<const uint32_t> c) {
  return WriteSlice<uint32_t>(w, c, "cannot WriteUint32Slice: available buffer/4 is zero even after flush");
}
IOResult WriteUint64Slice(Writer& w, std::span<const uint64_t> c) {
  return WriteSlice<uint64_t>(w, c, "cannot WriteUint64Slice: available buffer/8 is zero even after flush");
}
IOResult Write(Writer& w, std::span<const uint8_t> c) { return w.Write(c); }

IOResult ReadUint8(Reader& r, uint8_t* c) { return ReadScalar<uint8_t>(r, c, "cannot ReadUint8: c is nil"); }
IOResult ReadUint32(Reader& r, uint32_t* c) { return ReadScalar<uint32_t>(r, c, "cannot ReadUint32: c is nil"); }
IOResult ReadUint64(Reader& r, uint64_t* c) { return ReadScalar<uint64_t>(r, c, "cannot ReadUint64: c is nil"); }
IOResult ReadUint8Slice(Reader& r, std::span<uint8_t> c) { return ReadSlice<uint8_t>(r, c); }
IOResult ReadUint16Slice(Reader& r, std::span<uint16_t> c) { return ReadSlice<uint16_t>(r, c); }
IOResult ReadUint32Slice(Reader& r, std::span<uint32_t> c) { return ReadSlice<uint32_t>(r, c); }
IOResult ReadUint64Slice(Reader& r, std::span<uint64_t> c) { return ReadSlice<uint64_t>(r, c); }

IOResult Read(Reader& r, std::span<uint8_t> c) {
  // Either every byte of c is copied and consumed or, when Peek fails, none is.
  PeekResult p = r.Peek(static_cast<int64_t>(c.size()));
  if (p.err) return {0, p.err};
  // The copy is skipped for an empty span, whose data pointer may be null.
  if (!c.empty()) std::memcpy(c.data(), p.bytes.data(), c.size());
  return r.Discard(static_cast<int64_t>(c.size()));
}

IOResult WriteAsUint64(Writer& w, int64_t v) {
  // The cast keeps the two's-complement bits, so -1 is written as eight 0xFF bytes.
  IOResult r = WriteUint64(w, static_cast<uint64_t>(v));
  if (r.err) r.err = Errorf("buffer.WriteAsUint64[int]: {}", r.err);
  return r;
}

IOResult ReadAsUint64(Reader& r, int64_t* v) {
  uint64_t u = 0;
  IOResult res = ReadUint64(r, &u);
  if (!res.err) {
    if constexpr (kLinux386) {
      // Values of 2^31 or more are refused; the error wraps ErrEOF(), so Is(err, ErrEOF()) holds
      // for them.
      if (u >= (uint64_t{1} << 31)) {
        res.err = Errorf("integer {} does not fit the platform integer: {}", u, ErrEOF());
      } else {
        *v = static_cast<int64_t>(u);
      }
    } else {
      *v = static_cast<int64_t>(u);
    }
  }
  if (res.err) res.err = Errorf("buffer.ReadAsUint64[int]: {}", res.err);
  return res;
}

IOResult WriteAsUint32(Writer& w, int64_t v) {
  // Only the low 32 bits of v are written; e.g. 2^32 + 5 is stored as 5.
  IOResult r = WriteUint32(w, static_cast<uint32_t>(v));
  if (r.err) r.err = Errorf("buffer.WriteAsUint32[int]: {}", r.err);
  return r;
}

IOResult ReadAsUint32(Reader& r, int64_t* v) {
  uint32_t u = 0;
  IOResult res = ReadUint32(r, &u);
  // The word is zero-extended, so four 0xFF bytes read back as 4294967295, never as -1.
  if (!res.err) *v = static_cast<int64_t>(u);
  if (res.err) res.err = Errorf("buffer.ReadAsUint32[int]: {}", res.err);
  return res;
}

}  // namespace pelorin::utils::buffer
