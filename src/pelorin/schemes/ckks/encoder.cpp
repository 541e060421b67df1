/*
 * Maps value vectors to ring plaintexts and back for CKKS. Encode writes real values straight into
 * the coefficients when the metadata is not batched; otherwise embed runs the slots through an
 * inverse special FFT and scales them into RNS coefficients, and DecodePublic reverses either
 * path. The constructor builds read-only tables (roots, rotation group, FFT plan, CRT
 * reconstructor) and coefficient windows behind shared pointers. Each instance also owns scratch
 * buffers that every encode and decode overwrites. A precision of at most 53 bits selects the
 * double path and tables; larger precisions select the MPFR path.
 */
#include "pelorin/schemes/ckks/encoder.hpp"

#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "pelorin/core/rlwe/ring_degree.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::schemes::ckks {

using utils::Errorf;

namespace {

// Kind names used in messages.
constexpr std::string_view kKindComplex128 = "[]complex128";
constexpr std::string_view kKindComplex = "[]*bignum.Complex";
constexpr std::string_view kKindFloat64 = "[]float64";
constexpr std::string_view kKindFloat = "[]*big.Float";

template <class V>
std::string_view KindOf(const V& v) {
  // The index selects the kind for messages: 1 complex double, 2 big complex, 3 double, 4 big
  // float. An empty variant prints as "<nil>".
  switch (v.index()) {
    case 1:
      return kKindComplex128;
    case 2:
      return kKindComplex;
    case 3:
      return kKindFloat64;
    case 4:
      return kKindFloat;
    default:
      return "<nil>";
  }
}

template <class V>
size_t LenOf(const V& v) {
  return std::visit(
      [](const auto& s) -> size_t {
        // The empty alternative counts as length 0.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
          return 0;
        } else {
          return s.size();
        }
      },
      v);
}


// 2^logprec as a double (exact for integral exponents).
double Pow2(double logprec) {
  // ldexp is exact for integral exponents, and the bound keeps the int cast in range. For example,
  // logprec 10 gives exactly 1024, while 10.5 goes through exp2.
  if (std::floor(logprec) == logprec && std::fabs(logprec) < 2000) return std::ldexp(1.0, static_cast<int>(logprec));
  return std::exp2(logprec);
}

// dst <- z / scale with the precision rules of a fresh float (the larger of
// the integer's and the scale's precisions) or dst's own precision. num is
// the caller's scratch (it keeps its storage from one call to the next).
void SetQuotient(Float& dst, const mpz_class& z, const Float& scale, Float& num) {
  // Resetting the precision to 0 keeps num from carrying the previous call's precision into this
  // quotient.
  num.SetPrec(0);
  num.SetInt(z);
  dst.Quo(num, scale);
}

}  // namespace

// ---- constants as RNS scalars ----

std::array<mpz_class, 2> scaledComplexParts(const Float* scale, const Complex& cmplx) {
  const Float one(1, 0);
  // A null scale means scale 1.
  const Float& s = scale != nullptr ? *scale : one;
  auto part = [&](const Float& x) -> mpz_class {
    // A part with precision 0, or equal to zero, maps to integer 0.
    if (x.Prec() == 0 || x.IsZero()) return mpz_class(0);
    Float p;
    p.Mul(x, s);
    const Float half(0.5, p.Prec());
    // Adds 1/2 in the direction of the sign before taking the integer part: 2.5 * 1 becomes 3.0
    // and then 3, and -2.5 becomes -3.0 and then -3.
    if (p.Sign() > 0) {
      p.Add(p, half);
    } else if (p.Sign() < 0) {
      p.Sub(p, half);
    }
    return p.Int();
  };
  return {part(cmplx.Real()), part(cmplx.Imag())};
}

RNSScalarPair bigComplexToRNSScalar(const ring::Ring& r, const Float* scale, const Complex& cmplx) {
  RNSScalarPair out;
  bigComplexToRNSScalar(r, scale, cmplx, out);
  return out;
}

void bigComplexToRNSScalar(const ring::Ring& r, const Float* scale, const Complex& cmplx, RNSScalarPair& out) {
  const std::array<mpz_class, 2> parts = scaledComplexParts(scale, cmplx);
  // Each scaled integer is reduced to one residue per modulus of r.
  r.RNSScalarFromBigint(parts[0], out.RNSReal);
  r.RNSScalarFromBigint(parts[1], out.RNSImag);
}

