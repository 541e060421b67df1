// Transformers, their factories, the reference free functions and the one
// place where the kernel is chosen.
#include "pelorin/ring/ntt.hpp"

#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/utils/wide.hpp"

namespace pelorin::ring {

namespace detail {

// Built once, on the first call, as a function-local static, and then shared by every transformer
// made afterwards. Each entry pairs a kernel with the processor feature bits it needs. The
// registry picks from these entries against the flags that utils::Cpu() reports.
const NTTKernelRegistryT& NTTKernelRegistry() {
  // The vector kernel where the processor has it (the 52-bit multiply-add
  // one where it also has those instructions); otherwise the paired-stage
  // scalar kernel, which measured faster than both the reference and the
  // precomputed-quotient kernel (kept for tests and benchmarks only).
  static const NTTKernelRegistryT r({{&PortableNTTKernel()},
                                     {&ShoupNTTKernel(), 0, false},
                                     {&PairedNTTKernel()},
                                     {Avx512NTTKernel(), utils::kCpuAvx512F | utils::kCpuAvx512DQ},
                                     {Avx512IfmaNTTKernel(),
                                      utils::kCpuAvx512F | utils::kCpuAvx512DQ | utils::kCpuAvx512IFMA}},
                                    utils::Cpu());
  return r;
}

}  // namespace detail

namespace {

using detail::NTTParams;

// Panics rather than returning an error, with the core's name in the message. Rows and root tables
// may be longer than N; only being shorter is refused.
void CheckLengths(const char* core, size_t l1, size_t l2, size_t lr, int64_t N) {
  // The N < 2 test has to come first. For N = 0 and N = 1 the bit test alone would pass (0 & -1 =
  // 0, 1 & 0 = 0). For N = 8, 8 & 7 = 0 passes, while for N = 12, 12 & 11 = 8 is refused.
  if (N < 2 || (N & (N - 1)) != 0) utils::Panicf("cannot {}: N={} is not a power of two >= 2", core, N);
  const auto n = static_cast<size_t>(N);
  // The cast to size_t only happens after N has been proven positive, so a negative N can never
  // wrap into a huge length that would let every row pass.
  if (l1 < n || l2 < n || lr < n)
    utils::Panicf("cannot {}: ensure that len(p1)={}, len(p2)={} and len(roots)={} >= N={}", core, l1, l2, lr, N);
}

// Copies the per-modulus constants and the three forward root forms (Montgomery, plain and
// quotient) into one parameter block, so that any kernel can read the form it uses. The
// inverse-of-N fields are not set, because the forward direction does no final scaling. N is
// narrowed to int here.
NTTParams ForwardParams(const NumberTheoreticTransformerBase& b) {
  const NTTTable& t = *b.Table;
  NTTParams c;
  c.N = static_cast<int>(b.N);
  c.q = b.Modulus;
  c.qInv = b.MRedConstant;
  c.bred = b.BRedConstant;
  c.roots = t.RootsForward.data();
  c.rootsPlain = t.RootsForwardPlain.data();
  c.rootsQuot = t.RootsForwardQuot.data();
  return c;
}

// Like ForwardParams, but with the backward roots. It also adds the table's N^-1 constants in the
// same three forms, which the inverse uses for its final scaling step.
NTTParams BackwardParams(const NumberTheoreticTransformerBase& b) {
  const NTTTable& t = *b.Table;
  NTTParams c;
  c.N = static_cast<int>(b.N);
  c.q = b.Modulus;
  c.qInv = b.MRedConstant;
  c.bred = b.BRedConstant;
  c.roots = t.RootsBackward.data();
  c.rootsPlain = t.RootsBackwardPlain.data();
  c.rootsQuot = t.RootsBackwardQuot.data();
  c.nInv = t.NInv;
  c.nInvPlain = t.NInvPlain;
  c.nInvQuot = t.NInvQuot;
  return c;
}

// Copies the sub-ring's shared table pointer, so the transformer keeps that table object alive and
// reads the same one. The kernel pointer refers into the static registry, so it stays valid for
// the life of the process.
NumberTheoreticTransformerBase MakeBase(const SubRing& s) {
  NumberTheoreticTransformerBase b;
  b.Table = s.Table;
  b.N = s.N;
  b.Modulus = s.Modulus;
  b.MRedConstant = s.MRedConstant;
  b.BRedConstant = s.BRedConstant;
  b.Kernel = &detail::NTTKernelRegistry().Chosen();
  return b;
}

}  // namespace

std::shared_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerStandard(const SubRing& s, int64_t) {
  // Each call makes a new transformer object. Only the shared table and the registry's kernel are
  // held in common between transformers.
  return std::make_shared<NumberTheoreticTransformerStandard>(MakeBase(s));
}

// Same as the standard factory; only the wrapping type differs, and with it which pair of kernel
// entry points is called.
std::shared_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerConjugateInvariant(const SubRing& s, int64_t) {
  return std::make_shared<NumberTheoreticTransformerConjugateInvariant>(MakeBase(s));
}

// ---- standard ----

void NumberTheoreticTransformerStandard::Forward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  // The lazy core's name appears in the message for both the lazy and the non-lazy call, because
  // both end in the same kernel entry point.
  CheckLengths("nttCoreLazy", p1.size(), p2.size(), b_.Table->RootsForward.size(), b_.N);
  // The final flag is all that tells Forward from ForwardLazy. With false, the output is brought
  // down to [0,q).
  b_.Kernel->forwardStandard(p1.data(), p2.data(), ForwardParams(b_), false);
}
void NumberTheoreticTransformerStandard::ForwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  CheckLengths("nttCoreLazy", p1.size(), p2.size(), b_.Table->RootsForward.size(), b_.N);
  b_.Kernel->forwardStandard(p1.data(), p2.data(), ForwardParams(b_), true);
}
void NumberTheoreticTransformerStandard::Backward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  // The roots are checked against the backward table, which is the one that BackwardParams hands
  // to the kernel.
  CheckLengths("inttCoreLazy", p1.size(), p2.size(), b_.Table->RootsBackward.size(), b_.N);
  b_.Kernel->backwardStandard(p1.data(), p2.data(), BackwardParams(b_), false);
}
void NumberTheoreticTransformerStandard::BackwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  CheckLengths("inttCoreLazy", p1.size(), p2.size(), b_.Table->RootsBackward.size(), b_.N);
  b_.Kernel->backwardStandard(p1.data(), p2.data(), BackwardParams(b_), true);
}

