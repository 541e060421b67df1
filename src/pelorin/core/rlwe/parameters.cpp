#include "pelorin/core/rlwe/parameters.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "pelorin/ring/primes.hpp"
#include "pelorin/ring/sampler_gaussian.hpp"
#include "pelorin/ring/sampler_ternary.hpp"
#include "pelorin/utils/json_input.hpp"

namespace pelorin::core::rlwe {

namespace {

// Bound on the bit sizes requested of GenModuli: Q primes up to 60 bits, P
// primes up to 61 bits (61-bit primes are drawn below 2^61).
constexpr int64_t kMaxLogQ = 60;
constexpr int64_t kMaxLogP = 61;

Error checkSizeParams(int64_t logN) {
  if (logN > MaxLogN) return utils::Errorf("logN={} is larger than MaxLogN={}", logN, MaxLogN);
  if (logN < MinLogN) return utils::Errorf("logN={} is smaller than MinLogN={}", logN, MinLogN);
  return {};
}

Error checkModuliLogSize(std::span<const int64_t> logQ, std::span<const int64_t> logP) {
  for (size_t i = 0; i < logQ.size(); ++i) {
    if (logQ[i] <= 0 || logQ[i] > kMaxLogQ) {
      return utils::Errorf("logQ[{}]={} is not in ]0, {}]", i, logQ[i], kMaxLogQ);
    }
  }
  for (size_t i = 0; i < logP.size(); ++i) {
    if (logP[i] <= 0 || logP[i] > kMaxLogP) {
      return utils::Errorf("logP[{}]={} is not in ]0,{}]", i, logP[i], kMaxLogP);
    }
  }
  return {};
}

// A zero modulus has bit length 0 but is refused by the same check.
bool modulusTooLarge(uint64_t q) { return q == 0 || std::bit_width(q) > kMaxModulusBits; }

bool isAdmittedDistribution(const ring::DistributionParameters& d) {
  return d.As<ring::Ternary>() != nullptr || d.As<ring::DiscreteGaussian>() != nullptr;
}

// The cost bounds of a parameter set (see ring::kMaxModuliCount): the Q and
// P chains together hold at most kMaxModuliCount moduli, and N times that
// count is at most ring::kMaxTableCoefficients. The table bound is tested
// only for a LogN within its bounds (the LogN check reports the others).
Error checkChainCost(int64_t logN, size_t countQ, size_t countP) {
  const auto count = static_cast<int64_t>(countQ + countP);
  if (count > ring::kMaxModuliCount) {
    return utils::Errorf("rlwe: {} moduli in the Q and P chains exceed the bound of {} moduli per parameter set",
                         count, ring::kMaxModuliCount);
  }
  if (logN >= MinLogN && logN <= MaxLogN && (int64_t{1} << logN) * count > ring::kMaxTableCoefficients) {
    return utils::Errorf(
        "rlwe: N=2^{} with {} moduli in the Q and P chains exceeds the bound of 2^24 table coefficients (N times the "
        "number of moduli)",
        logN, count);
  }
  return {};
}

// Parameters travel as JSON and must read back as they are. A distribution
// whose JSON form the reader refuses -- a Gaussian with Sigma or Bound 0
// (the writer leaves zero members out, the reader requires both), a ternary
// with neither or both of P and H -- or reads back as another value (an H
// beyond the range read exactly) is refused here rather than written.
Error checkDistributionReadsBack(const ring::DistributionParameters& d, std::string_view role) {
  Result<std::string> text = d.MarshalJSON();
  if (!text.Ok()) return utils::Errorf("{} distribution has no JSON form: {}", role, text.Err());
  Result<utils::JsonTree<>> decoded = utils::ParseJSON(text.Value());
  if (!decoded.Ok()) return utils::Errorf("{} distribution {} is not valid JSON: {}", role, text.Value(), decoded.Err());
  Result<ring::DistributionParameters> back = ring::ParametersFromMap(decoded.Value().Get());
  if (!back.Ok()) {
    return utils::Errorf("{} distribution {} does not read back from its JSON form: {}", role, text.Value(),
                         back.Err());
  }
  if (!(back.Value() == d)) {
    return utils::Errorf("{} distribution {} reads back from its JSON form as another value", role, text.Value());
  }
  return {};
}

// A distribution must draw, in bounded time, something other than 0: a
// Gaussian redraws every sample beyond its bound, a ternary density walks a
// table of 55 binary digits, and a secret or an error that is always 0
// protects nothing. Refused here, naming the member, rather than when a
// sampler is made or a key hangs: a ternary density of 1 or more (or NaN),
// which leaves a zero coefficient no probability 1 - P; a ternary density
// whose table holds no probability of a non-zero coefficient (1 - P rounds
// to 1: no walk ends); a Gaussian that keeps fewer than
// ring::kMinGaussianKeptFraction of its draws (negative members keep none),
// or whose kept samples all round to 0.
Error checkDistributionDraws(const ring::DistributionParameters& d, std::string_view role, std::string_view member) {
  const auto refuse = [&](std::string_view why) {
    Result<std::string> text = d.MarshalJSON();  // checked to exist before
    return utils::Errorf("{} distribution {} {} {}", role, member, text.Ok() ? text.Value() : std::string(), why);
  };
  if (const auto* t = d.As<ring::Ternary>()) {
    if (t->H != 0) return {};
    if (!(t->P < 1)) return refuse("cannot draw: P must be below 1 (the sampler draws 0 with probability 1 - P)");
    if (!(t->P > 0)) return {};  // draws no non-zero coefficient: refused by its weight
    const ring::TernaryTableOutcomes reach = ring::TernaryDensityOutcomes(t->P);
    if (!reach.nonZero && !reach.zero) {
      return refuse("cannot draw: the sampler's tables round P to 0 and 1 - P to 1 (P must exceed 2^-54), so no draw "
                    "would end");
    }
    if (!reach.nonZero) return refuse("draws only 0: the sampler's tables round P to 0");
    return {};
  }
  if (const auto* g = d.As<ring::DiscreteGaussian>()) {
    if (!(g->Sigma >= 0) || !(g->Bound >= 0)) return refuse("cannot draw: Sigma and Bound must be non-negative");
    const double kept = ring::GaussianKeptFraction(*g);
    if (!(kept >= ring::kMinGaussianKeptFraction)) {
      return refuse(fmt::format(
          "cannot draw in bounded time: Bound keeps {:.3g} of the normal draws, below 1/16, and a sample would take "
          "{:.3g} draws on average",
          kept, 1 / kept));
    }
    if (ring::GaussianDrawsOnlyZero(*g))
      return refuse("draws only 0: every sample within Bound rounds to 0 (Bound and 14.114 Sigma must reach 0.5)");
  }
  return {};
}

// A distribution that draws a sound number of non-zero coefficients per
// polynomial (MinNonZeroCoefficients), checked after it is known to draw.
Error checkDistributionWeight(const ring::DistributionParameters& d, std::string_view role, std::string_view member,
                              int64_t logN) {
  const int64_t n = int64_t{1} << logN;
  const double expected = ExpectedNonZeroCoefficients(d, n);
  const double least = MinNonZeroCoefficients(n);
  if (expected >= least) return {};
  Result<std::string> text = d.MarshalJSON();  // checked to exist before
  return utils::Errorf(
      "{} distribution {} {} draws too few non-zero coefficients: {:.3g} per polynomial on average at N = {}, below "
      "the {:g} that a secret or the noise of an encryption needs (N / 4, at most 64)",
      role, member, text.Ok() ? text.Value() : std::string(), expected, n, least);
}

// a + b for the root exponent, saturating instead of overflowing.
int64_t addSaturated(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

}  // namespace

double MinNonZeroCoefficients(int64_t N) {
  return std::min(static_cast<double>(N) * kMinNonZeroFraction, kMinNonZeroCoefficients);
}

double ExpectedNonZeroCoefficients(const ring::DistributionParameters& d, int64_t N) {
  const auto n = static_cast<double>(N);
  if (const auto* t = d.As<ring::Ternary>()) {
    if (t->H != 0) return t->H > 0 ? std::min(static_cast<double>(t->H), n) : static_cast<double>(t->H);
    return n * ring::TernaryNonZeroFraction(t->P);
  }
  if (const auto* g = d.As<ring::DiscreteGaussian>()) return n * ring::GaussianNonZeroFraction(*g);
  return 0;
}

Distribution NewDistribution(const ring::DistributionParameters& params, int64_t logN) {
  Distribution d;
  d.Params = params;
  if (const auto* g = params.As<ring::DiscreteGaussian>()) {
    d.Std = g->Sigma;
    d.AbsBound = g->Bound;
  } else if (const auto* t = params.As<ring::Ternary>()) {
    if (t->P != 0) {
      d.Std = std::sqrt(1 - t->P);
    } else {
      d.Std = std::sqrt(static_cast<double>(t->H) / (std::ldexp(1.0, static_cast<int>(std::clamp<int64_t>(logN, -2000, 2000))) - 1));
    }
    d.AbsBound = 1;
  } else {
    utils::Panic("invalid dist");
  }
  return d;
}

Error CheckModuli(std::span<const uint64_t> q, const std::optional<std::vector<uint64_t>>& p) {
  for (size_t i = 0; i < q.size(); ++i) {
    if (modulusTooLarge(q[i])) return utils::Errorf("a Qi bit-size (i={}) is larger than {}", i, kMaxModulusBits);
  }
  for (size_t i = 0; i < q.size(); ++i) {
    if (!ring::IsPrime(q[i])) return utils::Errorf("a Qi (i={}) is not a prime", i);
  }
  if (p) {
    for (size_t i = 0; i < p->size(); ++i) {
      if (modulusTooLarge((*p)[i])) {
        return utils::Errorf("a Pi bit-size (i={}) is larger than {}", i, kMaxModulusBits);
      }
    }
    for (size_t i = 0; i < p->size(); ++i) {
      if (!ring::IsPrime((*p)[i])) return utils::Errorf("a Pi (i={}) is not a prime", i);
    }
  }
  return {};
}

Result<GeneratedModuli> GenModuli(int64_t LogNthRoot, std::span<const int64_t> logQ, std::span<const int64_t> logP) {
  if (Error err = checkModuliLogSize(logQ, logP)) return err;
  if (static_cast<int64_t>(logQ.size() + logP.size()) > ring::kMaxModuliCount) {
    return utils::Errorf("cannot GenModuli: {} bit sizes exceed the bound of {} moduli", logQ.size() + logP.size(),
                         ring::kMaxModuliCount);
  }
  // NthRoot = 2^LogNthRoot must be a non-zero word for the candidate walk to advance.
  if (LogNthRoot < 0 || LogNthRoot > 63) {
    return utils::Errorf("cannot GenModuli: LogNthRoot={} is not in [0, 63]", LogNthRoot);
  }
  const uint64_t nthRoot = uint64_t{1} << LogNthRoot;

  std::map<int64_t, int> count;
  for (int64_t s : logQ) ++count[s];
  for (int64_t s : logP) ++count[s];

  std::map<int64_t, std::vector<uint64_t>> primes;
  for (const auto& entry : count) {
    // Plain variables, not a structured binding: the lambda below captures
    // them, which some compilers still refuse for bindings.
    const int64_t size = entry.first;
    const int k = entry.second;
    Result<std::vector<uint64_t>> got = [&]() -> Result<std::vector<uint64_t>> {
      Result<ring::NTTFriendlyPrimesGenerator> g =
          ring::NewNTTFriendlyPrimesGenerator(static_cast<uint64_t>(size), nthRoot);
      if (!g.Ok()) return g.Err();
      return size == 61 ? g.Value().NextDownstreamPrimes(k) : g.Value().NextAlternatingPrimes(k);
    }();
    if (!got.Ok()) {
      if (size == 61) {
        return utils::Errorf("cannot GenModuli: failed to generate {} primes of bit-size=61 for LogNthRoot={}: {}", k,
                             LogNthRoot, got.Err());
      }
      return utils::Errorf("cannot GenModuli: failed to generate {} primes of bit-size={} for LogNthRoot={}: {}", k,
                           size, LogNthRoot, got.Err());
    }
    primes[size] = std::move(got).Value();
  }

  std::map<int64_t, size_t> taken;
  GeneratedModuli out;
  if (!logQ.empty()) {
    out.Q.emplace();
    for (int64_t s : logQ) out.Q->push_back(primes[s][taken[s]++]);
  }
  if (!logP.empty()) {
    out.P.emplace();
    for (int64_t s : logP) out.P->push_back(primes[s][taken[s]++]);
  }
  return out;
}

Error Parameters::initRings() {
  const int64_t n = int64_t{1} << logN_;
  Result<ring::Ring> rq = ring::NewRingFromType(n, qi_, ringType_);
  if (!rq.Ok()) return utils::Errorf("initRings/ringQ: {}", rq.Err());
  ringQ_ = std::make_shared<const ring::Ring>(std::move(rq).Value());
  ringP_.reset();
  if (!pi_.empty()) {
    Result<ring::Ring> rp = ring::NewRingFromType(n, pi_, ringType_);
    if (!rp.Ok()) return utils::Errorf("initRings/ringP: {}", rp.Err());
    ringP_ = std::make_shared<const ring::Ring>(std::move(rp).Value());
  }
  return {};
}

Result<Parameters> NewParameters(int64_t logn, std::span<const uint64_t> q,
                                 const std::optional<std::vector<uint64_t>>& p,
                                 const ring::DistributionParameters& xs, const ring::DistributionParameters& xe,
                                 ring::Type ringType, const Scale& defaultScale, bool NTTFlag) {
  if (Error err = checkSizeParams(logn)) return err;
  if (Error err = checkChainCost(logn, q.size(), p ? p->size() : 0)) return err;
  if (Error err = CheckModuli(q, p)) return err;

  Parameters params;
  params.logN_ = static_cast<int>(logn);
  params.qi_.assign(q.begin(), q.end());
  if (p) params.pi_ = *p;
  params.ringType_ = ringType;
  params.defaultScale_ = defaultScale;
  params.nttFlag_ = NTTFlag;

  if (Error err = params.initRings()) {
    return utils::Errorf("cannot NewParameters: {}", err);
  }

  if (!isAdmittedDistribution(xs)) {
    return utils::Errorf("secret distribution type must be Ternary or DiscretGaussian but is {}", xs.TypeName());
  }
  if (Error err = checkDistributionReadsBack(xs, "secret")) return err;
  if (Error err = checkDistributionDraws(xs, "secret", "Xs")) return err;
  if (Error err = checkDistributionWeight(xs, "secret", "Xs", logn)) return err;
  params.xs_ = NewDistribution(xs, logn);

  if (!isAdmittedDistribution(xe)) {
    return utils::Errorf("error distribution type must be Ternary or DiscretGaussian but is {}", xe.TypeName());
  }
  if (Error err = checkDistributionReadsBack(xe, "error")) return err;
  if (Error err = checkDistributionDraws(xe, "error", "Xe")) return err;
  if (Error err = checkDistributionWeight(xe, "error", "Xe", logn)) return err;
  params.xe_ = NewDistribution(xe, logn);

  Error warning;
  if (params.XsHammingWeight() == 0) warning = Error::New("warning secret standard HammingWeight is 0");
  if (params.xe_.Std <= 0) {
    warning = warning ? utils::Errorf("{}; warning error standard deviation 0", warning)
                      : Error::New("warning error standard deviation 0");
  }
  return Result<Parameters>::WithWarning(std::move(params), warning);
}

Result<Parameters> NewParametersFromLiteral(const ParametersLiteral& paramDef) {
  const auto fail = [](Error err) { return Result<Parameters>(std::move(err)); };

  const ring::DistributionParameters xs = paramDef.Xs.Empty() ? ring::DistributionParameters(DefaultXs) : paramDef.Xs;
  const ring::DistributionParameters xe = paramDef.Xe.Empty() ? ring::DistributionParameters(DefaultXe) : paramDef.Xe;
  const Scale defaultScale = paramDef.DefaultScale.Value.IsZero() ? NewScale(1) : paramDef.DefaultScale;

  // Root exponent of the generated primes: at least that of the ring's NthRoot.
  const int64_t ringRoot = paramDef.RingType == ring::Type::ConjugateInvariant ? addSaturated(paramDef.LogN, 2)
                                                                              : addSaturated(paramDef.LogN, 1);
  const int64_t logNthRoot = std::max(ringRoot, paramDef.LogNthRoot);
  const bool knownRingType =
      paramDef.RingType == ring::Type::Standard || paramDef.RingType == ring::Type::ConjugateInvariant;

  std::optional<std::vector<uint64_t>> q, p;

  if constexpr (kLinux386) {
    if (paramDef.Q.has_value() == paramDef.LogQ.has_value()) {
      return fail(Error::New("rlwe.NewParametersFromLiteral: invalid parameter literal"));
    }
    if (paramDef.Q) {
      q = paramDef.Q;
      p = paramDef.P;
    } else {
      if (!knownRingType) {
        return fail(Error::New(
            "rlwe.NewParametersFromLiteral: invalid ring.Type, must be ring.ConjugateInvariant or ring.Standard"));
      }
      if (Error err = checkChainCost(paramDef.LogN, paramDef.LogQ->size(), paramDef.LogP ? paramDef.LogP->size() : 0))
        return err;
      const std::vector<int64_t> noSizes;
      Result<GeneratedModuli> g = GenModuli(logNthRoot, *paramDef.LogQ, paramDef.LogP ? *paramDef.LogP : noSizes);
      if (!g.Ok()) return fail(g.Err());
      q = std::move(g.Value().Q);
      p = std::move(g.Value().P);
    }
  } else {
    if (!paramDef.Q && !paramDef.LogQ) {
      return fail(Error::New("rlwe.NewParametersFromLiteral: both Q and LogQ fields are empty"));
    }
    if (paramDef.Q && paramDef.LogQ) {
      return fail(Error::New("rlwe.NewParametersFromLiteral: both Q and LogQ fields are set"));
    }
    if (paramDef.P && paramDef.LogP) {
      return fail(Error::New("rlwe.NewParametersFromLiteral: both P and LogP fields are set"));
    }
    // The chains that will be built, generated or given, are bounded before
    // any prime is searched for.
    const auto chainSize = [](const auto& sizes, const auto& moduli) -> size_t {
      if (sizes && !sizes->empty()) return sizes->size();
      return moduli ? moduli->size() : 0;
    };
    if (Error err = checkChainCost(paramDef.LogN, chainSize(paramDef.LogQ, paramDef.Q), chainSize(paramDef.LogP, paramDef.P)))
      return err;
    GeneratedModuli gen;
    if ((paramDef.LogQ || paramDef.LogP) && knownRingType) {
      const std::vector<int64_t> noSizes;
      Result<GeneratedModuli> g = GenModuli(logNthRoot, paramDef.LogQ ? *paramDef.LogQ : noSizes,
                                            paramDef.LogP ? *paramDef.LogP : noSizes);
      if (!g.Ok()) {
        if (paramDef.RingType == ring::Type::Standard) {
          return fail(utils::Errorf("rlwe.NewParametersFromLiteral: unable to generate standard ring moduli: {}",
                                    g.Err()));
        }
        return fail(utils::Errorf(
            "rlwe.NewParametersFromLiteral: unable to generate conjugate invariant ring moduli: {}", g.Err()));
      }
      gen = std::move(g).Value();
    }
    q = gen.Q ? gen.Q : paramDef.Q;
    p = gen.P ? gen.P : paramDef.P;
  }

  const std::vector<uint64_t> noModuli;
  return NewParameters(paramDef.LogN, q ? *q : noModuli, p, xs, xe, paramDef.RingType, defaultScale,
                       paramDef.NTTFlag);
}

Result<Parameters> Parameters::StandardParameters() const {
  switch (ringType_) {
    case ring::Type::Standard:
      return *this;
    case ring::Type::ConjugateInvariant: {
      Parameters out = *this;
      out.logN_ = logN_ + 1;
      out.ringType_ = ring::Type::Standard;
      if (Error err = out.initRings()) return err;
      return out;
    }
  }
  return Error::New("invalid ring type");
}

ParametersLiteral Parameters::ParametersLiteral() const {
  rlwe::ParametersLiteral lit;
  lit.LogN = logN_;
  lit.Q = qi_;
  lit.P = pi_;
  lit.Xe = xe_.Params;
  lit.Xs = xs_.Params;
  lit.RingType = ringType_;
  lit.DefaultScale = defaultScale_;
  lit.NTTFlag = nttFlag_;
  return lit;
}

}  // namespace pelorin::core::rlwe
