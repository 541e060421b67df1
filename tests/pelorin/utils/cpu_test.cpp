/*
 * Tests for CPU feature probing and for KernelRegistry, which picks among kernel implementations
 * by the features a CpuInfo reports. ProbeCpu takes the portable-kernel variable's value as an
 * argument, so each value can be tried without touching the environment. The registry tests build
 * CpuInfo values by hand, in the order hardware, usable, portableForced.
 */
#include "pelorin/utils/cpu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pelorin/utils/kernel_registry.hpp"

namespace pelorin::utils {
namespace {

TEST(Cpu, PortableVariableClearsTheUsableFeatures) {
  const CpuFeatureSet hw = detail::ProbeCpu(nullptr).hardware;
  struct Case {
    const char* value;
    bool forced;
  };
  // Only the exact string "1" forces portable mode. "true", "11", "0" and the empty string leave
  // usable equal to hardware. Forcing clears usable but leaves hardware as probed.
  for (const Case c : {Case{nullptr, false}, Case{"1", true}, Case{"0", false}, Case{"", false},
                       Case{"true", false}, Case{"11", false}}) {
    const CpuInfo info = detail::ProbeCpu(c.value);
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(info.hardware, hw);
    EXPECT_EQ(info.portableForced, c.forced);
    EXPECT_EQ(info.usable, c.forced ? 0u : hw);
  }
}

// The process-wide answer follows this process's environment (the test suite
// also runs with the variable set).
TEST(Cpu, ProcessProbeFollowsTheEnvironment) {
  const char* v = std::getenv(kPortableKernelsVariable);  // NOLINT(concurrency-mt-unsafe)
  // This mirrors the "1"-only rule above, applied to the variable this process actually sees.
  const bool forced = v != nullptr && std::strcmp(v, "1") == 0;
  EXPECT_EQ(Cpu().portableForced, forced);
  EXPECT_EQ(Cpu().usable, forced ? 0u : Cpu().hardware);
}

struct FakeKernel {
  const char* name;
};

TEST(KernelRegistry, ChoiceAndListFollowTheProbe) {
  const FakeKernel ref{"ref"}, scalar{"scalar"}, wide{"wide"}, vec{"vec"};
  // The vector kernel needs both AVX-512 features, so the partial CPU below cannot use it.
  const CpuFeatureSet vecNeeds = kCpuAvx512F | kCpuAvx512DQ;
  struct Case {
    const char* what;
    CpuInfo cpu;
    bool scalarChoosable;
    const FakeKernel* vecKernel;  // null: not built
    const char* chosen;
    std::vector<std::string> all;
  };
  const CpuInfo none{}, full{vecNeeds, vecNeeds, false}, forced{vecNeeds, 0, true}, partial{kCpuAvx512F, kCpuAvx512F, false};
  const Case cases[] = {
      {"vector processor", full, true, &vec, "vec", {"ref", "scalar", "wide", "vec"}},
      {"forced portable keeps listing every kernel", forced, true, &vec, "wide", {"ref", "scalar", "wide", "vec"}},
      {"no features", none, true, &vec, "wide", {"ref", "scalar", "wide"}},
      {"one of two features", partial, true, &vec, "wide", {"ref", "scalar", "wide"}},
      {"vector kernel not built", full, true, nullptr, "wide", {"ref", "scalar", "wide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KernelRegistry<FakeKernel> r(
        {{&ref}, {&scalar, 0, c.scalarChoosable}, {&wide, 0, true}, {c.vecKernel, vecNeeds}}, c.cpu);
    EXPECT_STREQ(r.Chosen().name, c.chosen);
    EXPECT_STREQ(r.Reference().name, "ref");
    std::vector<std::string> names;
    for (const FakeKernel* k : r.All()) names.emplace_back(k->name);
    EXPECT_EQ(names, c.all);
  }
  // A kernel kept for tests only is listed but never chosen; the reference
  // is the last resort.
  const KernelRegistry<FakeKernel> testOnly({{&ref}, {&scalar, 0, false}}, full);
  EXPECT_STREQ(testOnly.Chosen().name, "ref");
  EXPECT_EQ(testOnly.All().size(), 2u);
  // A registry whose only entry needs features throws, even on a CPU that has them.
  EXPECT_THROW((KernelRegistry<FakeKernel>({{&vec, vecNeeds}}, full)), Fault);
}

}  // namespace
}  // namespace pelorin::utils
