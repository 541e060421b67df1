#pragma once
// Storage for polynomial rows.
//
// A row at the usual ring degrees is 64 KiB to 1 MiB, and key generation or
// encryption into fresh objects allocates many of them. Fresh memory costs a
// page fault per 4 KiB page on first touch, which made allocating a key cost
// several times the arithmetic that fills it. Rows of 64 KiB or more are
// therefore served from a process-wide pool of blocks carved from 2 MiB-aligned
// slabs (advised as huge pages where the system has them) and recycled when
// rows are freed. Smaller rows go to ::operator new.
//
// Builds with MORVEL_SANITIZE (or any AddressSanitizer build) give every row
// its own ::operator new allocation, so row overflows are still caught; the
// pool keeps its own interface (RowPool) and is tested in every build.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace pelorin::ring {

// A pool of power-of-two blocks from 64 KiB up. Blocks up to 2 MiB are carved
// from slabs that hold 15 of them (30 of 64 KiB in 2 MiB); larger blocks get a
// slab of their own. Slabs are 2 MiB-aligned, so they can be backed by huge
// pages. A freed block returns to its slab; a slab whose blocks are all free
// is kept for reuse (by any block size with the same slab size) while the idle
// slabs total at most the retention bound. Beyond it, an idle slab is handed
// back to the system lazily where it can be (MADV_FREE: the kernel takes its
// pages only when memory runs short, and a reuse before then pays no page
// fault and no zeroing) while the lazily freed slabs total at most a second
// bound, and unmapped otherwise. All members are thread-safe.
//
// Blocks of a slab lie one page and one cache line apart beyond their size, so
// their starts fall on different cache sets: kernels and samplers touch many
// rows at the same index at once, and rows that all start at the same offset
// modulo a cache's set stride (4 KiB for a first-level cache, 128 KiB for an
// 8-way 1 MiB second level) evict each other.
class RowPool {
 public:
  // Smallest block; requests below it do not belong in the pool.
  static constexpr size_t kMinBlockBytes = size_t{1} << 16;
  // Slab alignment, and the size of the smallest slab.
  static constexpr size_t kSlabBytes = size_t{1} << 21;
  // Extra distance between consecutive blocks of a slab.
  static constexpr size_t kColourBytes = 4096 + 64;
  // Largest block: 1/4 of the address space.
  static constexpr size_t kMaxBlockBytes = size_t{1} << (sizeof(size_t) * 8 - 2);

  struct Stats {
    uint64_t mapped_bytes = 0;  // all slabs currently mapped
    uint64_t in_use_bytes = 0;  // blocks handed out and not yet freed
    uint64_t idle_bytes = 0;    // slabs whose blocks are all free (kept for reuse)
    uint64_t lazy_bytes = 0;    // idle slabs freed lazily (kept mapped, not counted in idle_bytes)
    uint64_t slabs = 0;         // slabs currently mapped
    uint64_t slabs_mapped = 0;  // slabs mapped since the pool was made
  };

  // retain_bytes bounds the idle slabs kept as they are, lazy_bytes those
  // freed lazily beyond them (0 where the system cannot free lazily).
  explicit RowPool(size_t retain_bytes, size_t lazy_bytes = 0);
  // Unmaps every slab; blocks still handed out become invalid.
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  // A block of at least `bytes` bytes (rounded up to a power of two, at least
  // kMinBlockBytes), aligned to 64 bytes (to kSlabBytes above 2 MiB).
  // Throws std::bad_alloc when the request exceeds kMaxBlockBytes or the system
  // refuses memory.
  void* Allocate(size_t bytes);
  // Returns a block; `bytes` is the size given to Allocate. Freeing anything
  // else aborts the process.
  void Free(void* p, size_t bytes) noexcept;
  Stats GetStats() const;

  // For a process that forks while other threads may allocate or free rows:
  // the pool's lock, held from just before the fork until just after it, in
  // the parent and in the child, so that the child never inherits it held
  // by a thread it does not have. The layer that registers fork handlers
  // calls these (this one registers none); the thread that holds the lock
  // allocates and frees no rows meanwhile.
  void LockForFork() noexcept;
  void UnlockAfterFork() noexcept;

  // The block size serving a request of `bytes` (0 < bytes <= kMaxBlockBytes).
  static size_t BlockBytes(size_t bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide pool that rows use (never destroyed, so rows in static
// objects can be freed at exit). Made on the first call; code that forks
// while other threads may use rows calls it once beforehand, since a child
// forked while another thread is making it would wait for it for good.
RowPool& GlobalRowPool();

namespace detail {
// True when rows take the pool (false in sanitizer builds).
bool RowsUsePool() noexcept;
void* AllocateRowBytes(size_t bytes);
void FreeRowBytes(void* p, size_t bytes) noexcept;
}  // namespace detail

// Standard allocator for rows: small requests from ::operator new, large ones
// from GlobalRowPool(). Stateless, so all instances are interchangeable.
template <class T>
struct RowAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  RowAllocator() noexcept = default;
  template <class U>
  RowAllocator(const RowAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(detail::AllocateRowBytes(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { detail::FreeRowBytes(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const RowAllocator<U>&) const noexcept {
    return true;
  }
};

// One row of residues.
using Row = std::vector<uint64_t, RowAllocator<uint64_t>>;

// Rows compare equal to plain vectors holding the same words.
inline bool operator==(const Row& a, const std::vector<uint64_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace pelorin::ring
