#include "internal/python/cryptoso/host_block.hpp"

#include <cstdlib>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include "pelorin/utils/secure_wipe.hpp"

namespace internal::python::cryptoso {

namespace {

constexpr size_t kHugePage = size_t{1} << 21;

// A block of at least `total` bytes that free() releases. From two huge pages
// up it starts on a huge-page boundary and spans whole huge pages, advised as
// such: every page of it can then be a huge page (a partial one at either end
// would be faulted in 4 KiB at a time); the spare end is never touched.
void* Allocate(size_t total) noexcept {
#ifdef MADV_HUGEPAGE
  if (total >= 2 * kHugePage && total <= SIZE_MAX - kHugePage) {
    const size_t whole = (total + kHugePage - 1) & ~(kHugePage - 1);
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, whole) != 0) return nullptr;
    madvise(p, whole, MADV_HUGEPAGE);  // advice only: without huge pages nothing changes
    return p;
  }
#endif
  return std::malloc(total);
}

}  // namespace

namespace detail {

HeapBlock& HeapBlock::operator=(HeapBlock&& o) noexcept {
  if (this != &o) {
    HeapBlock old(std::move(*this));
    p_ = std::exchange(o.p_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

HeapBlock::~HeapBlock() {
  if (p_ == nullptr) return;
  pelorin::utils::SecureWipe(p_, bytes_);
  std::free(p_);
}

}  // namespace detail

pelorin::utils::Result<HostBlock> HostBlock::New(uint64_t size) {
  const auto outOfMemory = [size] {
    return pelorin::utils::Errorf("out of memory: cannot allocate a result of {} bytes", size + 8);
  };
  if (size > SIZE_MAX - 8) return outOfMemory();
  const size_t total = static_cast<size_t>(size) + 8;
  void* p = Allocate(total);
  if (p == nullptr) return outOfMemory();
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(size >> (8 * i));
  HostBlock out;
  out.p_ = p;
  out.bytes_ = total;
  return out;
}

pelorin::utils::Result<HostText> HostText::New(size_t size) {
  // Plain malloc: texts are far smaller than tables, and the heap reuses
  // the memory of the last one where fresh huge pages would be zeroed anew.
  void* p = size < SIZE_MAX ? std::malloc(size + 1) : nullptr;
  if (p == nullptr) {
    return pelorin::utils::Errorf("out of memory: cannot allocate a result of {} bytes", static_cast<uint64_t>(size) + 1);
  }
  HostText out;
  out.p_ = p;
  out.bytes_ = size + 1;
  static_cast<char*>(p)[size] = '\0';
  return out;
}

}  // namespace internal::python::cryptoso
