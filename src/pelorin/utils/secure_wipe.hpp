#pragma once
// Zeroing of memory that held secrets, in a way the optimiser keeps even when
// the memory is freed right after.
#include <cstddef>
#include <span>
#include <type_traits>

namespace pelorin::utils {

// Sets n bytes at p to zero (nothing for n == 0 or p == nullptr).
void SecureWipe(void* p, size_t n) noexcept;

// The bytes of a span of trivially copyable values.
template <class T>
void SecureWipe(std::span<T> s) noexcept {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_const_v<T>);
  SecureWipe(static_cast<void*>(s.data()), s.size_bytes());
}

}  // namespace pelorin::utils
