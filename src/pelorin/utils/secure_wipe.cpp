#include "pelorin/utils/secure_wipe.hpp"

#include <atomic>
#include <cstring>

namespace pelorin::utils {

void SecureWipe(void* p, size_t n) noexcept {
  if (p == nullptr || n == 0) return;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))
  explicit_bzero(p, n);
#else
  // Stores through a volatile pointer cannot be removed as dead.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace pelorin::utils
