#pragma once
// The CKKS encoder: vectors of real or complex numbers to plaintexts and back.
//
// A batched plaintext carries up to MaxSlots values in its slots through the
// canonical embedding: the values pass through the inverse special FFT, are
// multiplied by the plaintext's scale, rounded and reduced modulo every prime
// of the plaintext's level, then brought into the NTT and Montgomery domains
// that the plaintext's metadata asks for. A plaintext that is not batched
// carries up to N real values directly as its coefficients. The encoder works
// in double precision when its precision is at most 53 bits and in arbitrary
// precision above.
//
// Value lists come in four kinds: complex doubles, arbitrary-precision complex
// numbers, doubles and arbitrary-precision floats (a fresh number counts as 0).
// Values that are NaN or infinite, or whose product with the scale overflows,
// are refused with an error before anything is written. So are batched values
// whose encoding at the plaintext's scale has a coefficient outside the
// integers its level decrypts back (about +-Q/2, CoefficientWindow): they
// would come back as other numbers. A value alone in n slots fits below
// about Q * n / (2 * scale); n equal values in n slots only below about
// Q / (2 * scale). The encoder of an encryption keeps a margin inside that
// window for the noise the encryption adds (SetNoiseMargin).
//
// An encoder owns scratch buffers and serves one thread at a time; ShallowCopy
// gives another thread its own scratch while sharing the read-only tables
// (roots, rotation group, transform plan, reconstruction constants). The hot
// paths allocate nothing per call in the double-precision path.
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "pelorin/core/rlwe/metadata.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/schemes/ckks/fft.hpp"
#include "pelorin/schemes/ckks/fixed_point.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/bignum/complex.hpp"
#include "pelorin/utils/bignum/float.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::schemes::ckks {

using utils::bignum::Complex;
using utils::bignum::Float;

// A list of values to encode (monostate: no list).
using FloatSliceIn = std::variant<std::monostate, std::span<const Complex128>, std::span<const Complex>,
                                  std::span<const double>, std::span<const Float>>;
// A list of values to fill (monostate: no list).
using FloatSlice =
    std::variant<std::monostate, std::span<Complex128>, std::span<Complex>, std::span<double>, std::span<Float>>;
// The output of Embed: a ring polynomial or a Q/P polynomial.
using PolyOut = std::variant<std::monostate, ring::Poly*, ring::ringqp::Poly*>;

// The pair of RNS scalars of a complex constant.
struct RNSScalarPair {
  ring::Ring::RNSScalar RNSReal;
  ring::Ring::RNSScalar RNSImag;
};

// Each part of cmplx times the scale (1 when absent), at the larger of the
// two precisions, plus 0.5 when positive, minus 0.5 when negative, truncated:
// the integers a constant is encoded as, real part first.
std::array<mpz_class, 2> scaledComplexParts(const Float* scale, const Complex& cmplx);

// scaledComplexParts reduced to non-negative residues modulo every prime of
// r's level.
RNSScalarPair bigComplexToRNSScalar(const ring::Ring& r, const Float* scale, const Complex& cmplx);
// The same into out (no allocation when its scalars have the capacity).
void bigComplexToRNSScalar(const ring::Ring& r, const Float* scale, const Complex& cmplx, RNSScalarPair& out);

class Encoder {
 public:
  static constexpr std::string_view kTypeName = "*ckks.Encoder";

  // NewEncoder: precision 0 takes the parameters' EncodingPrecision.
  explicit Encoder(const Parameters& params, uint32_t precision = 0);

  uint32_t Prec() const { return prec_; }
  Parameters GetParameters() const { return params_; }
  const rlwe::Parameters& GetRLWEParameters() const { return params_; }

