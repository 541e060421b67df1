#pragma once
// Little-endian integer writers and readers over Writer/Reader, and the
// typed adapters that view any integer or floating kind of the right width
// as raw unsigned words.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "pelorin/config.hpp"
#include "pelorin/utils/buffer/io.hpp"
#include "pelorin/utils/type_name.hpp"

namespace pelorin::utils::buffer {

IOResult WriteUint8(Writer& w, uint8_t c);
IOResult WriteUint32(Writer& w, uint32_t c);
IOResult WriteUint64(Writer& w, uint64_t c);
IOResult WriteUint8Slice(Writer& w, std::span<const uint8_t> c);
IOResult WriteUint16Slice(Writer& w, std::span<const uint16_t> c);
IOResult WriteUint32Slice(Writer& w, std::span<const uint32_t> c);
IOResult WriteUint64Slice(Writer& w, std::span<const uint64_t> c);
// One Write of the writer, its result passed on.
IOResult Write(Writer& w, std::span<const uint8_t> c);

IOResult ReadUint8(Reader& r, uint8_t* c);
IOResult ReadUint32(Reader& r, uint32_t* c);
IOResult ReadUint64(Reader& r, uint64_t* c);
IOResult ReadUint8Slice(Reader& r, std::span<uint8_t> c);
IOResult ReadUint16Slice(Reader& r, std::span<uint16_t> c);
IOResult ReadUint32Slice(Reader& r, std::span<uint32_t> c);
IOResult ReadUint64Slice(Reader& r, std::span<uint64_t> c);
// All or nothing: one Peek of len(c), a copy, one Discard.
IOResult Read(Reader& r, std::span<uint8_t> c);

// ---- typed adapters ----

namespace detail {
template <size_t W>
using UintOfWidth = std::conditional_t<
    W == 1, uint8_t, std::conditional_t<W == 2, uint16_t, std::conditional_t<W == 4, uint32_t, uint64_t>>>;

template <class T, size_t W>
concept OfWidth = (std::is_arithmetic_v<T> && sizeof(T) == W);

inline IOResult Adapt(IOResult r, const char* fn, const std::string& type) {
  if (r.err) r.err = Errorf("buffer.{}[{}]: {}", fn, type, r.err);
  return r;
}

template <size_t W>
IOResult WriteSliceW(Writer& w, std::span<const UintOfWidth<W>> s) {
  if constexpr (W == 1) return WriteUint8Slice(w, s);
  else if constexpr (W == 2) return WriteUint16Slice(w, s);
  else if constexpr (W == 4) return WriteUint32Slice(w, s);
  else return WriteUint64Slice(w, s);
}
template <size_t W>
IOResult ReadSliceW(Reader& r, std::span<UintOfWidth<W>> s) {
  if constexpr (W == 1) return ReadUint8Slice(r, s);
  else if constexpr (W == 2) return ReadUint16Slice(r, s);
  else if constexpr (W == 4) return ReadUint32Slice(r, s);
  else return ReadUint64Slice(r, s);
}
template <size_t W>
const char* WriteName() {
  if constexpr (W == 1) return "WriteAsUint8Slice";
  else if constexpr (W == 2) return "WriteAsUint16Slice";
  else if constexpr (W == 4) return "WriteAsUint32Slice";
  else return "WriteAsUint64Slice";
}
template <size_t W>
const char* ReadName() {
  if constexpr (W == 1) return "ReadAsUint8Slice";
  else if constexpr (W == 2) return "ReadAsUint16Slice";
  else if constexpr (W == 4) return "ReadAsUint32Slice";
  else return "ReadAsUint64Slice";
}
}  // namespace detail

// Writes a sequence of any arithmetic kind of width W as raw W-byte words.
template <size_t W, class T>
  requires detail::OfWidth<T, W>
IOResult WriteAsSlice(Writer& w, std::span<const T> s) {
  using U = detail::UintOfWidth<W>;
  std::span<const U> raw(reinterpret_cast<const U*>(s.data()), s.size());
  return detail::Adapt(detail::WriteSliceW<W>(w, raw), detail::WriteName<W>(), TypeName<T>());
}
template <size_t W, class T>
  requires detail::OfWidth<T, W>
IOResult ReadAsSlice(Reader& r, std::span<T> s) {
  using U = detail::UintOfWidth<W>;
  std::span<U> raw(reinterpret_cast<U*>(s.data()), s.size());
  return detail::Adapt(detail::ReadSliceW<W>(r, raw), detail::ReadName<W>(), TypeName<T>());
}

template <class T> IOResult WriteAsUint8Slice(Writer& w, std::span<const T> s) { return WriteAsSlice<1>(w, s); }
template <class T> IOResult WriteAsUint16Slice(Writer& w, std::span<const T> s) { return WriteAsSlice<2>(w, s); }
template <class T> IOResult WriteAsUint32Slice(Writer& w, std::span<const T> s) { return WriteAsSlice<4>(w, s); }
template <class T> IOResult WriteAsUint64Slice(Writer& w, std::span<const T> s) { return WriteAsSlice<8>(w, s); }
template <class T> IOResult ReadAsUint8Slice(Reader& r, std::span<T> s) { return ReadAsSlice<1>(r, s); }
template <class T> IOResult ReadAsUint16Slice(Reader& r, std::span<T> s) { return ReadAsSlice<2>(r, s); }
template <class T> IOResult ReadAsUint32Slice(Reader& r, std::span<T> s) { return ReadAsSlice<4>(r, s); }
template <class T> IOResult ReadAsUint64Slice(Reader& r, std::span<T> s) { return ReadAsSlice<8>(r, s); }

// The platform integer (counts, row counts, integer fields) as an 8-byte
// word: "buffer.WriteAsUint64[int]: ...".
IOResult WriteAsUint64(Writer& w, int64_t v);
// Reads an 8-byte word as the platform integer. In the 32-bit flavour the
// platform integer is 32 bits wide: a word whose high half is not zero, or
// whose low half is 2^31 or more, is refused as a truncated form (its
// innermost cause is ErrEOF()) instead of being silently cut to 32 bits.
IOResult ReadAsUint64(Reader& r, int64_t* v);
IOResult WriteAsUint32(Writer& w, int64_t v);
IOResult ReadAsUint32(Reader& r, int64_t* v);

// Bitwise equality of two sequences of a 1-, 2-, 4- or 8-byte kind (NaN
// equals the same NaN, +0 differs from -0).
template <class T>
  requires std::is_arithmetic_v<T>
bool EqualAsUintSlice(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size()) return false;
  if (a.data() == b.data()) return true;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace pelorin::utils::buffer
