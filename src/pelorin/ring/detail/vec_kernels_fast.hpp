#pragma once
// Internal: the Montgomery product kernels and their single dispatch point.
//
// The portable set calls the reference kernels of vec_kernels.hpp. A faster
// set may exist for the processor the library runs on (the registry chooses
// once, at first use); every set must produce exactly the reference words, lazy ones
// included. The tests run one body against every set.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pelorin/ring/modular.hpp"
#include "pelorin/utils/kernel_registry.hpp"

namespace pelorin::ring::detail {

using MontgomeryKernelFn = void (*)(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q,
                                    uint64_t qInv);

// c = f(a, b, s): a product of a combination of two rows by a scalar.
using ScalarMontgomeryKernelFn = void (*)(const uint64_t* a, const uint64_t* b, uint64_t s, uint64_t* c, size_t n,
                                          uint64_t q, uint64_t qInv);

// c = f(a, c) for a modulus.
using ModulusKernelFn = void (*)(const uint64_t* a, uint64_t* c, size_t n, uint64_t q);

// c = f(a, b, w, s): a combination of three rows times a scalar.
using ThreeRowScalarMontgomeryKernelFn = void (*)(const uint64_t* a, const uint64_t* b, const uint64_t* w, uint64_t s,
                                                  uint64_t* c, size_t n, uint64_t q, uint64_t qInv);

// c = f(a, c): a row of small values mod q0 carried to the modulus p.
using LiftKernelFn = void (*)(const uint64_t* a, uint64_t* c, size_t n, uint64_t q0, uint64_t p);

// c = f(a, s, c): a product of one row by a scalar, folded into c.
using ScalarIntoMontgomeryKernelFn = void (*)(const uint64_t* a, uint64_t s, uint64_t* c, size_t n, uint64_t q,
                                              uint64_t qInv);

// c = f(a) for a modulus given by its Barrett constant.
using BarrettKernelFn = void (*)(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, const BRedConstantT& u);

struct MontgomeryKernels {
  const char* name;
  MontgomeryKernelFn mulcoeffsmontgomery;                 // MRed(a, b)
  MontgomeryKernelFn mulcoeffsmontgomerylazy;             // MRedLazy(a, b)
  MontgomeryKernelFn mulcoeffsmontgomerythenadd;          // CRed(c + MRed(a, b))
  MontgomeryKernelFn mulcoeffsmontgomerythenaddlazy;      // c + MRed(a, b)
  MontgomeryKernelFn mulcoeffsmontgomerylazythenaddlazy;  // c + MRedLazy(a, b)
  ScalarMontgomeryKernelFn subthenmulscalarmontgomeryTwoModulus;  // MRed(a + 2q - b, s)
  ScalarMontgomeryKernelFn reducesubthenmulscalarmontgomery;       // MRed(a mod' 4q + 2q - b, s)
  MontgomeryKernelFn mulcoeffsmontgomerythensub;                   // CRed(c + q - MRed(a, b))
  ScalarIntoMontgomeryKernelFn mulscalarmontgomerythenadd;         // CRed(c + MRed(a, s))
  ModulusKernelFn reduce3qthensub;                                 // (c mod' 3q) - a mod q
  ScalarMontgomeryKernelFn reduce3qthensubmulscalarthenadd;        // (c mod' 3q) - CRed(a + MRed(b, s)) mod q
  ThreeRowScalarMontgomeryKernelFn mulcoeffsmontgomerythensubthenmulscalar;  // MRed(MRed(a, b) + 2q - w, s)
  LiftKernelFn liftcentered;                                       // a mod q0 (centred) as a word mod p
  LiftKernelFn liftcenteredthenadd;                                // CRed(c + liftcentered(a))
  BarrettKernelFn reduce;                                          // a mod q
  BarrettKernelFn mform;                                           // a * 2^64 mod q
};

using MontgomeryKernelRegistryT = utils::KernelRegistry<MontgomeryKernels>;
// Reference (portable, the 32-bit build's only set), AVX-512.
const MontgomeryKernelRegistryT& MontgomeryKernelRegistry();

}  // namespace pelorin::ring::detail
