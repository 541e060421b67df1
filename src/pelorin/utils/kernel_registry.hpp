#pragma once
// The one shape of every kernel family (transforms, Montgomery row products,
// basis extension, extendable-output blocks).
//
// A family is a struct of function pointers with a `name`; its registry is a
// function-local static built on first use from a fixed candidate list:
// the reference kernel first, then from slowest to fastest. Each candidate
// says which processor features it needs (see cpu.hpp) and whether it may be
// chosen at all (a kernel kept for tests and benchmarks only is not).
//
//   Chosen()    the last choosable candidate whose features Cpu() allows;
//               with PELORIN_PORTABLE_KERNELS=1 only featureless ones qualify.
//   All()       every candidate the processor can run, forced or not, so the
//               word-for-word tests keep covering every kernel.
//   Reference() the first candidate.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "pelorin/utils/cpu.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::utils {

template <class Kernel>
struct KernelCandidate {
  const Kernel* kernel = nullptr;  // null: not compiled into this build
  CpuFeatureSet needs = 0;
  bool choosable = true;
};

template <class Kernel, size_t kMaxKernels = 4>
class KernelRegistry {
 public:
  KernelRegistry(std::initializer_list<KernelCandidate<Kernel>> candidates, const CpuInfo& cpu) {
    if (candidates.size() == 0 || candidates.begin()->kernel == nullptr || candidates.begin()->needs != 0)
      Panic("kernel registry: the first candidate must be a featureless reference kernel");
    if (candidates.size() > kMaxKernels) Panic("kernel registry: too many candidates");
    for (const KernelCandidate<Kernel>& c : candidates) {
      if (c.kernel == nullptr || !cpu.HardwareHas(c.needs)) continue;
      all_[count_++] = c.kernel;
      if (c.choosable && cpu.Has(c.needs)) chosen_ = c.kernel;
    }
    if (chosen_ == nullptr) chosen_ = all_[0];
  }

  const Kernel& Chosen() const { return *chosen_; }
  const Kernel& Reference() const { return *all_[0]; }
  std::span<const Kernel* const> All() const { return {all_.data(), count_}; }

 private:
  std::array<const Kernel*, kMaxKernels> all_{};
  size_t count_ = 0;
  const Kernel* chosen_ = nullptr;
};

}  // namespace pelorin::utils
