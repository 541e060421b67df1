#pragma once
// The scheme evaluator interface: what the scheme-independent circuits
// (polynomial evaluation, activations) ask of an evaluator. Its operations
// are listed in the sorted order of their names. A scheme evaluator supplies
// the arithmetic (Add, Mul, Rescale, ...) itself and forwards the key
// switching, decomposition and scratch accessors to the RLWE evaluator it
// holds.
//
// Conventions: the output is the last argument and may be the first operand
// (or the same ciphertext as op1); the New forms return a fresh ciphertext,
// and nothing but the error when they fail. An evaluator serves one thread at
// a time.
#include <cstdint>
#include <span>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/core/rlwe/gadget_ciphertext.hpp"
#include "pelorin/core/rlwe/operand.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::schemes {

class Evaluator : public core::rlwe::ParameterProvider {
 public:
  using Ciphertext = core::rlwe::Ciphertext;
  using Operand = core::rlwe::Operand;
  using Error = utils::Error;
  template <class T>
  using Result = utils::Result<T>;

  ~Evaluator() override = default;

  virtual Error Add(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) = 0;
  virtual Result<Ciphertext> AddNew(const Ciphertext& op0, const Operand& op1) = 0;
  virtual Error AutomorphismHoistedLazy(int levelQ, const Ciphertext& ctIn,
                                        std::span<const ring::ringqp::Poly> c1DecompQP, uint64_t galEl,
                                        core::rlwe::Element<ring::ringqp::Poly>& ctQP) = 0;
  virtual std::span<const uint64_t> AutomorphismIndex(uint64_t galEl) const = 0;
  virtual Result<const core::rlwe::GaloisKey*> CheckAndGetGaloisKey(uint64_t galEl) = 0;
  virtual void DecomposeNTT(int levelQ, int levelP, int nbPi, const ring::Poly& c2, bool c2IsNTT,
                            std::span<ring::ringqp::Poly> decompQP) = 0;
  virtual Error GadgetProductHoistedLazy(int levelQ, std::span<const ring::ringqp::Poly> decompQP,
                                         const core::rlwe::GadgetCiphertext& gadgetCt,
                                         core::rlwe::Element<ring::ringqp::Poly>& ctQP) = 0;
  virtual Error GadgetProductLazy(int levelQ, const ring::Poly& cx, const core::rlwe::GadgetCiphertext& gadgetCt,
                                  core::rlwe::Element<ring::ringqp::Poly>& ctQP) = 0;
  // Scratch of the evaluator: a degree-2 ciphertext at the maximal level,
  // one QP polynomial per Q modulus, six QP polynomials.
  virtual Ciphertext& GetBuffCt() = 0;
  virtual std::span<ring::ringqp::Poly> GetBuffDecompQP() = 0;
  virtual std::span<ring::ringqp::Poly> GetBuffQP() = 0;
  const core::rlwe::Parameters& GetRLWEParameters() const override = 0;
  virtual void ModDownQPtoQNTT(int levelQ, int levelP, const ring::Poly& p1Q, const ring::Poly& p1P,
                               ring::Poly& p2Q) = 0;
  virtual Error Mul(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) = 0;
  virtual Result<Ciphertext> MulNew(const Ciphertext& op0, const Operand& op1) = 0;
  virtual Error MulRelin(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) = 0;
  virtual Result<Ciphertext> MulRelinNew(const Ciphertext& op0, const Operand& op1) = 0;
  virtual Error MulThenAdd(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) = 0;
  virtual Error Relinearize(const Ciphertext& ctIn, Ciphertext& opOut) = 0;
  virtual Error Rescale(const Ciphertext& op0, Ciphertext& opOut) = 0;
  virtual Error Sub(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) = 0;
  virtual Result<Ciphertext> SubNew(const Ciphertext& op0, const Operand& op1) = 0;
};

}  // namespace pelorin::schemes