// ---- construction ----

Encoder::Encoder(const Parameters& params, uint32_t precision) : params_(params) {
  const auto& ringQ = params_.RingQ();
  if (!ringQ) utils::Panic("cannot NewEncoder: parameters have no ring");
  // A precision of 0 falls back to the parameters' encoding precision.
  prec_ = precision != 0 ? precision : params_.EncodingPrecision();
  auto t = std::make_shared<Tables>();
  t->m = ringQ->NthRoot();
  t->rotGroup = RotationGroup(t->m);
  // The double path builds the double roots and an FFT plan. The other path builds only the big
  // roots at prec_ bits, so plan and rootsDouble stay default.
  if (prec_ <= 53) {
    t->rootsDouble = GetRootsComplex128(t->m);
    t->plan = FFTPlan(static_cast<int>(t->m), t->rotGroup, t->rootsDouble);
  } else {
    t->rootsBig = GetRootsBigComplex(t->m, prec_);
  }
  t->crt = CRTReconstructor(*ringQ);
  tables_ = std::move(t);
  // Starts with margin 0, with one window per level of Q.
  windows_ = std::make_shared<const Windows>(Windows{mpz_class(0), CoefficientWindow::OfRing(*ringQ)});
  // Must run after tables_ is set, because the buffer sizes come from m and the CRT reconstructor.
  InitScratch();
}

void Encoder::SetNoiseMargin(const mpz_class& margin) {
  // A negative margin panics; an unchanged margin keeps the current windows.
  if (sgn(margin) < 0) utils::Panic("cannot SetNoiseMargin: negative margin");
  if (margin == windows_->margin) return;
  // A new Windows object replaces the old one rather than changing it, so copies that share the
  // old pointer keep their margin.
  windows_ = std::make_shared<const Windows>(Windows{margin, CoefficientWindow::OfRing(*params_.RingQ(), margin)});
}

void Encoder::InitScratch() {
  // m / 4 slots; for m = 2^15 that is 8192 complex entries.
  const size_t slots = static_cast<size_t>(tables_->m / 4);
  if (prec_ <= 53) {
    re_.assign(slots, 0.0);
    im_.assign(slots, 0.0);
  } else {
    buffCmplx_.clear();
    buffCmplx_.reserve(slots);
    for (size_t i = 0; i < slots; ++i) buffCmplx_.emplace_back(Float(0.0, prec_), Float(0.0, prec_));
  }
  words_.assign(static_cast<size_t>(tables_->crt.Words(tables_->crt.MaxLevel())), 0);
  buff_ = ring::Poly(params_.N(), params_.MaxLevel());
  // Room for the largest centred coefficient, so that decoding never grows it.
  mpz_realloc2(z_.get_mpz_t(), static_cast<mp_bitcnt_t>(64 * words_.size()));
}

Encoder Encoder::ShallowCopy() const {
  // The copy shares the params_, tables_ and windows_ pointers. Its scratch is rebuilt, then
  // buff_'s contents are copied over.
  Encoder e = *this;  // shares params_ and tables_
  e.InitScratch();
  e.buff_.Copy(buff_);
  return e;
}

// ---- encoding ----

Error Encoder::Encode(FloatSliceIn values, rlwe::Plaintext& pt) {
  if (!pt.MetaData) return Error::New("cannot Encode: plaintext has no metadata");
  // A batched plaintext is embedded into its polynomial with the fit check on.
  if (pt.MetaData->IsBatched) return Embed(values, *pt.MetaData, &pt.Value.get());

  // The coefficient path takes only real kinds (index 3 or 4), at most N of them.
  if (values.index() != 3 && values.index() != 4)
    return Errorf("cannot Encode: supported types are {} and {} but is {}", kKindFloat64, kKindFloat, KindOf(values));
  const size_t n = LenOf(values);
  if (n > static_cast<size_t>(params_.N()))
    return Errorf("cannot Encode: maximum number of values is {} but len(values) is {}", params_.N(), n);
  ring::Poly& p = pt.Value.get();
  const ring::Ring r = params_.RingQ()->AtLevel(pt.Level());
  Error err;
  if (values.index() == 3) {
    // Doubles use the scale as a double; big floats use the exact scale value.
    err = Float64ToFixedPointCRT(r, std::get<3>(values), pt.MetaData->scale.Float64(), p);
  } else {
    err = BigFloatToFixedPointCRT(r, std::get<4>(values), pt.MetaData->scale.Value, p);
  }
  if (err) return utils::Wrap(err, "cannot Encode");
  // The coefficients are always left in the NTT domain here.
  r.NTT(p, p);
  return {};
}

