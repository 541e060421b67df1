#pragma once
// Results handed to the host that are written in place: a length-prefixed
// C-heap block allocated once at its final size, filled directly by whoever
// makes the bytes (no intermediate copy, no zero-fill of memory about to be
// written), then handed over by ReturnHostBlock.
//
// Large blocks are advised as huge pages (the whole 2 MiB pages inside
// them): the first touch of fresh memory costs a page fault per page, and
// with 4 KiB pages that is most of the cost of a table of ciphertexts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "internal/python/cryptoso/frame.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"

namespace internal::python::cryptoso {

namespace detail {
// A block from the C heap that is wiped and freed unless released.
class HeapBlock {
 public:
  HeapBlock(HeapBlock&& o) noexcept : p_(std::exchange(o.p_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  HeapBlock& operator=(HeapBlock&& o) noexcept;
  // A block not handed over is wiped (it may hold a part of a secret) and freed.
  ~HeapBlock();

 protected:
  HeapBlock() = default;
  HeapBlock(void* p, size_t bytes) : p_(p), bytes_(bytes) {}
  // The block, now the caller's (freed with free()).
  void* ReleaseBlock() noexcept {
    bytes_ = 0;
    return std::exchange(p_, nullptr);
  }

  void* p_ = nullptr;
  size_t bytes_ = 0;
};
}  // namespace detail

class HostBlock : public detail::HeapBlock {
 public:
  HostBlock() = default;

  // A block of 8 + size bytes from malloc: the length prefix written, the
  // payload untouched. Fails with "out of memory: cannot allocate a result of
  // <8 + size> bytes" when the heap cannot serve it.
  static pelorin::utils::Result<HostBlock> New(uint64_t size);

  // The payload, after the prefix.
  std::span<uint8_t> Payload() { return {static_cast<uint8_t*>(p_) + 8, bytes_ - 8}; }
  // The block, now the caller's (freed with free()).
  void* Release() noexcept { return ReleaseBlock(); }
};

// Nothing to wipe: the block has been handed over.
inline void Wipe(HostBlock&) noexcept {}

// A NUL-terminated C-heap text allocated once at its final length (from
// malloc, without huge-page advice), filled in place, handed over by
// ReturnHostText.
class HostText : public detail::HeapBlock {
 public:
  HostText() = default;

  // size characters (untouched) and the NUL after them. Fails with "out of
  // memory: cannot allocate a result of <size + 1> bytes".
  static pelorin::utils::Result<HostText> New(size_t size);

  std::span<char> Chars() { return {static_cast<char*>(p_), bytes_ - 1}; }
  char* Release() noexcept { return static_cast<char*>(ReleaseBlock()); }
};

inline void Wipe(HostText&) noexcept {}

// The byte form of a value (BinarySize, WriteTo) written straight into a new
// block; the value's error wrapped in context (the allocation's unchanged).
template <class V>
pelorin::utils::Result<HostBlock> MarshalToBlock(const V& value, std::string_view context) {
  const int64_t size = value.BinarySize();
  pelorin::utils::Result<HostBlock> block = HostBlock::New(static_cast<uint64_t>(size));
  if (block.Failed()) return block.Err();
  pelorin::utils::buffer::Buffer b = pelorin::utils::buffer::Buffer::New(block.Value().Payload());
  pelorin::utils::buffer::IOResult r = value.WriteTo(static_cast<pelorin::utils::buffer::Writer&>(b));
  if (r.err) return pelorin::utils::Wrap(r.err, context);
  if (r.n != size) pelorin::utils::Panic("MarshalToBlock: the form is not BinarySize bytes");
  return block;
}

// body: () -> Result<HostBlock>; the block itself is the result.
template <Lock L = Lock::kExport, class F>
void* ReturnHostBlock(F&& body) noexcept {
  return detail::Run<L, void*>(std::forward<F>(body), [](HostBlock& b) { return b.Release(); }, nullptr);
}

// body: () -> Result<HostText>; the text itself is the result.
template <Lock L = Lock::kExport, class F>
char* ReturnHostText(F&& body) noexcept {
  return detail::Run<L, char*>(std::forward<F>(body), [](HostText& t) { return t.Release(); }, nullptr);
}

}  // namespace internal::python::cryptoso
