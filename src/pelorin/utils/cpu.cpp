/*
 * Detects optional x86 vector features once per process and derives the usable set from them,
 * which is empty when the portable-kernels variable is exactly "1".
 */
#include "pelorin/utils/cpu.hpp"

#include <cstdlib>
#include <cstring>

namespace pelorin::utils {

namespace {

CpuFeatureSet ProbeHardware() {
  CpuFeatureSet f = 0;
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  // Must run before __builtin_cpu_supports; other compilers or architectures skip this block and
  // report no feature.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) f |= kCpuAvx2;
  if (__builtin_cpu_supports("avx512f")) f |= kCpuAvx512F;
  if (__builtin_cpu_supports("avx512dq")) f |= kCpuAvx512DQ;
  if (__builtin_cpu_supports("avx512vl")) f |= kCpuAvx512VL;
  if (__builtin_cpu_supports("avx512ifma")) f |= kCpuAvx512IFMA;
#endif
  return f;
}

}  // namespace

namespace detail {

CpuInfo ProbeCpu(const char* portableKernelsValue) {
  CpuInfo c;
  c.hardware = ProbeHardware();
  // Only the exact string "1" forces portable kernels; "01" or "true" leave the probe alone.
  c.portableForced = portableKernelsValue != nullptr && std::strcmp(portableKernelsValue, "1") == 0;
  c.usable = c.portableForced ? 0 : c.hardware;
  return c;
}

}  // namespace detail

const CpuInfo& Cpu() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, under the static's initialisation guard
  static const CpuInfo info = detail::ProbeCpu(std::getenv(kPortableKernelsVariable));
  return info;
}

}  // namespace pelorin::utils
