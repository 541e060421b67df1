// Construction of CKKS parameter sets.
#include "pelorin/schemes/ckks/parameters.hpp"

#include <utility>

namespace pelorin::schemes::ckks {

namespace {

// The precision mode a literal's LogDefaultScale calls for.
PrecisionMode precisionModeOf(int64_t logDefaultScale) {
  // Scales up to 2^64 fit the 64-bit mode; beyond that 128-bit is needed, e.g. LogDefaultScale 64
  // gives PrecisionMode64 and 65 gives PrecisionMode128.
  return logDefaultScale > 64 ? PrecisionMode128 : PrecisionMode64;
}

}  // namespace

Result<rlwe::Scale> NewDefaultScale(int64_t logDefaultScale) {
  if (logDefaultScale < kMinLogDefaultScale || logDefaultScale > kMaxLogDefaultScale) {
    return utils::Errorf("cannot NewParametersFromLiteral: LogDefaultScale={} > 128 or < 0", logDefaultScale);
  }
  // 2^k is exact at any precision: one significant bit.
  mpz_class pow2;
  // The scale is built as the exact integer 2^k, e.g. k = 40 gives 1099511627776, so no rounding
  // enters at any precision.
  mpz_ui_pow_ui(pow2.get_mpz_t(), 2, static_cast<unsigned long>(logDefaultScale));  // NOLINT(google-runtime-int)
  return rlwe::NewScale(pow2);
}

// Fails only when LogDefaultScale is out of range; every other field is copied unchecked, and the
// NTT flag is always set for CKKS.
Result<rlwe::ParametersLiteral> ParametersLiteral::GetRLWEParametersLiteral() const {
  Result<rlwe::Scale> scale = NewDefaultScale(LogDefaultScale);
  if (!scale.Ok()) return scale.Err();
  rlwe::ParametersLiteral lit;
  lit.LogN = LogN;
  lit.LogNthRoot = LogNthRoot;
  lit.Q = Q;
  lit.P = P;
  lit.LogQ = LogQ;
  lit.LogP = LogP;
  lit.Xe = Xe;
  lit.Xs = Xs;
  lit.RingType = RingType;
  lit.DefaultScale = std::move(scale).Value();
  lit.NTTFlag = true;
  return lit;
}

Result<Parameters> NewParametersFromLiteral(const ParametersLiteral& pl) {
  // The RLWE checks report first: with an out-of-range LogDefaultScale the
  // RLWE set is still built (over the scale 1) so that its error, if any,
  // wins; the scale error follows.
  Result<rlwe::ParametersLiteral> lit = pl.GetRLWEParametersLiteral();
  rlwe::ParametersLiteral rlit;
  if (lit.Ok()) {
    rlit = std::move(lit).Value();
  } else {
    // Exponent 0 yields the scale 2^0 = 1, so the RLWE checks can still run and report their own
    // error first.
    ParametersLiteral inRange = pl;
    inRange.LogDefaultScale = 0;
    rlit = inRange.GetRLWEParametersLiteral().Value();
  }

  Result<rlwe::Parameters> rp = rlwe::NewParametersFromLiteral(rlit);
  if (!rp.Ok()) return utils::Errorf("cannot NewParametersFromLiteral: {}", rp.Err());
  // Reached only once the RLWE set is valid, so the scale error is reported only when nothing else
  // is wrong.
  if (!lit.Ok()) return lit.Err();

  Parameters out;
  // Only the RLWE base part is assigned; the precision mode, which the base does not hold, is set
  // separately.
  static_cast<rlwe::Parameters&>(out) = std::move(rp).Value();
  out.storedPrecisionMode_ = precisionModeOf(pl.LogDefaultScale);
  return out;
}

utils::buffer::IOResult Parameters::ReadFrom(utils::buffer::Source& r) {
  utils::buffer::IOResult res = rlwe::Parameters::ReadFrom(r);
  // The mode is not stored in the stream, so it is derived again from the scale just read,
  // whatever res reports.
  storedPrecisionMode_ = precisionModeOf(LogDefaultScale());
  return res;
}

Result<Parameters> Parameters::StandardParameters() const {
  // A standard ring is already its own standard form, so a copy is returned unchanged.
  if (RingType() == ring::Type::Standard) return *this;
  Result<rlwe::Parameters> rp = rlwe::Parameters::StandardParameters();
  if (!rp.Ok()) return rp.Err();
  Parameters out;
  static_cast<rlwe::Parameters&>(out) = std::move(rp).Value();
  // The precision mode carries over, since the ring type does not affect the scale.
  out.storedPrecisionMode_ = storedPrecisionMode_;
  return out;
}

ParametersLiteral Parameters::ParametersLiteral() const {
  ckks::ParametersLiteral lit;
  lit.LogN = LogN();
  lit.LogNthRoot = LogNthRoot();
  lit.Q = Q();
  lit.P = P();
  lit.Xe = Xe();
  lit.Xs = Xs();
  lit.RingType = RingType();
  lit.LogDefaultScale = LogDefaultScale();
  return lit;
}

rlwe::Plaintext NewPlaintext(const Parameters& params, int level) {
  // The RLWE plaintext gets CKKS metadata: batched, at the default scale, with the largest
  // dimensions of the parameters.
  rlwe::Plaintext pt = rlwe::NewPlaintext(params, level);
  rlwe::MetaData& md = *pt.MetaData;
  md.IsBatched = true;
  md.scale = params.DefaultScale();
  md.LogDimensions = params.LogMaxDimensions();
  return pt;
}

rlwe::Ciphertext NewCiphertext(const Parameters& params, int degree, int level) {
  rlwe::Ciphertext ct = rlwe::NewCiphertext(params, degree, level);
  rlwe::MetaData& md = *ct.MetaData;
  md.IsBatched = true;
  md.scale = params.DefaultScale();
  md.LogDimensions = params.LogMaxDimensions();
  return ct;
}

}  // namespace pelorin::schemes::ckks
