#pragma once
// Scratch of the evaluator, one struct per family of operations.
//
// A new evaluator holds no scratch: each buffer is allocated at the
// parameters' full levels when an operation first needs it (an evaluator that
// only adds never holds key-switching or trace buffers). Operations address
// rows 0..level through level views of the rings, so once made nothing is
// resized or allocated per call, whatever the level. Each family writes only its own struct and
// the structs of the families it calls (a trace runs automorphisms, which run
// key switches, which run gadget products), never the scratch of a caller:
//
//   GadgetProductScratch  decomposition and the accumulation of the product
//   KeySwitchScratch      relinearization, evaluation keys, automorphisms
//   TraceScratch          traces, partial-trace sums, expansion, packing
//
// Scratch is owned by value by the object that uses it and is never shared
// between objects: the structs holding ciphertexts (whose copies would share
// polynomials) cannot be copied, only moved. An evaluator built on top of this one (a scheme
// evaluator) holds its own buffers, made with the helpers at the end of this
// header, and hands them to the operations that take caller buffers
// (DecomposeNTT, the hoisted products and automorphisms, the lazy forms).
#include <array>
#include <cstdint>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"

namespace pelorin::core::rlwe {

struct GadgetProductScratch {
  // MaxLevel + 1 rows: the polynomial being decomposed in its other domain
  // (coefficient form of an NTT input, NTT form of a coefficient input).
  ring::Poly OtherDomain;
  // Full Q and P levels: the current RNS digit.
  ring::ringqp::Poly Digit;
  // N words: the transform of one base-2 digit.
  std::vector<uint64_t> BitDigitNTT;
};

struct KeySwitchScratch {
  KeySwitchScratch() = default;
  KeySwitchScratch(KeySwitchScratch&&) noexcept = default;
  KeySwitchScratch& operator=(KeySwitchScratch&&) noexcept = default;
  KeySwitchScratch(const KeySwitchScratch&) = delete;
  KeySwitchScratch& operator=(const KeySwitchScratch&) = delete;

  // Full Q and P levels: the switched pair over QP. The P parts hold the
  // product before division by P; the Q parts the switched pair (c0', c1')
  // before it is added to or permuted into the output.
  std::array<ring::ringqp::Poly, 2> Pair;
  // Degree 1 at MaxLevel: the key-switched ciphertext before its ring degree
  // is reduced (evaluation keys into a smaller ring).
  Ciphertext RingSwitch;
};

struct TraceScratch {
  TraceScratch() = default;
  TraceScratch(TraceScratch&&) noexcept = default;
  TraceScratch& operator=(TraceScratch&&) noexcept = default;
  TraceScratch(const TraceScratch&) = delete;
  TraceScratch& operator=(const TraceScratch&) = delete;

  // Degree 1 at MaxLevel: the running ciphertext of a partial-trace sum, the
  // automorphism image of an expansion step.
  Ciphertext Work;
  // Full Q and P levels: the accumulated pair and the current term of a
  // partial-trace sum (QP[0], QP[1] also hold a trace's images).
  std::array<ring::ringqp::Poly, 4> QP;
  // QCount entries at full levels: the hoisted decomposition.
  std::vector<ring::ringqp::Poly> Digits;
};

struct EvaluatorScratch {
  EvaluatorScratch() = default;
  EvaluatorScratch(EvaluatorScratch&&) noexcept = default;
  EvaluatorScratch& operator=(EvaluatorScratch&&) noexcept = default;
  EvaluatorScratch(const EvaluatorScratch&) = delete;
  EvaluatorScratch& operator=(const EvaluatorScratch&) = delete;

  GadgetProductScratch Gadget;
  KeySwitchScratch KeySwitch;
  TraceScratch Trace;
};

// ---- for evaluators built on this one ----

// count zero QP polynomials at the parameters' full Q and P levels (no P
// part without P moduli).
std::vector<ring::ringqp::Poly> NewQPScratch(const Parameters& params, int count);
// The digit buffers of DecomposeNTT and of the hoisted operations: one QP
// polynomial per RNS digit at full levels (QCount entries, enough for any
// number of P moduli).
std::vector<ring::ringqp::Poly> NewDecompositionScratch(const Parameters& params);

}  // namespace pelorin::core::rlwe
