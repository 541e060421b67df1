#pragma once
// Map<K, T>: a map from an integer key (int64_t or uint64_t) to a value
// owned by the map.
//
// Byte form (little-endian): a 4-byte entry count e, then in ascending key
// order (signed order for int64_t keys, unsigned for uint64_t) each key as an
// 8-byte word (a signed key as its two's-complement bits) followed by the
// value's own byte form. A map therefore holds at most 2^32 - 1 entries;
// writing a larger one is refused.
//
// Errors of the count, a key or a value are returned as they came, with no
// words added.
#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/slices.hpp"
#include "pelorin/utils/structs/element.hpp"

namespace pelorin::utils::structs {

template <class K>
concept MapKey = std::same_as<K, int64_t> || std::same_as<K, uint64_t>;

// The largest entry count the 4-byte count field holds.
inline constexpr uint64_t kMaxMapEntries = 0xFFFFFFFFULL;

namespace detail {
inline Error CheckMapEntries(uint64_t entries) {
  if (entries > kMaxMapEntries) {
    return Errorf("cannot WriteTo: map of {} entries exceeds the 4-byte entry count (at most {})", entries,
                  kMaxMapEntries);
  }
  return {};
}
}  // namespace detail

template <MapKey K, class T>
class Map : public std::map<K, T> {
 public:
  using Base = std::map<K, T>;
  using Base::Base;
  Map() = default;
  Map(const Base& m) : Base(m) {}             // NOLINT
  Map(Base&& m) noexcept : Base(std::move(m)) {}  // NOLINT

  // 4 + the sum over the entries of (8 + the value's BinarySize).
  int64_t BinarySize() const
    requires BinarySizer<T>
  {
    int64_t n = 4;
    for (const auto& kv : *this) n += 8 + static_cast<int64_t>(kv.second.BinarySize());
    return n;
  }

  // Writes the count and the entries in ascending key order, then flushes w
  // once.
  buffer::IOResult WriteTo(buffer::Writer& w) const
    requires WriterTo<T>
  {
    if (Error e = detail::CheckMapEntries(static_cast<uint64_t>(this->size()))) return {0, e};
    IOResult res = buffer::WriteUint32(w, static_cast<uint32_t>(this->size()));
    if (res.err) return res;
    int64_t total = res.n;
    // A std::map iterates in ascending key order: the order GetSortedKeys gives.
    for (const auto& [key, value] : *this) {
      IOResult r = buffer::WriteUint64(w, static_cast<uint64_t>(key));
      total += r.n;
      if (r.err) return {total, r.err};
      r = value.WriteTo(w);
      total += r.n;
      if (r.err) return {total, r.err};
    }
    return {total, w.Flush()};
  }
  // Stream convention: a plain sink is wrapped in a 4096-byte buffered writer.
  buffer::IOResult WriteTo(buffer::Sink& s) const
    requires WriterTo<T>
  {
    return buffer::WithWriter(s, [this](buffer::Writer& w) { return WriteTo(w); });
  }

  // Reads the entries into this map: each value is read into a new T and
  // inserted under its key (replacing a value already there); entries the
  // map held before stay. A failed value is left out; the entries read
  // before it stay. The map's nodes are made one per entry read, so a large
  // stored count costs nothing until its entries arrive.
  buffer::IOResult ReadFrom(buffer::Reader& r)
    requires ReaderFrom<T>
  {
    uint32_t entries = 0;
    IOResult res = buffer::ReadUint32(r, &entries);
    if (res.err) return res;
    int64_t total = res.n;
    for (uint32_t i = 0; i < entries; ++i) {
      uint64_t word = 0;
      IOResult rr = buffer::ReadUint64(r, &word);
      total += rr.n;
      if (rr.err) return {total, rr.err};
      T value{};
      rr = value.ReadFrom(r);
      total += rr.n;
      if (rr.err) return {total, rr.err};
      this->insert_or_assign(static_cast<K>(word), std::move(value));
    }
    return {total, {}};
  }
  // Stream convention: a plain source is wrapped in a 4096-byte buffered reader.
  buffer::IOResult ReadFrom(buffer::Source& s)
    requires ReaderFrom<T>
  {
    return buffer::WithReader(s, [this](buffer::Reader& r) { return ReadFrom(r); });
  }

  Result<std::vector<uint8_t>> MarshalBinary() const
    requires BinarySizer<T> && WriterTo<T>
  {
    return buffer::MarshalBinary(*this);
  }
  // Bytes after the map are ignored.
  Error UnmarshalBinary(std::span<const uint8_t> data)
    requires ReaderFrom<T>
  {
    return buffer::UnmarshalBinary(*this, data);
  }

  // A new map holding a deep copy (CopyNew) of every value.
  Map CopyNew() const
    requires CopyNewer<T>
  {
    Map out;
    for (const auto& kv : *this) out.emplace_hint(out.end(), kv.first, detail::CopyElement(kv.second));
    return out;
  }
};

}  // namespace pelorin::utils::structs