Error Encoder::Embed(FloatSliceIn values, const rlwe::MetaData& metadata, PolyOut polyOut) {
  return embed(values, metadata, polyOut, true);
}

Error Encoder::EmbedUnchecked(FloatSliceIn values, const rlwe::MetaData& metadata, PolyOut polyOut) {
  return embed(values, metadata, polyOut, false);
}

Error Encoder::embed(FloatSliceIn values, const rlwe::MetaData& metadata, PolyOut polyOut, bool checkFit) {
  const int64_t logSlots = metadata.LogDimensions.Cols;
  const int logMax = params_.LogMaxSlots();
  // logSlots comes from the metadata's column dimension and must lie in [0, LogMaxSlots].
  if (logSlots < 0 || logSlots > logMax)
    return Errorf("cannot Embed: logSlots ({}) must be greater or equal to {} and smaller than {}", logSlots, 0,
                  logMax);
  if (values.index() == 0)
    return Errorf("cannot Embed: supported types are {}, {}, {} and {} but is {}", kKindComplex128, kKindComplex,
                  kKindFloat64, kKindFloat, KindOf(values));
  const size_t slots = size_t{1} << logSlots;
  const size_t n = LenOf(values);
  // At most 2^logSlots values and at most MaxSlots; missing slots are zero-filled later.
  if (n > slots || n > static_cast<size_t>(params_.MaxSlots()))
    return Errorf("cannot Embed: ensure that #values ({}) <= slots ({}) <= maxCols ({})", n, slots,
                  params_.MaxSlots());
  if (prec_ <= 53) return embedDouble(values, static_cast<int>(logSlots), metadata, polyOut, checkFit);
  return embedArbitrary(values, static_cast<int>(logSlots), metadata, polyOut, checkFit);
}

namespace {

Error InvalidPolyOut(const PolyOut& p) {
  std::string_view kind = "<nil>";
  // Names the pointer alternative that was null in the message.
  if (p.index() == 1) kind = "*ring.Poly(nil)";
  if (p.index() == 2) kind = "*ringqp.Poly(nil)";
  return Errorf("cannot Embed: invalid polyOut.(Type) must be ringqp.Poly or ring.Poly but is {}", kind);
}

bool PolyOutValid(const PolyOut& p) {
  if (p.index() == 1) return std::get<1>(p) != nullptr;
  if (p.index() == 2) return std::get<2>(p) != nullptr;
  return false;
}

// NTTSparseAndMontgomery, with the one-slot conjugate-invariant layout done
// here: its single dense coefficient is a constant polynomial, whose
// transform is that constant at every position (the ring has no 1-point
// conjugate-invariant transform).
void ToDomains(const ring::Ring& r, const rlwe::MetaData& md, ring::Poly& p) {
  // Any ring and slot count other than the one-slot conjugate-invariant case goes to the shared
  // routine.
  if (r.Type() != ring::Type::ConjugateInvariant || md.LogDimensions.Cols != 0) {
    rlwe::NTTSparseAndMontgomery(r, md, p);
    return;
  }
  for (int j = 0; j <= r.Level(); ++j) {
    const ring::SubRing& s = *r.SubRings()[static_cast<size_t>(j)];
    auto row = p.Row(j);
    uint64_t c = row[0];
    // Each modulus gets its own Montgomery form of the constant.
    if (md.IsMontgomery) c = ring::MForm(c, s.Modulus, s.BRedConstant);
    if (md.IsNTT) {
      // In the NTT domain the constant appears at every position; otherwise only coefficient 0
      // holds it.
      std::fill(row.begin(), row.end(), c);
    } else {
      std::fill(row.begin(), row.end(), 0);
      row[0] = c;
    }
  }
}

// Runs write(ring, poly, window) on the Q polynomial at its level, with the
// window of integers that level decrypts back, then on the P part when it has
// rows, with none (what is decrypted is the Q part).
template <class F>
Error ForEachPart(const Parameters& params, std::span<const CoefficientWindow> windows, PolyOut polyOut, F&& write) {
  // windowAt indexes the window by level. An empty span, the unchecked case, gives a null window.
  auto windowAt = [&](int level) { return windows.empty() ? nullptr : &windows[static_cast<size_t>(level)]; };
  if (polyOut.index() == 1) {
    ring::Poly& p = *std::get<1>(polyOut);
    return write(params.RingQ()->AtLevel(p.Level()), p, windowAt(p.Level()));
  }
  ring::ringqp::Poly& p = *std::get<2>(polyOut);
  if (Error e = write(params.RingQ()->AtLevel(p.Q.Level()), p.Q, windowAt(p.Q.Level()))) return e;
  // The P part is written only when it has rows and the parameters have a P ring.
  if (p.P.Level() >= 0 && params.RingP()) {
    if (Error e = write(params.RingP()->AtLevel(p.P.Level()), p.P, nullptr)) return e;
  }
  return {};
}

}  // namespace

