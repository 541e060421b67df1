// Every kernel family of the ring takes the processor probe's choice, and
// PELORIN_PORTABLE_KERNELS=1 (the test suite also runs with it) gives the
// kernels of a processor without vector extensions.
#include <gtest/gtest.h>

#include <string>

#include "pelorin/ring/detail/basis_extension_kernel.hpp"
#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/ring/detail/vec_kernels_fast.hpp"
#include "pelorin/utils/cpu.hpp"
#include "pelorin/utils/wide.hpp"

namespace pelorin::ring {
namespace {

TEST(KernelChoice, FamiliesFollowTheProbe) {
  const utils::CpuInfo& cpu = utils::Cpu();
  const bool vec = cpu.Has(utils::kCpuAvx512F | utils::kCpuAvx512DQ);
  if (cpu.portableForced) {
    EXPECT_FALSE(vec);
  }

  const bool ifma = vec && cpu.Has(utils::kCpuAvx512IFMA);
  const detail::NTTKernel* nttVec = detail::Avx512NTTKernel();
  const detail::NTTKernel* nttIfma = detail::Avx512IfmaNTTKernel();
  EXPECT_EQ(nttVec == nullptr, nttIfma == nullptr);  // built together
  const detail::NTTKernel& nttScalar = detail::PairedNTTKernel();
  const detail::NTTKernel* nttWant = &nttScalar;
  if (vec && nttVec != nullptr) nttWant = ifma ? nttIfma : nttVec;
  EXPECT_EQ(&detail::NTTKernelRegistry().Chosen(), nttWant);
  EXPECT_EQ(&detail::NTTKernelRegistry().Reference(), &detail::PortableNTTKernel());

  const detail::ModUpKernel* modUpVec = detail::Avx512ModUpKernel();
  EXPECT_EQ(&detail::ModUpKernelRegistry().Chosen(),
            vec && modUpVec != nullptr ? modUpVec : &detail::PortableModUpKernel());

  const std::string mont = detail::MontgomeryKernelRegistry().Chosen().name;
  EXPECT_EQ(mont, vec && detail::MontgomeryKernelRegistry().All().size() > 1 ? "avx512" : "portable");

  // Forcing never hides a kernel from the word-for-word tests.
  if (cpu.HardwareHas(utils::kCpuAvx512F | utils::kCpuAvx512DQ) && nttVec != nullptr) {
    EXPECT_EQ(detail::NTTKernelRegistry().All().size(),
              cpu.HardwareHas(utils::kCpuAvx512IFMA) ? 5u : 4u);
    EXPECT_EQ(detail::ModUpKernelRegistry().All().size(), 2u);
  }
}

}  // namespace
}  // namespace pelorin::ring
