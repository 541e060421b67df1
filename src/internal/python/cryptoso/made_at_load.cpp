#include "internal/python/cryptoso/made_at_load.hpp"

#include "lib/sampling/rand.hpp"
#include "pelorin/ring/detail/basis_extension_kernel.hpp"
#include "pelorin/ring/detail/ntt_kernel.hpp"
#include "pelorin/ring/detail/vec_kernels_fast.hpp"
#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/cpu.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/factorization/factorization.hpp"
#include "pelorin/utils/goparse.hpp"
#include "pelorin/utils/sampling/blake2xb.hpp"
#include "pelorin/utils/sampling/xof_kernels.hpp"
#include "pkg/common/varnexio/varnexio.hpp"
#include "pkg/cryptobackend/morvel/csv_reader.hpp"

namespace internal::python::cryptoso {

// Found by reading what those exports reach and by running each of them
// once, after load, on a thread whose every making of a static is reported
// (tests/internal/python/cryptoso/guard_delay.c), in optimised and
// unoptimised builds (which make different statics on first use);
// `nm -C libmorvel.so | grep 'guard variable'` lists them all. Those made
// elsewhere at load: the row pool, the failure state's keys, the key of
// the thread-state flag and the failure step's sentinel (PrepareForForks,
// frame.cpp), the type names of the RLWE elements (static data members,
// made by their files' initialisers). The export lock and the package
// state are constant-initialised.
void MakeStaticsAtLoad() noexcept {
  namespace utils = pelorin::utils;
  try {
    // The processor's features and the kernels chosen by them: every ring
    // (the fixed parameter sets make theirs) and every keyed random stream.
    (void)utils::Cpu();
    (void)pelorin::ring::detail::NTTKernelRegistry();
    (void)pelorin::ring::detail::MontgomeryKernelRegistry();
    (void)pelorin::ring::detail::ModUpKernelRegistry();
    (void)utils::sampling::XofKernelRegistry();
    // The primes of trial division (the search for NTT primes) and the key
    // of the holder that frees a thread's MPFR caches (their roots).
    (void)utils::factorization::detail::SmallPrimes();
    utils::bignum::MakeMpfrCacheReleaseKey();
    // The exponential variates' tables (the noise of the Monte-Carlo
    // intervals): an optimising build computes them at compile time, an
    // unoptimised one on first use.
    (void)lib::sampling::detail::ExpZiggurat();
    // Error sentinels: an empty error's message and cause, the end of input
    // (every CSV read), the number parser's, the CSV reader's, the binary
    // reader's and the keyed hash's.
    (void)utils::Error().Message();
    (void)utils::Error().Unwrap();
    (void)utils::ErrEOF();
    (void)utils::ErrSyntax();
    (void)utils::ErrRange();
    (void)pkg::cryptobackend::morvel::ErrFieldCount();
    (void)pkg::cryptobackend::morvel::ErrQuote();
    (void)pkg::cryptobackend::morvel::ErrBareQuote();
    (void)pkg::common::varnexio::ErrNotEnoughBytes();
    (void)utils::sampling::ErrBlake2bKeySize();
  } catch (...) {
    // No memory at load: what was not made is made on its first use.
  }
}

}  // namespace internal::python::cryptoso