Error Encoder::embedDouble(FloatSliceIn values, int logSlots, const rlwe::MetaData& md, PolyOut polyOut,
                           bool checkFit) {
  const size_t slots = size_t{1} << logSlots;
  const bool real = params_.RingType() == ring::Type::ConjugateInvariant;
  double* re = re_.data();
  double* im = im_.data();
  size_t n = 0;
  // Finiteness is collected without branching; the slower pass below runs only to find the first
  // bad index.
  bool finite = true;
  switch (values.index()) {
    case 1: {
      const auto v = std::get<1>(values);
      n = v.size();
      for (size_t k = 0; k < n; ++k) {
        re[k] = v[k].real();
        // On the conjugate-invariant ring, imaginary parts are dropped.
        im[k] = real ? 0.0 : v[k].imag();
        finite &= std::isfinite(re[k]) && std::isfinite(im[k]);
      }
      break;
    }
    case 2: {
      const auto v = std::get<2>(values);
      n = v.size();
      for (size_t k = 0; k < n; ++k) {
        re[k] = v[k].Real().Float64();
        im[k] = real ? 0.0 : v[k].Imag().Float64();
        finite &= std::isfinite(re[k]) && std::isfinite(im[k]);
      }
      break;
    }
    case 3: {
      const auto v = std::get<3>(values);
      n = v.size();
      for (size_t k = 0; k < n; ++k) {
        re[k] = v[k];
        im[k] = 0.0;
        finite &= std::isfinite(re[k]);
      }
      break;
    }
    default: {
      const auto v = std::get<4>(values);
      n = v.size();
      for (size_t k = 0; k < n; ++k) {
        re[k] = v[k].Float64();
        im[k] = 0.0;
        finite &= std::isfinite(re[k]);
      }
      break;
    }
  }
  if (!finite) {
    for (size_t k = 0; k < n; ++k)
      if (!std::isfinite(re[k]) || !std::isfinite(im[k]))
        return Errorf("cannot Embed: values[{}] is not a finite number", k);
  }
  // Scratch is reused between calls, so the slots after the last value must be zeroed.
  std::fill(re + n, re + slots, 0.0);
  std::fill(im + n, im + slots, 0.0);

  // Inverse transform in place on the first 2^logSlots entries.
  tables_->plan.Inverse(re, im, logSlots);

  // An invalid target is reported only after the transform, so the scratch has already been
  // overwritten.
  if (!PolyOutValid(polyOut)) return InvalidPolyOut(polyOut);
  const double scale = md.scale.Float64();
  // With checkFit off the span is empty, and every write gets a null window.
  const std::span<const CoefficientWindow> windows =
      checkFit ? std::span<const CoefficientWindow>(windows_->levels) : std::span<const CoefficientWindow>();
  return ForEachPart(params_, windows, polyOut,
                     [&](const ring::Ring& r, ring::Poly& p, const CoefficientWindow* window) -> Error {
    if (Error e = DenseToFixedPointCRT(r, re, im, slots, scale, p, window)) return utils::Wrap(e, "cannot Embed");
    ToDomains(r, md, p);
    return {};
  });
}

