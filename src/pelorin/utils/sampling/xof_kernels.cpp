#include "pelorin/utils/sampling/xof_kernels.hpp"

#include <array>

namespace pelorin::utils::sampling {

namespace {

bool Always() { return true; }

#if defined(PELORIN_XOF_X86_KERNELS)
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif
#if defined(PELORIN_XOF_AVX512_KERNEL)
bool HasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}
#endif

// Reference first, then from slowest to fastest.
constexpr std::array kKernels = {
    XofKernel{"libb2", &detail::XofBlocksLibb2, &Always},
    XofKernel{"portable", &detail::XofBlocksPortable, &Always},
#if defined(PELORIN_XOF_X86_KERNELS)
    XofKernel{"avx2", &detail::XofBlocksAvx2, &HasAvx2},
#endif
#if defined(PELORIN_XOF_AVX512_KERNEL)
    XofKernel{"avx512", &detail::XofBlocksAvx512, &HasAvx512},
#endif
};

}  // namespace

std::span<const XofKernel> XofKernels() { return kKernels; }

const XofKernel& ReferenceXofKernel() { return kKernels[0]; }

const XofKernel& DefaultXofKernel() {
  static const XofKernel& chosen = [] () -> const XofKernel& {
    for (size_t i = kKernels.size(); i-- > 1;) {
      if (kKernels[i].supported()) return kKernels[i];
    }
    return kKernels[0];
  }();
  return chosen;
}

}  // namespace pelorin::utils::sampling