  // Batched plaintexts: Embed with the plaintext's metadata and polynomial.
  // Otherwise the doubles or floats become the coefficients (at most N of
  // them, the rest 0) at the plaintext's level, then the NTT.
  Error Encode(FloatSliceIn values, rlwe::Plaintext& pt);
  // Slot encoding into polyOut at its level (and into the P part of a Q/P
  // polynomial with rows there), in the domains the metadata asks for.
  Error Embed(FloatSliceIn values, const rlwe::MetaData& metadata, PolyOut polyOut);
  // Embed without the check that the encoding fits its level: coefficients
  // past +-Q/2 are reduced as they come and wrap (a plaintext that decrypts
  // to other numbers, on purpose: tests of what such ciphertexts read back).
  Error EmbedUnchecked(FloatSliceIn values, const rlwe::MetaData& metadata, PolyOut polyOut);
  // DecodePublic with logprec 0.
  Error Decode(const rlwe::Plaintext& pt, FloatSlice values) { return DecodePublic(pt, values, 0); }
  // Fills the first min(slots, len) entries (min(N, len) for a plaintext that
  // is not batched); with logprec != 0 the decoded values are rounded to
  // multiples of 2^-logprec (halves away from zero).
  Error DecodePublic(const rlwe::Plaintext& pt, FloatSlice values, double logprec);
  // The inverse and forward special FFT of the first 2^logN entries, with the
  // encoder's tables (complex doubles with a double encoder, arbitrary-
  // precision complex numbers with an arbitrary-precision one).
  Error IFFT(FloatSlice values, int logN) const;
  Error FFT(FloatSlice values, int logN) const;

  // A new encoder sharing parameters, precision, tables and noise margin,
  // with its own scratch.
  Encoder ShallowCopy() const;

  // The margin that batched encodings keep inside the integers their level
  // decrypts back, on each side (CoefficientWindow): an encoder whose
  // plaintexts are encrypted takes the bound on the noise that encryption
  // adds to a coefficient (rlwe::Encryptor::NoiseBound), and then refuses
  // in Embed and Encode what that noise could carry past the edge, so
  // that every value it takes comes back. 0, the default, is the window
  // itself (encodings that are not encrypted); EmbedUnchecked checks
  // nothing. The windows are computed here, once for the chain, and shared
  // with the copies made afterwards; the margin the encoder has already
  // costs nothing. A negative margin is a programming fault.
  void SetNoiseMargin(const mpz_class& margin);
  const mpz_class& NoiseMargin() const { return windows_->margin; }

  // Read-only tables (shared with every copy).
  uint64_t M() const { return tables_->m; }
  std::span<const int> RotGroup() const { return tables_->rotGroup; }

 private:
  struct Tables {
    uint64_t m = 0;
    std::vector<int> rotGroup;
    std::vector<Complex128> rootsDouble;  // prec <= 53
    std::vector<Complex> rootsBig;        // prec > 53
    FFTPlan plan;                         // prec <= 53
    CRTReconstructor crt;
  };
  // The windows of every level for one margin.
  struct Windows {
    mpz_class margin;
    std::vector<CoefficientWindow> levels;
  };
  void InitScratch();

  Error embed(FloatSliceIn values, const rlwe::MetaData& metadata, PolyOut polyOut, bool checkFit);
  Error embedDouble(FloatSliceIn values, int logSlots, const rlwe::MetaData& md, PolyOut polyOut, bool checkFit);
  Error embedArbitrary(FloatSliceIn values, int logSlots, const rlwe::MetaData& md, PolyOut polyOut, bool checkFit);
  void plaintextToFloat(int level, const rlwe::Scale& scale, FloatSlice values);
  void plaintextToComplexDouble(int level, double scale, int logSlots);
  void plaintextToComplexArbitrary(int level, const Float& scale, int logSlots);

  Parameters params_;
  uint32_t prec_ = 0;
  std::shared_ptr<const Tables> tables_;
  std::shared_ptr<const Windows> windows_;

  // Scratch.
  std::vector<double> re_, im_;       // slot vector (double path)
  std::vector<Complex> buffCmplx_;    // slot vector (arbitrary path)
  std::vector<uint64_t> words_;       // one reconstructed coefficient
  ring::Poly buff_;                   // coefficients of the plaintext being decoded
  mpz_class z_;
  Float zf_;  // z_ as a float (unbatched decoding)
};

inline Encoder NewEncoder(const Parameters& params, uint32_t precision = 0) { return Encoder(params, precision); }

}  // namespace pelorin::schemes::ckks