Error Encoder::embedArbitrary(FloatSliceIn values, int logSlots, const rlwe::MetaData& md, PolyOut polyOut,
                              bool checkFit) {
  const size_t slots = size_t{1} << logSlots;
  const bool real = params_.RingType() == ring::Type::ConjugateInvariant;
  std::span<Complex> buf = std::span(buffCmplx_).first(slots);
  size_t n = 0;
  auto notFinite = [](size_t k) { return Errorf("cannot Embed: values[{}] is not a finite number", k); };
  switch (values.index()) {
    case 1: {
      const auto v = std::get<1>(values);
      n = v.size();
      // Every value is checked before any is stored, so an error leaves buf as it was.
      for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k].real()) || (!real && !std::isfinite(v[k].imag()))) return notFinite(k);
      for (size_t k = 0; k < n; ++k) {
        buf[k].Real().SetDouble(v[k].real());
        buf[k].Imag().SetDouble(real ? 0.0 : v[k].imag());
      }
      break;
    }
    case 2: {
      const auto v = std::get<2>(values);
      n = v.size();
      for (size_t k = 0; k < n; ++k)
        if (v[k].Real().IsInf() || (!real && v[k].Imag().IsInf())) return notFinite(k);
      for (size_t k = 0; k < n; ++k) {
        buf[k].Real().Set(v[k].Real());
        if (real) {
          buf[k].Imag().SetDouble(0.0);
        } else {
          buf[k].Imag().Set(v[k].Imag());
        }
      }
      break;
    }
    case 3: {
      const auto v = std::get<3>(values);
      n = v.size();
      for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return notFinite(k);
      for (size_t k = 0; k < n; ++k) {
        buf[k].Real().SetDouble(v[k]);
        buf[k].Imag().SetDouble(0.0);
      }
      break;
    }
    default: {
      const auto v = std::get<4>(values);
      n = v.size();
      for (size_t k = 0; k < n; ++k)
        if (v[k].IsInf()) return notFinite(k);
      for (size_t k = 0; k < n; ++k) {
        buf[k].Real().Set(v[k]);
        buf[k].Imag().SetDouble(0.0);
      }
      break;
    }
  }
  // Slots after the last value are reset, because buffCmplx_ keeps earlier contents.
  for (size_t k = n; k < slots; ++k) {
    buf[k].Real().SetDouble(0.0);
    buf[k].Imag().SetDouble(0.0);
  }

  SpecialIFFTArbitrary(buf, static_cast<int>(slots), static_cast<int>(tables_->m), tables_->rotGroup,
                       tables_->rootsBig);

  if (!PolyOutValid(polyOut)) return InvalidPolyOut(polyOut);
  const std::span<const CoefficientWindow> windows =
      checkFit ? std::span<const CoefficientWindow>(windows_->levels) : std::span<const CoefficientWindow>();
  return ForEachPart(params_, windows, polyOut,
                     [&](const ring::Ring& r, ring::Poly& p, const CoefficientWindow* window) -> Error {
    // Scales the big complex values by the exact scale into each part's residues.
    if (Error e = ComplexArbitraryToFixedPointCRT(r, buf, md.scale.Value, p, window))
      return utils::Wrap(e, "cannot Embed");
    ToDomains(r, md, p);
    return {};
  });
}

// ---- decoding ----

void Encoder::plaintextToComplexDouble(int level, double scale, int logSlots) {
  const size_t slots = size_t{1} << logSlots;
  const size_t quarter = static_cast<size_t>(tables_->m / 4);
  // Slots are spread by gap. For m = 2^16 and logSlots = 10: quarter = 16384 and gap = 16, so slot
  // k reads coefficient 16k for its real part and 16384 + 16k for its imaginary part.
  const size_t gap = quarter / slots;
  const bool real = params_.RingType() == ring::Type::ConjugateInvariant;
  double* re = re_.data();
  double* im = im_.data();
  // Level 0 has one modulus and centres the residue directly; higher levels go through the CRT
  // reconstructor with the words_ scratch.
  if (level == 0) {
    const ring::SubRing& s = *params_.RingQ()->SubRings()[0];
    const auto row = buff_.Row(0);
    for (size_t k = 0; k < slots; ++k)
      re[k] = static_cast<double>(CenteredResidue(row[k * gap], s.Modulus, s.BRedConstant));
    if (!real) {
      for (size_t k = 0; k < slots; ++k)
        im[k] = static_cast<double>(CenteredResidue(row[quarter + k * gap], s.Modulus, s.BRedConstant));
    }
  } else {
    const CRTReconstructor& crt = tables_->crt;
    uint64_t* w = words_.data();
    for (size_t k = 0; k < slots; ++k) re[k] = crt.CenteredDouble(buff_, level, k * gap, w);
    if (!real) {
      for (size_t k = 0; k < slots; ++k) im[k] = crt.CenteredDouble(buff_, level, quarter + k * gap, w);
    }
  }
  if (real) {
    im[0] = 0.0;
    // Conjugate-invariant slots mirror their real parts. For 4 slots: im = {0, -re3, -re2, -re1}.
    for (size_t k = 1; k < slots; ++k) im[k] = -re[slots - k];
  }
  for (size_t k = 0; k < slots; ++k) {
    re[k] /= scale;
    im[k] /= scale;
  }
}

