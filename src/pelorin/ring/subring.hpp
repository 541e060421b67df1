#pragma once
// One modulus of a ring: its reduction constants, the transform tables and
// the transform itself. Built once inside the ring constructor, read-only
// afterwards and shared by every copy and level view of the ring: a ring
// hands its sub-rings out as const, and the table and the transform are
// const through a const sub-ring.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ntt.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/propagate_const.hpp"

namespace pelorin::ring {

using utils::Error;

// The ring type. Text forms "Standard" and "ConjugateInvariant"; other
// values print "Invalid".
enum class Type : int { Standard = 0, ConjugateInvariant = 1 };

std::string_view TypeString(Type t);
// The text form as a JSON string.
std::string MarshalJSON(Type t);
// "Standard" -> 0, "ConjugateInvariant" -> 1; any other string: "invalid ring
// type: <s>"; a value that is not a JSON string: the JSON reader's error.
Error UnmarshalJSON(std::span<const uint8_t> data, Type* t);
// The same for a decoded value: a string naming a ring type.
Error TypeFromJSON(const nlohmann::json& j, Type* t);

// Transform tables of one modulus q. bitrev reverses the low
// log2(NthRoot/2) bits.
struct NTTTable {
  uint64_t NthRoot = 0;        // 2N (standard) or 4N (conjugate-invariant)
  uint64_t PrimitiveRoot = 0;  // a generator g of (Z/qZ)*
  // Entry bitrev(i): Montgomery form of psi^i, psi = g^((q-1)/NthRoot); NthRoot/2 entries.
  std::vector<uint64_t> RootsForward;
  // Entry bitrev(i): Montgomery form of psi^-i; NthRoot/2 entries.
  std::vector<uint64_t> RootsBackward;
  uint64_t NInv = 0;  // Montgomery form of (NthRoot/2)^-1 mod q

  // Derived for the precomputed-quotient kernels: for every Montgomery-form
  // entry w above, its plain value v = w*2^-64 mod q and floor(v*2^64/q).
  std::vector<uint64_t> RootsForwardPlain, RootsForwardQuot;
  std::vector<uint64_t> RootsBackwardPlain, RootsBackwardQuot;
  uint64_t NInvPlain = 0, NInvQuot = 0;
};

class SubRing {
 public:
  // The transform of this modulus.
  std::shared_ptr<const NumberTheoreticTransformer> ntt;
  int64_t N = 0;
  uint64_t Modulus = 0;
  // Distinct prime factors of q - 1 (absent until found or given).
  std::optional<std::vector<uint64_t>> Factors;
  uint64_t Mask = 0;  // 2^bitlen(q-1) - 1
  BRedConstantT BRedConstant{};
  uint64_t MRedConstant = 0;  // q^-1 mod 2^64 (0 when q is a power of two)
  utils::PropagateConstPtr<NTTTable> Table;

  // Standard or ConjugateInvariant after the transform's variant.
  ring::Type Type() const;


