#pragma once
// Small generic helpers on sequences and values: minimum and maximum, the
// shared-storage tests, bit reversal of indexes and of sequences, rotation,
// distinctness, the absent-value test, and the sorted keys of a map.
//
// Sequences are any contiguous range (std::vector, std::span, arrays). The
// in-place helpers take the range by forwarding reference so that both a
// vector and a span view of one can be passed.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::utils {

// ---- minimum and maximum ----

// The smaller of a and b (a when they are equal).
template <class T>
  requires std::totally_ordered<T>
constexpr T Min(T a, T b) {
  return b < a ? b : a;
}

// The larger of a and b (a when they are equal).
template <class T>
  requires std::totally_ordered<T>
constexpr T Max(T a, T b) {
  return a < b ? b : a;
}

// ---- shared storage ----

namespace detail {
// One past the last element of the storage a sequence may use: a vector's
// reserved storage (its capacity), a view's own elements otherwise.
template <class T, class A>
const T* StorageEnd(const std::vector<T, A>& v) {
  return v.capacity() == 0 ? nullptr : v.data() + v.capacity();
}
template <std::ranges::contiguous_range R>
auto StorageEnd(const R& r) {
  const auto n = std::ranges::size(r);
  using P = decltype(std::ranges::data(r) + n);
  return n == 0 ? P(nullptr) : std::ranges::data(r) + n;
}
}  // namespace detail

// True when both sequences have storage and that storage ends at the same
// element, that is, when the two are views of one array. For vectors this
// holds only for one vector and itself; for spans of equal length it holds
// only for the same view.
template <std::ranges::contiguous_range A, std::ranges::contiguous_range B>
bool Alias1D(const A& a, const B& b) {
  const auto* ea = detail::StorageEnd(a);
  const auto* eb = detail::StorageEnd(b);
  return ea != nullptr && eb != nullptr &&
         static_cast<const void*>(ea) == static_cast<const void*>(eb);
}

// Alias1D of the two outer sequences (the sequences of rows), not of the rows.
template <std::ranges::contiguous_range A, std::ranges::contiguous_range B>
bool Alias2D(const A& a, const B& b) {
  return Alias1D(a, b);
}

// ---- bit reversal ----

// The low bitLen bits of index in reverse order (0 for bitLen 0). Bits at or
// above bitLen do not reach the result. bitLen is in [0, 64].
template <class T>
  requires(std::same_as<T, int64_t> || std::same_as<T, uint64_t> || std::same_as<T, int> ||
           std::same_as<T, uint32_t>)
constexpr T BitReverse64(T index, int bitLen) {
  if (bitLen <= 0) return T(0);
  uint64_t x = static_cast<uint64_t>(index);
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  x = ((x >> 8) & 0x00FF00FF00FF00FFULL) | ((x & 0x00FF00FF00FF00FFULL) << 8);
  x = ((x >> 16) & 0x0000FFFF0000FFFFULL) | ((x & 0x0000FFFF0000FFFFULL) << 16);
  x = (x >> 32) | (x << 32);
  if (bitLen < 64) x >>= (64 - bitLen);
  return static_cast<T>(x);
}

// Permutes s[0, N) in place by bit-reversed index (N a power of two, at
// most len(s)): afterwards s[i] holds the former s[rev(i)], rev reversing the
// log2 N low bits. Elements from N on are untouched. Applying it twice
// restores s. Any other N would index outside s: a programming fault.
template <std::ranges::contiguous_range R>
void BitReverseInPlaceSlice(R&& s, int64_t N) {
  if (N < 0 || static_cast<uint64_t>(N) > static_cast<uint64_t>(std::ranges::size(s)) ||
      (N & (N - 1)) != 0) {
    Panicf("cannot BitReverseInPlaceSlice: N = {} is not a power of two at most the length {}", N,
           std::ranges::size(s));
  }
  auto* p = std::ranges::data(s);
  int64_t j = 0;
  for (int64_t i = 1; i < N; ++i) {
    int64_t bit = N >> 1;
    while (j >= bit && bit > 0) {
      j -= bit;
      bit >>= 1;
    }
    j += bit;
    if (i < j) {
      using std::swap;  // a type's own swap where it has one
      swap(p[i], p[j]);
    }
  }
}

// ---- rotation ----

// Greatest common divisor by Euclid's algorithm.
template <std::integral T>
constexpr T GCD(T a, T b) {
  while (b != 0) {
    T t = a % b;
    a = b;
    b = t;
  }
  return a;
}

namespace detail {
// k reduced into [0, n), n > 0 (a shift of -1 rotates right by one).
constexpr int64_t ReduceShift(int64_t k, int64_t n) {
  int64_t r = k % n;
  return r < 0 ? r + n : r;
}
}  // namespace detail