void Encoder::plaintextToComplexArbitrary(int level, const Float& scale, int logSlots) {
  const size_t slots = size_t{1} << logSlots;
  const size_t quarter = static_cast<size_t>(tables_->m / 4);
  const size_t gap = quarter / slots;
  const bool real = params_.RingType() == ring::Type::ConjugateInvariant;
  std::span<Complex> buf = std::span(buffCmplx_).first(slots);
  auto setCoeff = [&](Float& dst, size_t idx) {
    if (level == 0) {
      const ring::SubRing& s = *params_.RingQ()->SubRings()[0];
      mpfr_set_sj(dst.get_raw(), CenteredResidue(buff_.Row(0)[idx], s.Modulus, s.BRedConstant), MPFR_RNDN);
    } else {
      // The centred integer lands in z_, which InitScratch sized for the largest level.
      tables_->crt.CenteredInt(buff_, level, idx, words_.data(), z_);
      mpfr_set_z(dst.get_raw(), z_.get_mpz_t(), MPFR_RNDN);
    }
  };
  for (size_t k = 0; k < slots; ++k) setCoeff(buf[k].Real(), k * gap);
  if (!real) {
    for (size_t k = 0; k < slots; ++k) setCoeff(buf[k].Imag(), quarter + k * gap);
  } else {
    buf[0].Imag().SetDouble(0.0);
    for (size_t k = 1; k < slots; ++k) buf[k].Imag().Neg(buf[slots - k].Real());
  }
  for (size_t k = 0; k < slots; ++k) {
    buf[k].Real().Quo(buf[k].Real(), scale);
    buf[k].Imag().Quo(buf[k].Imag(), scale);
  }
}

void Encoder::plaintextToFloat(int level, const rlwe::Scale& scale, FloatSlice values) {
  // Writes at most N values and leaves any entries past that untouched.
  const size_t count = std::min(LenOf(values), static_cast<size_t>(params_.N()));
  const ring::SubRing& s0 = *params_.RingQ()->SubRings()[0];
  const double sd = scale.Float64();
  auto asDouble = [&](size_t k) -> double {
    if (level == 0) return static_cast<double>(CenteredResidue(buff_.Row(0)[k], s0.Modulus, s0.BRedConstant)) / sd;
    return tables_->crt.CenteredDouble(buff_, level, k, words_.data()) / sd;
  };
  auto asInt = [&](size_t k) -> const mpz_class& {
    if (level == 0) {
      // asInt returns z_ itself, which is valid only until the next call.
      z_ = utils::bignum::NewIntI64(CenteredResidue(buff_.Row(0)[k], s0.Modulus, s0.BRedConstant));
    } else {
      tables_->crt.CenteredInt(buff_, level, k, words_.data(), z_);
    }
    return z_;
  };
  switch (values.index()) {
    case 1: {
      auto v = std::get<1>(values);
      // Complex double outputs get the coefficient as the real part and 0 as the imaginary part.
      for (size_t k = 0; k < count; ++k) v[k] = Complex128(asDouble(k), 0.0);
      break;
    }
    case 2: {
      auto v = std::get<2>(values);
      // Only the real part of each big complex is written; the imaginary part keeps its old value.
      for (size_t k = 0; k < count; ++k) SetQuotient(v[k].Real(), asInt(k), scale.Value, zf_);
      break;
    }
    case 3: {
      auto v = std::get<3>(values);
      for (size_t k = 0; k < count; ++k) v[k] = asDouble(k);
      break;
    }
    case 4: {
      auto v = std::get<4>(values);
      for (size_t k = 0; k < count; ++k) SetQuotient(v[k], asInt(k), scale.Value, zf_);
      break;
    }
    // The empty variant writes nothing.
    default:
      break;
  }
}