// ---- conjugate-invariant ----

void NumberTheoreticTransformerConjugateInvariant::Forward(std::span<const uint64_t> p1,
                                                           std::span<uint64_t> p2) const {
  CheckLengths("nttCoreConjugateInvariantLazy", p1.size(), p2.size(), b_.Table->RootsForward.size(), b_.N);
  b_.Kernel->forwardConjugateInvariant(p1.data(), p2.data(), ForwardParams(b_), false);
}
void NumberTheoreticTransformerConjugateInvariant::ForwardLazy(std::span<const uint64_t> p1,
                                                               std::span<uint64_t> p2) const {
  CheckLengths("nttCoreConjugateInvariantLazy", p1.size(), p2.size(), b_.Table->RootsForward.size(), b_.N);
  b_.Kernel->forwardConjugateInvariant(p1.data(), p2.data(), ForwardParams(b_), true);
}
void NumberTheoreticTransformerConjugateInvariant::Backward(std::span<const uint64_t> p1,
                                                            std::span<uint64_t> p2) const {
  CheckLengths("inttCoreConjugateInvariantLazy", p1.size(), p2.size(), b_.Table->RootsBackward.size(), b_.N);
  b_.Kernel->backwardConjugateInvariant(p1.data(), p2.data(), BackwardParams(b_), false);
}
void NumberTheoreticTransformerConjugateInvariant::BackwardLazy(std::span<const uint64_t> p1,
                                                                std::span<uint64_t> p2) const {
  CheckLengths("inttCoreConjugateInvariantLazy", p1.size(), p2.size(), b_.Table->RootsBackward.size(), b_.N);
  b_.Kernel->backwardConjugateInvariant(p1.data(), p2.data(), BackwardParams(b_), true);
}

// ---- reference free functions ----

namespace {

// Sets only the Montgomery roots and the Montgomery N^-1, leaving the plain and quotient forms
// unset. For this reason the free functions pass these parameters to the portable kernel only and
// never to the registry's choice.
NTTParams FreeParams(int N, uint64_t Q, uint64_t qInv, const BRedConstantT& bred, std::span<const uint64_t> roots,
                     uint64_t nInv) {
  NTTParams c;
  c.N = N;
  c.q = Q;
  c.qInv = qInv;
  c.bred = bred;
  c.roots = roots.data();
  c.nInv = nInv;
  return c;
}

// The conjugate-invariant kernels read roots up to index 3N/2 - 1; the check
// of the core only asks for N entries, so shorter tables are refused here.
void CheckConjugateInvariantRoots(std::span<const uint64_t> roots, int N) {
  // The size is tested against 2N, which covers every index up to 3N/2 - 1. For N = 8 this means
  // at least 16 roots. Callers run CheckLengths first, so N has already been shown to be a power
  // of two >= 2 when 2 * N is formed.
  if (roots.size() < static_cast<size_t>(2 * N))
    utils::Panicf("cannot use a conjugate-invariant transform: len(roots)={} < 2N={}", roots.size(), 2 * N);
}

}  // namespace

