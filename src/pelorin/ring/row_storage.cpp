// The row pool: power-of-two blocks carved from 2 MiB-aligned slabs.
//
// Bookkeeping lives outside the slabs (a slab holds at most 32 blocks, so one
// 32-bit mask records which are free), so a block's memory is only ever
// touched by its user. A freed block is found again from its address through
// an ordered map of slab bases.
//
// Carving (b = block size, c = kColourBytes):
//   b <= 2 MiB: slab of max(2 MiB, 16 b) bytes, blocks at i * (b + c) for
//               i < min(32, slab / (b + c)) (15 blocks; 30 for 64 KiB).
//               With c = 4 KiB + 64, block i starts at i * 64 modulo 4 KiB and
//               at i * c modulo 128 KiB: distinct cache sets for every block.
//   b >  2 MiB: one block, slab of exactly b bytes.
#include "pelorin/ring/row_storage.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define MORVEL_ROW_POOL_MMAP 1
#endif

namespace pelorin::ring {

namespace {

constexpr int kMinShift = 16;
static_assert(RowPool::kMinBlockBytes == size_t{1} << kMinShift);
constexpr int kClasses = static_cast<int>(sizeof(size_t) * 8 - 2) - kMinShift + 1;

// Slab size, block distance and block count for blocks of b bytes.
struct Layout {
  size_t slab_bytes, stride;
  uint32_t blocks;
};
Layout LayoutFor(size_t b) {
  if (b > RowPool::kSlabBytes) return {b, b, 1};
  const size_t slab = std::max(RowPool::kSlabBytes, 16 * b);
  const size_t stride = b + RowPool::kColourBytes;
  return {slab, stride, static_cast<uint32_t>(std::min<size_t>(32, slab / stride))};
}

// A zeroed-on-first-touch region of `bytes` (a multiple of kSlabBytes), aligned
// to kSlabBytes; nullptr when the system refuses.
void* MapAligned(size_t bytes) {
  constexpr size_t kAlign = RowPool::kSlabBytes;
#ifdef MORVEL_ROW_POOL_MMAP
  if (bytes > SIZE_MAX - kAlign) return nullptr;
  // Over-map by one alignment unit and trim both ends.
  const size_t len = bytes + kAlign;
  void* raw = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kAlign - 1) & ~uintptr_t{kAlign - 1};
  const size_t head = aligned - start;
  const size_t tail = len - head - bytes;
  if (head != 0) munmap(raw, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Advice only: without transparent huge pages the slab still works.
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
#else
  return ::operator new(bytes, std::align_val_t{kAlign}, std::nothrow);
#endif
}

// Lets the system take the pages of a region when it needs memory, keeping
// the mapping; false where it cannot.
bool FreeLazily(void* p, size_t bytes) noexcept {
#if defined(MORVEL_ROW_POOL_MMAP) && defined(MADV_FREE)
  return madvise(p, bytes, MADV_FREE) == 0;
#else
  (void)p;
  (void)bytes;
  return false;
#endif
}

void UnmapAligned(void* p, size_t bytes) noexcept {
#ifdef MORVEL_ROW_POOL_MMAP
  munmap(p, bytes);
#else
  (void)bytes;
  ::operator delete(p, std::align_val_t{RowPool::kSlabBytes});
#endif
}

int ClassOf(size_t block_bytes) { return std::countr_zero(block_bytes) - kMinShift; }

[[noreturn]] void BadFree(const void* p, size_t bytes) noexcept {
  std::fprintf(stderr, "row pool: free of %p (%zu bytes) that the pool did not hand out\n", p, bytes);
  std::abort();
}

}  // namespace

struct RowPool::State {
  struct Slab {
    uintptr_t base = 0;
    size_t bytes = 0;        // mapping size
    size_t block_bytes = 0;  // block size of the current carving
    size_t stride = 0;       // distance between its blocks
    uint32_t blocks = 0;     // 1..32
    uint32_t free_mask = 0;  // bit i set: block i is free
    bool lazy = false;       // idle and freed lazily
    Slab* prev = nullptr;    // links of the one list the slab is on, if any
    Slab* next = nullptr;
    uint32_t FullMask() const { return blocks == 32 ? ~uint32_t{0} : (uint32_t{1} << blocks) - 1; }
  };

  // Intrusive list, so moving a slab between lists never allocates (Free
  // cannot fail).
  struct List {
    Slab* head = nullptr;
    void PushFront(Slab* s) noexcept {
      s->prev = nullptr;
      s->next = head;
      if (head != nullptr) head->prev = s;
      head = s;
    }
    void Remove(Slab* s) noexcept {
      (s->prev != nullptr ? s->prev->next : head) = s->next;
      if (s->next != nullptr) s->next->prev = s->prev;
      s->prev = s->next = nullptr;
    }
  };

  size_t retain_bytes = 0;
  size_t lazy_bytes = 0;
  std::mutex mu;
  std::map<uintptr_t, Slab> slabs;  // by base address; nodes are stable
  List partial[kClasses];           // some blocks free, some in use
  List idle;                        // every block free; most recent first
  Stats stats;

  // An idle slab of the given mapping size, taken off the idle list.
  Slab* TakeIdle(size_t map_bytes) noexcept {
    for (Slab* s = idle.head; s != nullptr; s = s->next) {
      if (s->bytes != map_bytes) continue;
      idle.Remove(s);
      (s->lazy ? stats.lazy_bytes : stats.idle_bytes) -= s->bytes;
      s->lazy = false;
      return s;
    }
    return nullptr;
  }