Error Encoder::DecodePublic(const rlwe::Plaintext& pt, FloatSlice values, double logprec) {
  if (!pt.MetaData) return Error::New("cannot Decode: plaintext has no metadata");
  const rlwe::MetaData& md = *pt.MetaData;
  const int64_t logSlots = md.LogDimensions.Cols;
  const int logMax = params_.LogMaxSlots();
  if (logSlots < 0 || logSlots > logMax)
    return Errorf("cannot Decode: ensure that {} <= logSlots ({}) <= {}", 0, logSlots, logMax);
  const ring::Poly& p = pt.Value.get();
  const int level = p.Level();
  if (Error e = params_.RingQ()->CheckPolyShape(p, level)) return utils::Wrap(e, "cannot Decode");
  if (values.index() == 0)
    return Errorf("cannot decode: supported types are {}, {}, {} and {} but is {}", kKindComplex128, kKindComplex,
                  kKindFloat64, kKindFloat, KindOf(values));
  // logprec must be finite. A value of 0 turns the rounding below off.
  if (!std::isfinite(logprec)) return Errorf("cannot Decode: invalid logprec {}", logprec);
  if (md.scale.Value.IsZero() || md.scale.Value.IsInf())
    return Errorf("cannot Decode: invalid plaintext scale {}", md.scale.Value.String());

  const ring::Ring r = params_.RingQ()->AtLevel(level);
  if (md.IsNTT) {
    // The plaintext is never changed: its coefficient form goes into buff_ either way.
    r.INTT(p, buff_);
  } else {
    buff_.CopyLvl(level, p);
  }

  if (!md.IsBatched) {
    // Non-batched plaintexts are read coefficient by coefficient, and logprec has no effect on
    // them.
    plaintextToFloat(level, md.scale, values);
    return {};
  }

  const size_t slots = size_t{1} << logSlots;
  // Writes min(slots, len(values)) outputs.
  const size_t n = std::min(slots, LenOf(values));
  const bool complexOut = values.index() == 1 || values.index() == 2;

  if (prec_ <= 53) {
    plaintextToComplexDouble(level, md.scale.Float64(), static_cast<int>(logSlots));
    tables_->plan.Forward(re_.data(), im_.data(), static_cast<int>(logSlots));
    double* re = re_.data();
    double* im = im_.data();
    if (logprec != 0) {
      // Rounds to multiples of 2^-logprec. With logprec 10: 0.12345 * 1024 = 126.41, which rounds
      // to 126, and 126 / 1024 = 0.123046875.
      const double x = Pow2(logprec);
      for (size_t k = 0; k < slots; ++k) {
        re[k] = std::round(re[k] * x) / x;
        // Real output kinds get their imaginary part set to 0.
        im[k] = complexOut ? std::round(im[k] * x) / x : 0.0;
      }
    }
    switch (values.index()) {
      case 1: {
        auto v = std::get<1>(values);
        for (size_t k = 0; k < n; ++k) v[k] = Complex128(re[k], im[k]);
        break;
      }
      case 2: {
        auto v = std::get<2>(values);
        for (size_t k = 0; k < n; ++k) {
          v[k].Real().SetDouble(re[k]);
          v[k].Imag().SetDouble(im[k]);
        }
        break;
      }
      case 3: {
        auto v = std::get<3>(values);
        std::copy(re, re + n, v.begin());
        break;
      }
      default: {
        auto v = std::get<4>(values);
        for (size_t k = 0; k < n; ++k) v[k].SetDouble(re[k]);
        break;
      }
    }
    return {};
  }

  // Arbitrary precision.
  plaintextToComplexArbitrary(level, md.scale.Value, static_cast<int>(logSlots));
  std::span<Complex> buf = std::span(buffCmplx_).first(slots);
  SpecialFFTArbitrary(buf, static_cast<int>(slots), static_cast<int>(tables_->m), tables_->rotGroup,
                      tables_->rootsBig);
  Float x;
  if (logprec != 0) {
    // x = Exp(logprec * Log2(prec_)) at prec_ bits. X is its double, used for the double output
    // kinds.
    x = Float(logprec, prec_);
    x.Mul(x, utils::bignum::Log2(prec_));
    x = utils::bignum::Exp(x);
  }
  const double X = logprec != 0 ? x.Float64() : 0.0;
  auto roundD = [&](double d) { return logprec != 0 ? std::round(X * d) / X : d; };
  const Float half(0.5, 0);
  // Multiplies by x, adds 1/2 in the direction of the sign, truncates and divides back, which
  // rounds to nearest with ties away from zero.
  auto roundF = [&](Float& f) {
    if (logprec == 0) return;
    f.Mul(f, x);
    if (f.Sign() < 0) {
      f.Sub(f, half);
    } else {
      f.Add(f, half);
    }
    // A precision of 0 skips the truncation.
    if (f.Prec() != 0) mpfr_trunc(f.get_raw(), f.get());
    f.Quo(f, x);
  };
  switch (values.index()) {
    case 1: {
      auto v = std::get<1>(values);
      for (size_t k = 0; k < n; ++k) v[k] = Complex128(roundD(buf[k].Real().Float64()), roundD(buf[k].Imag().Float64()));
      break;
    }
    case 2: {
      auto v = std::get<2>(values);
      for (size_t k = 0; k < n; ++k) {
        v[k].Real().Set(buf[k].Real());
        v[k].Imag().Set(buf[k].Imag());
        roundF(v[k].Real());
        roundF(v[k].Imag());
      }
      break;
    }
    case 3: {
      auto v = std::get<3>(values);
      for (size_t k = 0; k < n; ++k) v[k] = roundD(buf[k].Real().Float64());
      break;
    }
    default: {
      auto v = std::get<4>(values);
      for (size_t k = 0; k < n; ++k) {
        v[k].Set(buf[k].Real());
        roundF(v[k]);
      }
      break;
    }
  }
  return {};
}

