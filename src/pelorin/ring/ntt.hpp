#pragma once
// The number-theoretic transform of one residue row.
//
// Standard ring Z_q[X]/(X^N+1) (NthRoot = 2N): Forward gives
// p2[k] = a(psi^(2*bitrev(k)+1)), the evaluations at the odd powers of a
// primitive 2N-th root psi in bit-reversed order. Conjugate-invariant ring
// (NthRoot = 4N): Forward of (x_0..x_{N-1}) is the first N outputs of the
// standard transform of degree 2N of (x_0..x_{N-1}, 0, -x_{N-1}..-x_1).
//
// Value ranges (inputs -> outputs); lazy words are part of the byte contract:
//   standard   Forward      [0,4q) -> [0,q)   ForwardLazy  [0,4q) -> [0,6q)
//              Backward     [0,2q) -> [0,q)   BackwardLazy [0,2q) -> [0,q) (N>=16), [0,2q) (N<16)
//   conj.-inv. Forward      [0,4q) -> [0,q)   ForwardLazy  [0,4q) -> [0,6q), [0,8q) when N>=16, log2 N odd
//              Backward     [0,2q) -> [0,q)   BackwardLazy [0,2q) -> [0,2q)
// Forward transforms accept any word below 2^63 (Forward stays canonical).
// p2 may be the same storage as p1. Nothing is allocated per call.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "pelorin/ring/modular.hpp"

namespace pelorin::ring {

struct NTTTable;
class SubRing;

// The per-modulus transform. p1 is the input row, p2 the output row (both at
// least N words: shorter rows are a programming fault); p2 may alias p1.
class NumberTheoreticTransformer {
 public:
  virtual ~NumberTheoreticTransformer() = default;
  virtual void Backward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const = 0;
  virtual void BackwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const = 0;
  virtual void Forward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const = 0;
  virtual void ForwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const = 0;
};

// A factory makes the transform of a sub-ring (called before the sub-ring's
// tables are filled; the transform keeps a reference to the table).
using NTTFactory = std::function<std::shared_ptr<NumberTheoreticTransformer>(const SubRing&, int64_t N)>;

namespace detail {
struct NTTKernel;
}

// Common state of the two variants.
struct NumberTheoreticTransformerBase {
  std::shared_ptr<const NTTTable> Table;  // shared with the sub-ring
  int64_t N = 0;
  uint64_t Modulus = 0;
  uint64_t MRedConstant = 0;
  BRedConstantT BRedConstant{};
  const detail::NTTKernel* Kernel = nullptr;  // chosen once, at construction
};

class NumberTheoreticTransformerStandard final : public NumberTheoreticTransformer {
 public:
  explicit NumberTheoreticTransformerStandard(NumberTheoreticTransformerBase base) : b_(std::move(base)) {}
  void Backward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void BackwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void Forward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void ForwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  const NumberTheoreticTransformerBase& Base() const { return b_; }

 private:
  NumberTheoreticTransformerBase b_;
};

class NumberTheoreticTransformerConjugateInvariant final : public NumberTheoreticTransformer {
 public:
  explicit NumberTheoreticTransformerConjugateInvariant(NumberTheoreticTransformerBase base) : b_(std::move(base)) {}
  void Backward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void BackwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void Forward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void ForwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  const NumberTheoreticTransformerBase& Base() const { return b_; }

 private:
  NumberTheoreticTransformerBase b_;
};

// Factories for the ring constructors (the degree argument is not read: N
// comes from the sub-ring).
std::shared_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerStandard(const SubRing& s, int64_t N);
std::shared_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerConjugateInvariant(const SubRing& s, int64_t N);

// Reference transforms on one row (portable Montgomery butterflies). Forward:
// roots = RootsForward; inverse: roots = RootsBackward. Rows shorter than N are
// a programming fault.
void NTTStandard(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q, uint64_t MRedConstant,
                 const BRedConstantT& BRedConstant, std::span<const uint64_t> roots);
void NTTStandardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q, uint64_t MRedConstant,
                     const BRedConstantT& BRedConstant, std::span<const uint64_t> roots);
void INTTStandard(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                  uint64_t MRedConstant, std::span<const uint64_t> roots);
void INTTStandardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                      uint64_t MRedConstant, std::span<const uint64_t> roots);
void NTTConjugateInvariant(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                           uint64_t MRedConstant, const BRedConstantT& BRedConstant, std::span<const uint64_t> roots);
void NTTConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                               uint64_t MRedConstant, const BRedConstantT& BRedConstant,
                               std::span<const uint64_t> roots);
void INTTConjugateInvariant(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                            uint64_t MRedConstant, std::span<const uint64_t> roots);
void INTTConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv,
                                uint64_t Q, uint64_t MRedConstant, std::span<const uint64_t> roots);

}  // namespace pelorin::ring
