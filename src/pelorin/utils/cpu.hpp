#pragma once
// The one processor probe behind every kernel choice.
//
// The probe runs once, at first use, and its answer is kept for the life of
// the process. The environment variable PELORIN_PORTABLE_KERNELS, read at
// that same moment, set to "1" makes the probe report no optional feature:
// every kernel family then picks what it would pick on a processor without
// vector extensions (the portable code paths). Any other value, or no
// value, leaves the probe alone.
#include <cstdint>

namespace pelorin::utils {

// Optional instruction-set features a kernel may need (a bit set).
using CpuFeatureSet = uint32_t;
inline constexpr CpuFeatureSet kCpuAvx2 = 1u << 0;
inline constexpr CpuFeatureSet kCpuAvx512F = 1u << 1;
inline constexpr CpuFeatureSet kCpuAvx512DQ = 1u << 2;
inline constexpr CpuFeatureSet kCpuAvx512VL = 1u << 3;
inline constexpr CpuFeatureSet kCpuAvx512IFMA = 1u << 4;  // 52-bit multiply-add

struct CpuInfo {
  // What the processor offers (empty on processors without optional features
  // the kernels use, and in builds for other architectures).
  CpuFeatureSet hardware = 0;
  // What kernel choices may use: `hardware`, or nothing when forced portable.
  CpuFeatureSet usable = 0;
  // PELORIN_PORTABLE_KERNELS=1 was set at the probe.
  bool portableForced = false;

  bool Has(CpuFeatureSet need) const { return (usable & need) == need; }
  bool HardwareHas(CpuFeatureSet need) const { return (hardware & need) == need; }
};

// The probe's answer, computed once (thread-safe).
const CpuInfo& Cpu();

// The name of the environment variable.
inline constexpr const char* kPortableKernelsVariable = "PELORIN_PORTABLE_KERNELS";

namespace detail {
// The probe itself: the processor's features and the override given as the
// variable's value (null when unset). Cpu() calls it once with getenv.
CpuInfo ProbeCpu(const char* portableKernelsValue);
}  // namespace detail

}  // namespace pelorin::utils