// ---- transforms ----

namespace {

template <class Enc>
Error Transform(const Enc& enc, FloatSlice values, int logN, bool inverse, bool doubleTables,
                std::span<const Complex128> rootsD, std::span<const Complex> rootsB, std::span<const int> rot) {
  const int M = static_cast<int>(enc.M());
  // The min keeps the shift in range. 2^logN must not exceed M / 4; for M = 2^16, logN can be at
  // most 14.
  if (logN < 0 || (int64_t{1} << std::min(logN, 40)) > M / 4)
    return Errorf("cannot IFFT: logN ({}) must be in [0, {}]", logN, std::countr_zero(static_cast<unsigned>(M / 4)));
  const int n = 1 << logN;
  // The value kind must match the tables the precision built: complex doubles need the double
  // tables and big complexes the big ones.
  if (values.index() == 1) {
    if (!doubleTables)
      return Errorf("cannot IFFT: values.(type)={} but roots.(type)={}", kKindComplex128, kKindComplex);
    auto v = std::get<1>(values);
    if (inverse) {
      SpecialIFFTDouble(v, n, M, rot, rootsD);
    } else {
      SpecialFFTDouble(v, n, M, rot, rootsD);
    }
    return {};
  }
  if (values.index() == 2) {
    if (doubleTables)
      return Errorf("cannot IFFT: values.(type)={} but roots.(type)={}", kKindComplex, kKindComplex128);
    auto v = std::get<2>(values);
    if (inverse) {
      SpecialIFFTArbitrary(v, n, M, rot, rootsB);
    } else {
      SpecialFFTArbitrary(v, n, M, rot, rootsB);
    }
    return {};
  }
  return Errorf("cannot IFFT: supported types are {} and {} but is {}", kKindComplex128, kKindComplex,
                KindOf(values));
}

}  // namespace

Error Encoder::IFFT(FloatSlice values, int logN) const {
  // The inverse direction; FFT below is the same call with inverse off.
  return Transform(*this, values, logN, true, prec_ <= 53, tables_->rootsDouble, tables_->rootsBig,
                   tables_->rotGroup);
}

Error Encoder::FFT(FloatSlice values, int logN) const {
  return Transform(*this, values, logN, false, prec_ <= 53, tables_->rootsDouble, tables_->rootsBig,
                   tables_->rotGroup);
}

}  // namespace pelorin::schemes::ckks