  Slab* MapSlab(size_t map_bytes) {
    void* p = MapAligned(map_bytes);
    if (p == nullptr) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    Slab* s;
    try {
      s = &slabs[base];
    } catch (...) {
      UnmapAligned(p, map_bytes);
      throw;
    }
    s->base = base;
    s->bytes = map_bytes;
    stats.mapped_bytes += map_bytes;
    stats.slabs++;
    stats.slabs_mapped++;
    return s;
  }

  void Unmap(Slab* s) noexcept {
    stats.mapped_bytes -= s->bytes;
    stats.slabs--;
    const uintptr_t base = s->base;
    UnmapAligned(reinterpret_cast<void*>(base), s->bytes);
    slabs.erase(base);
  }

  static void Carve(Slab* s, size_t block_bytes, const Layout& layout) noexcept {
    s->block_bytes = block_bytes;
    s->stride = layout.stride;
    s->blocks = layout.blocks;
    s->free_mask = s->FullMask();
  }
};

RowPool::RowPool(size_t retain_bytes, size_t lazy_bytes) : state_(std::make_unique<State>()) {
  state_->retain_bytes = retain_bytes;
  state_->lazy_bytes = lazy_bytes;
}

RowPool::~RowPool() {
  for (auto& [base, s] : state_->slabs) UnmapAligned(reinterpret_cast<void*>(base), s.bytes);
}

size_t RowPool::BlockBytes(size_t bytes) { return std::max(kMinBlockBytes, std::bit_ceil(bytes)); }

void* RowPool::Allocate(size_t bytes) {
  if (bytes > kMaxBlockBytes) throw std::bad_alloc();
  const size_t block = BlockBytes(bytes);
  const int c = ClassOf(block);
  State& st = *state_;
  std::lock_guard lock(st.mu);
  State::Slab* s = st.partial[c].head;
  if (s == nullptr) {
    const Layout layout = LayoutFor(block);
    s = st.TakeIdle(layout.slab_bytes);
    if (s == nullptr) s = st.MapSlab(layout.slab_bytes);
    State::Carve(s, block, layout);
    if (s->blocks > 1) st.partial[c].PushFront(s);
  }
  const int i = std::countr_zero(s->free_mask);
  s->free_mask &= ~(uint32_t{1} << i);
  if (s->free_mask == 0 && s->blocks > 1) st.partial[c].Remove(s);
  st.stats.in_use_bytes += block;
  return reinterpret_cast<void*>(s->base + static_cast<uintptr_t>(i) * s->stride);
}

void RowPool::Free(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > kMaxBlockBytes) BadFree(p, bytes);
  const size_t block = BlockBytes(bytes);
  const int c = ClassOf(block);
  const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  State& st = *state_;
  std::lock_guard lock(st.mu);
  auto it = st.slabs.upper_bound(addr);  // first slab above the block
  if (it == st.slabs.begin()) BadFree(p, bytes);
  State::Slab* s = &std::prev(it)->second;
  const uintptr_t off = addr - s->base;
  if (s->block_bytes != block || off % s->stride != 0 || off / s->stride >= s->blocks) BadFree(p, bytes);
  const uint32_t bit = uint32_t{1} << (off / s->stride);
  if ((s->free_mask & bit) != 0) BadFree(p, bytes);  // already free
  const bool was_full = s->free_mask == 0;
  s->free_mask |= bit;
  st.stats.in_use_bytes -= block;
  if (s->free_mask != s->FullMask()) {
    if (was_full) st.partial[c].PushFront(s);
    return;
  }
  // Every block is free now. A one-block slab was on no list; a larger one was
  // partially used until this free.
  if (s->blocks > 1) st.partial[c].Remove(s);
  if (st.stats.idle_bytes + s->bytes <= st.retain_bytes) {
    st.idle.PushFront(s);
    st.stats.idle_bytes += s->bytes;
  } else if (st.stats.lazy_bytes + s->bytes <= st.lazy_bytes && FreeLazily(reinterpret_cast<void*>(s->base), s->bytes)) {
    s->lazy = true;
    st.idle.PushFront(s);
    st.stats.lazy_bytes += s->bytes;
  } else {
    st.Unmap(s);
  }
}

RowPool::Stats RowPool::GetStats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

void RowPool::LockForFork() noexcept { state_->mu.lock(); }
void RowPool::UnlockAfterFork() noexcept { state_->mu.unlock(); }

RowPool& GlobalRowPool() {
  // 256 MiB of idle slabs kept as they are, and 2 GiB more freed lazily: a
  // table of ciphertexts made again and again (a few hundred MiB to a GiB)
  // reuses its memory instead of having the kernel fault in and zero it
  // anew, which cost more than the encryption itself (64 MiB and 128 MiB in
  // a 32-bit address space).
  static RowPool* pool = sizeof(void*) >= 8 ? new RowPool(size_t{256} << 20, size_t{2} << 30)
                                            : new RowPool(size_t{64} << 20, size_t{128} << 20);
  return *pool;
}

namespace detail {

#if defined(MORVEL_SANITIZE) || defined(__SANITIZE_ADDRESS__)
constexpr bool kRowsUsePool = false;
#else
constexpr bool kRowsUsePool = true;
#endif

bool RowsUsePool() noexcept { return kRowsUsePool; }

void* AllocateRowBytes(size_t bytes) {
  if (kRowsUsePool && bytes >= RowPool::kMinBlockBytes) return GlobalRowPool().Allocate(bytes);
  return ::operator new(bytes);
}

void FreeRowBytes(void* p, size_t bytes) noexcept {
  if (kRowsUsePool && bytes >= RowPool::kMinBlockBytes) {
    GlobalRowPool().Free(p, bytes);
  } else {
    // Unsized: the sized form is only declared where the compiler enables
    // sized deallocation, and the heap does not need the size.
    ::operator delete(p);
  }
}

}  // namespace detail

}  // namespace pelorin::ring