  // Transforms of one row (the sub-ring's transformer).
  void NTT(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { ntt->Forward(p1, p2); }
  void NTTLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { ntt->ForwardLazy(p1, p2); }
  void INTT(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { ntt->Backward(p1, p2); }
  void INTTLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { ntt->BackwardLazy(p1, p2); }

  // ---- coefficient-wise arithmetic (SubRing row operations; ring_arith*.cpp) ----
  // One residue row each; the kernels of detail/vec_kernels.hpp. Ranges: plain forms
  // [0, q), Lazy forms [0, 2q) (see detail/vec_kernels.hpp for each). c is the
  // output's previous value. Outputs may be the same storage as an input; an
  // output or second input shorter than p1 is a programming fault.
  using Row = std::span<const uint64_t>;
  using RowOut = std::span<uint64_t>;
  void Add(Row p1, Row p2, RowOut p3) const;                   // CRed(a + b)
  void AddLazy(Row p1, Row p2, RowOut p3) const;               // a + b
  void Sub(Row p1, Row p2, RowOut p3) const;                   // CRed(a + q - b)
  void SubLazy(Row p1, Row p2, RowOut p3) const;               // a + q - b
  void Neg(Row p1, RowOut p2) const;                           // q - a
  void Reduce(Row p1, RowOut p2) const;                        // BRedAdd(a)
  void ReduceLazy(Row p1, RowOut p2) const;                    // BRedAddLazy(a)
  void MulCoeffsLazy(Row p1, Row p2, RowOut p3) const;         // a*b mod 2^64
  void MulCoeffsLazyThenAddLazy(Row p1, Row p2, RowOut p3) const;  // c + a*b mod 2^64
  void MulCoeffsBarrett(Row p1, Row p2, RowOut p3) const;      // BRed(a, b)
  void MulCoeffsBarrettLazy(Row p1, Row p2, RowOut p3) const;  // BRedLazy(a, b)
  void MulCoeffsBarrettThenAdd(Row p1, Row p2, RowOut p3) const;      // CRed(c + BRed(a, b))
  void MulCoeffsBarrettThenAddLazy(Row p1, Row p2, RowOut p3) const;  // c + BRed(a, b)
  void MulCoeffsMontgomery(Row p1, Row p2, RowOut p3) const;          // MRed(a, b)
  void MulCoeffsMontgomeryLazy(Row p1, Row p2, RowOut p3) const;      // MRedLazy(a, b)
  void MulCoeffsMontgomeryThenAdd(Row p1, Row p2, RowOut p3) const;   // CRed(c + MRed(a, b))
  void MulCoeffsMontgomeryThenAddLazy(Row p1, Row p2, RowOut p3) const;      // c + MRed(a, b)
  void MulCoeffsMontgomeryLazyThenAddLazy(Row p1, Row p2, RowOut p3) const;  // c + MRedLazy(a, b)
  void MulCoeffsMontgomeryThenSub(Row p1, Row p2, RowOut p3) const;          // CRed(c + q - MRed(a, b))
  void MulCoeffsMontgomeryThenSubLazy(Row p1, Row p2, RowOut p3) const;      // c + q - MRed(a, b)
  void MulCoeffsMontgomeryLazyThenSubLazy(Row p1, Row p2, RowOut p3) const;  // c + 2q - MRedLazy(a, b)
  void MulCoeffsMontgomeryLazyThenNeg(Row p1, Row p2, RowOut p3) const;      // 2q - MRedLazy(a, b)
  void AddLazyThenMulScalarMontgomery(Row p1, Row p2, uint64_t scalarMont, RowOut p3) const;  // MRed(a + b, s)
  void AddScalarLazyThenMulScalarMontgomery(Row p1, uint64_t scalar0, uint64_t scalarMont1, RowOut p2) const;
  void AddScalar(Row p1, uint64_t scalar, RowOut p2) const;                           // CRed(a + s)
  void AddScalarLazy(Row p1, uint64_t scalar, RowOut p2) const;                       // a + s
  void AddScalarLazyThenNegTwoModulusLazy(Row p1, uint64_t scalar, RowOut p2) const;  // s + 2q - a
  void SubScalar(Row p1, uint64_t scalar, RowOut p2) const;                           // CRed(a + q - s)
  void MulScalarMontgomery(Row p1, uint64_t scalarMont, RowOut p2) const;             // MRed(a, s)
  void MulScalarMontgomeryLazy(Row p1, uint64_t scalarMont, RowOut p2) const;         // MRedLazy(a, s)
  void MulScalarMontgomeryThenAdd(Row p1, uint64_t scalarMont, RowOut p2) const;      // CRed(c + MRed(a, s))
  void MulScalarMontgomeryThenAddScalar(Row p1, uint64_t scalar0, uint64_t scalarMont1, RowOut p2) const;
  void SubThenMulScalarMontgomeryTwoModulus(Row p1, Row p2, uint64_t scalarMont, RowOut p3) const;
  // The subtraction before the division by P: c < 3q (a basis extension's
  // word) less a small row a < q, or less CRed(a + MRed(b, s)) (a scaled
  // message joining the error) in the same pass; [0, q).
  void Reduce3QThenSub(Row p1, RowOut p2) const;                                                 // (c mod' 3q) - a
  void Reduce3QThenSubMulScalarMontgomeryThenAdd(Row p1, Row p2, uint64_t scalarMont, RowOut p3) const;
  // MRed(MRed(a, b) + 2q - c', s) for c' = p3 below 2q, in one pass: a
  // product less a row, divided by a constant.
  void MulCoeffsMontgomeryThenSubThenMulScalarMontgomery(Row p1, Row p2, Row p3, uint64_t scalarMont,
                                                         RowOut p4) const;
  // A row of small centred values mod q0 <= q (a word above q0/2 stands for
  // itself less q0) as the same values mod q: [0, q).
  void LiftCentered(Row p1, uint64_t q0, RowOut p2) const;         // a + (q - q0 if a > q0/2)
  void LiftCenteredThenAdd(Row p1, uint64_t q0, RowOut p2) const;  // CRed(c + LiftCentered(a))
  void MForm(Row p1, RowOut p2) const;      // MForm(a)
  void MFormLazy(Row p1, RowOut p2) const;  // MFormLazy(a)
  void IMForm(Row p1, RowOut p2) const;     // IMForm(a)
  // ---- end coefficient-wise arithmetic ----

 private:
  friend class Ring;
  // Checks the modulus and fills the table (primitive root, powers, NInv);
  // the ring constructors call it before the sub-ring is shared.
  Error generateNTTConstants();
};

// A sub-ring of degree N (a power of two, at least 8) and modulus q with an
// empty table (NthRoot set); the factory makes its transform. The caller
// builds on it (the ring constructors fill the table before sharing it).
utils::Result<std::shared_ptr<SubRing>> NewSubRingWithCustomNTT(int64_t N, uint64_t q, const NTTFactory& factory,
                                                                uint64_t NthRoot);

// The smallest generator g >= 3 of (Z/qZ)*, and the factor list of q - 1 it
// used. With a given factor list (even an empty one) the list is checked
// first; on error g is 0 and the given factors are returned with the error.
struct PrimitiveRootResult {
  uint64_t Root = 0;
  std::vector<uint64_t> Factors;
};
utils::Result<PrimitiveRootResult> PrimitiveRoot(uint64_t q, const std::optional<std::vector<uint64_t>>& factors);

// The factors are primes and their powers make up m.
Error CheckFactors(uint64_t m, std::span<const uint64_t> factors);
// CheckFactors(q - 1, factors), then g^((q-1)/f) != 1 for every factor f.
Error CheckPrimitiveRoot(uint64_t g, uint64_t q, std::span<const uint64_t> factors);

}  // namespace pelorin::ring

template <>
struct fmt::formatter<pelorin::ring::Type> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(pelorin::ring::Type t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(pelorin::ring::TypeString(t), ctx);
  }
};