// Rotates s left by k in place (s[i] takes the former s[(i + k) mod n]),
// with constant extra storage. An empty s is left as it is.
template <std::ranges::contiguous_range R>
void RotateSliceInPlace(R&& s, int64_t k) {
  const auto n = static_cast<int64_t>(std::ranges::size(s));
  if (n == 0) return;
  k = detail::ReduceShift(k, n);
  if (k == 0) return;
  auto* p = std::ranges::data(s);
  const int64_t g = GCD(k, n);
  // Each of the g cycles i, i+k, i+2k, ... (mod n) is walked once.
  for (int64_t i = 0; i < g; ++i) {
    auto t = std::move(p[i]);
    int64_t x = i;
    for (;;) {
      int64_t y = x + k;
      if (y >= n) y -= n;
      if (y == i) break;
      p[x] = std::move(p[y]);
      x = y;
    }
    p[x] = std::move(t);
  }
}

// sout receives s rotated left by k: sout[i] = s[(i + k) mod n]. When s and
// sout are the same sequence it rotates in place; otherwise they must not
// overlap. Different lengths are a programming fault.
template <std::ranges::contiguous_range In, std::ranges::contiguous_range Out>
void RotateSliceAllocFree(const In& s, int64_t k, Out&& sout) {
  const auto n = static_cast<int64_t>(std::ranges::size(s));
  if (n != static_cast<int64_t>(std::ranges::size(sout))) {
    if constexpr (kLinux386) {
      Panic("cannot RotateUint64SliceAllocFree: s and sout of different lengths");
    } else {
      Panic("cannot RotateSliceAllocFree: s and sout of different lengths");
    }
  }
  if (n == 0) return;
  const auto* src = std::ranges::data(s);
  auto* dst = std::ranges::data(sout);
  if (static_cast<const void*>(src) == static_cast<const void*>(dst)) {
    RotateSliceInPlace(sout, k);
    return;
  }
  std::less<const void*> lt;
  if (lt(static_cast<const void*>(src), static_cast<const void*>(dst + n)) &&
      lt(static_cast<const void*>(dst), static_cast<const void*>(src + n))) {
    Panic("cannot RotateSliceAllocFree: s and sout overlap");
  }
  k = detail::ReduceShift(k, n);
  std::copy(src + k, src + n, dst);
  std::copy(src, src + k, dst + (n - k));
}

// ---- distinctness ----

// True when no value occurs twice (an empty sequence gives true).
template <std::ranges::input_range R>
bool AllDistinct(const R& s) {
  using V = std::ranges::range_value_t<R>;
  if constexpr (requires(const V& v) { std::hash<V>{}(v); }) {
    std::unordered_set<V> seen;
    for (const auto& v : s) {
      if (!seen.insert(v).second) return false;
    }
    return true;
  } else if constexpr (std::totally_ordered<V>) {
    std::set<V> seen;
    for (const auto& v : s) {
      if (!seen.insert(v).second) return false;
    }
    return true;
  } else {
    std::vector<const V*> seen;
    for (const auto& v : s) {
      for (const V* w : seen) {
        if (*w == v) return false;
      }
      seen.push_back(&v);
    }
    return true;
  }
}

// ---- absent values ----

// True when x holds no value: a null pointer (raw or smart), an empty
// function, an empty optional, nullptr itself. Plain values (numbers,
// records) have no absent state and do not compile.
inline constexpr bool IsNil(std::nullptr_t) { return true; }
template <class T>
constexpr bool IsNil(T* p) {
  return p == nullptr;
}
template <class T>
bool IsNil(const std::shared_ptr<T>& p) {
  return p == nullptr;
}
template <class T, class D>
bool IsNil(const std::unique_ptr<T, D>& p) {
  return p == nullptr;
}
template <class T>
bool IsNil(const std::weak_ptr<T>& p) {
  return p.expired();
}
template <class F>
bool IsNil(const std::function<F>& f) {
  return !f;
}
template <class T>
bool IsNil(const std::optional<T>& o) {
  if (!o) return true;
  if constexpr (requires { IsNil(*o); }) {
    return IsNil(*o);
  } else {
    return false;
  }
}

// ---- map keys ----

// The keys of m in its iteration order.
template <class M>
std::vector<typename M::key_type> GetKeys(const M& m) {
  std::vector<typename M::key_type> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.first);
  return keys;
}

// Sorts s in place in ascending order ("less than").
template <std::ranges::random_access_range R>
void SortSlice(R&& s) {
  std::ranges::sort(s);
}

// All keys of m in ascending order: signed order for signed keys (-1 before
// 0), unsigned order for unsigned keys (2^63 after 1).
template <class M>
  requires std::integral<typename M::key_type>
std::vector<typename M::key_type> GetSortedKeys(const M& m) {
  auto keys = GetKeys(m);
  SortSlice(keys);
  return keys;
}

// GetSortedKeys of an absent map: the empty sequence.
template <class M>
  requires std::integral<typename M::key_type>
std::vector<typename M::key_type> GetSortedKeys(const M* m) {
  if (m == nullptr) return {};
  return GetSortedKeys(*m);
}

}  // namespace pelorin::utils
