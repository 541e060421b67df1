/*
 * Builds the process's XOF kernel registry: the libb2 reference and portable kernels always, and
 * the AVX2 and AVX-512 kernels only where they were compiled in, each with the CPU feature bits it
 * needs, passed together with Cpu() to the registry.
 */
#include "pelorin/utils/sampling/xof_kernels.hpp"

namespace pelorin::utils::sampling {

namespace {

constexpr XofKernel kLibb2{"libb2", &detail::XofBlocksLibb2};
constexpr XofKernel kPortable{"portable", &detail::XofBlocksPortable};
#if defined(PELORIN_XOF_X86_KERNELS)
constexpr XofKernel kAvx2{"avx2", &detail::XofBlocksAvx2};
#endif
#if defined(PELORIN_XOF_AVX512_KERNEL)
constexpr XofKernel kAvx512{"avx512", &detail::XofBlocksAvx512};
#endif

}  // namespace

const XofKernelRegistryT& XofKernelRegistry() {
  // A function-local static: the registry is built on the first call, and the language serialises
  // concurrent first calls.
  static const XofKernelRegistryT r({{&kLibb2},
                                     {&kPortable},
#if defined(PELORIN_XOF_X86_KERNELS)
                                     {&kAvx2, kCpuAvx2},
#endif
#if defined(PELORIN_XOF_AVX512_KERNEL)
                                     {&kAvx512, kCpuAvx512F | kCpuAvx512VL},
#endif
                                    },
                                    Cpu());
  return r;
}

}  // namespace pelorin::utils::sampling