void NTTStandard(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q, uint64_t MRedConstant,
                 const BRedConstantT& BRedConstant, std::span<const uint64_t> roots) {
  CheckLengths("nttCoreLazy", p1.size(), p2.size(), roots.size(), N);
  // Always uses the portable kernel, whatever the processor supports, so these functions give the
  // reference result. The 0 passed for N^-1 is not used by a forward transform.
  detail::PortableNTTKernel().forwardStandard(p1.data(), p2.data(),
                                              FreeParams(N, Q, MRedConstant, BRedConstant, roots, 0), false);
}
void NTTStandardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q, uint64_t MRedConstant,
                     const BRedConstantT& BRedConstant, std::span<const uint64_t> roots) {
  CheckLengths("nttCoreLazy", p1.size(), p2.size(), roots.size(), N);
  detail::PortableNTTKernel().forwardStandard(p1.data(), p2.data(),
                                              FreeParams(N, Q, MRedConstant, BRedConstant, roots, 0), true);
}
void INTTStandard(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                  uint64_t MRedConstant, std::span<const uint64_t> roots) {
  CheckLengths("inttCoreLazy", p1.size(), p2.size(), roots.size(), N);
  // An empty Barrett constant is passed because the inverse signature takes none. Only the
  // Montgomery constant and NInv reach the kernel.
  detail::PortableNTTKernel().backwardStandard(p1.data(), p2.data(),
                                               FreeParams(N, Q, MRedConstant, {}, roots, NInv), false);
}
void INTTStandardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                      uint64_t MRedConstant, std::span<const uint64_t> roots) {
  CheckLengths("inttCoreLazy", p1.size(), p2.size(), roots.size(), N);
  detail::PortableNTTKernel().backwardStandard(p1.data(), p2.data(),
                                               FreeParams(N, Q, MRedConstant, {}, roots, NInv), true);
}
void NTTConjugateInvariant(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                           uint64_t MRedConstant, const BRedConstantT& BRedConstant, std::span<const uint64_t> roots) {
  CheckLengths("nttCoreConjugateInvariantLazy", p1.size(), p2.size(), roots.size(), N);
  // The general length check runs first, so that a bad N is reported before the root count is
  // compared with 2N.
  CheckConjugateInvariantRoots(roots, N);
  detail::PortableNTTKernel().forwardConjugateInvariant(
      p1.data(), p2.data(), FreeParams(N, Q, MRedConstant, BRedConstant, roots, 0), false);
}
void NTTConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                               uint64_t MRedConstant, const BRedConstantT& BRedConstant,
                               std::span<const uint64_t> roots) {
  CheckLengths("nttCoreConjugateInvariantLazy", p1.size(), p2.size(), roots.size(), N);
  CheckConjugateInvariantRoots(roots, N);
  detail::PortableNTTKernel().forwardConjugateInvariant(
      p1.data(), p2.data(), FreeParams(N, Q, MRedConstant, BRedConstant, roots, 0), true);
}
void INTTConjugateInvariant(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                            uint64_t MRedConstant, std::span<const uint64_t> roots) {
  CheckLengths("inttCoreConjugateInvariantLazy", p1.size(), p2.size(), roots.size(), N);
  // The inverse conjugate-invariant kernels need the same longer root table, so the same 2N check
  // is applied here too.
  CheckConjugateInvariantRoots(roots, N);
  detail::PortableNTTKernel().backwardConjugateInvariant(p1.data(), p2.data(),
                                                         FreeParams(N, Q, MRedConstant, {}, roots, NInv), false);
}
void INTTConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv,
                                uint64_t Q, uint64_t MRedConstant, std::span<const uint64_t> roots) {
  CheckLengths("inttCoreConjugateInvariantLazy", p1.size(), p2.size(), roots.size(), N);
  CheckConjugateInvariantRoots(roots, N);
  detail::PortableNTTKernel().backwardConjugateInvariant(p1.data(), p2.data(),
                                                         FreeParams(N, Q, MRedConstant, {}, roots, NInv), true);
}

}  // namespace pelorin::ring
