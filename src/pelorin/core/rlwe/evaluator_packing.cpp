// Packing and expansion of ciphertexts (offered by the 32-bit flavour).
#include <algorithm>
#include <bit>
#include <set>

#include "pelorin/core/rlwe/evaluator.hpp"

namespace pelorin::core::rlwe {

using utils::Errorf;
using utils::Panic;

namespace {

// Returns 2^-e modulo the product of the ring's moduli at its current level; e = 3 gives the
// inverse of 8.
mpz_class inversePow2(const ring::Ring& r, int e) {
  mpz_class x = 1;
  x <<= static_cast<unsigned>(e);
  mpz_invert(x.get_mpz_t(), x.get_mpz_t(), r.ModulusAtLevel()[static_cast<size_t>(r.Level())].get_mpz_t());
  return x;
}

}  // namespace

// Returns X^(2^i) for i = 0..logN-1 in NTT and Montgomery form, or with div the inverses X^(-2^i),
// using X^(-1) = -X^(N-1) in a ring where X^N = -1.
std::vector<ring::Poly> GenXPow2(const ring::Ring& r, int logN, bool div) {
  std::vector<ring::Poly> out;
  // logN of zero or less yields an empty vector.
  if (logN <= 0) return out;
  for (int i = 0; i < logN; ++i) out.push_back(r.NewPoly());
  const int N = r.N();
  for (int j = 0; j <= r.Level(); ++j) {
    const ring::SubRing& s = *r.SubRings()[static_cast<size_t>(j)];
    // Montgomery form of 1: 2^64 mod q.
    mpz_class one = 1;
    one <<= 64;
    mpz_class q;
    // q is read from one 64-bit word, and 2^64 mod q is below q, so exporting it fits in one word.
    mpz_import(q.get_mpz_t(), 1, -1, sizeof(uint64_t), 0, 0, &s.Modulus);
    one %= q;
    uint64_t w = 0;
    mpz_export(&w, nullptr, -1, sizeof(uint64_t), 0, 0, one.get_mpz_t());
    out[0].Row(j)[div ? static_cast<size_t>(N - 1) : 1] = w;
  }
  r.NTT(out[0], out[0]);
  // Each power is the square of the one before it.
  for (int i = 1; i < logN; ++i) r.MulCoeffsMontgomery(out[static_cast<size_t>(i - 1)], out[static_cast<size_t>(i - 1)], out[static_cast<size_t>(i)]);
  // The sign is applied only after squaring, because squares of X^(N-1) and -X^(N-1) agree:
  // (X^(N-1))^2 = X^(2N-2) = X^-2, since X^(2N) = 1.
  if (div) r.Neg(out[0], out[0]);
  return out;
}

Result<CiphertextMap> Evaluator::Expand(const Ciphertext& ct, int logN, int logGap) {
  if constexpr (!kLinux386) Panic("cannot Expand: offered by the linux_386 flavour only");
  return expandImpl(ct, logN, logGap);
}

Result<CiphertextMap> Evaluator::expandImpl(const Ciphertext& ct, int logN, int logGap) {
  if (ct.Degree() != 1) return Error::New("cannot Expand: ct.Degree() != 1");
  if (params_.RingType() != ring::Type::Standard)
    return Error::New(
        "cannot Expand: method is only supported for ring.Type = ring.Standard (X^{-2^{i}} does not exist in the "
        "sub-ring Z[X + X^{-1}])");
  const int LogN = params_.LogN();
  // logN must not exceed the ring's LogN, and logGap must not exceed logN: LogN = 12 allows logN =
  // 3 with logGap from 0 to 3.
  if (logN < 0 || logN > LogN || logGap < 0 || logGap > logN)
    return Errorf("cannot Expand: need 0 <= logGap={} <= logN={} <= {}", logGap, logN, LogN);
  if (Error e = CheckElementShape(*params_.RingQ(), ct, ct.Level())) return Errorf("cannot Expand: {}", e);
  const int level = ct.Level();
  const int N = params_.N();
  // Every Galois element N/2^i + 1 for i < logN is checked before anything is built; N = 16 and
  // logN = 2 need 17 and 9.
  for (int i = 0; i < logN; ++i) {
    const uint64_t g = static_cast<uint64_t>(N >> i) + 1;
    Result<const GaloisKey*> gk = CheckAndGetGaloisKey(g);
    if (!gk.Ok()) return Errorf("cannot apply Automorphism: {}", gk.Err());
    if (Error e = checkKeyFor(*gk.Value(), level)) return Errorf("cannot apply Automorphism: {}", e);
  }
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  const std::vector<ring::Poly> xPow2 = GenXPow2(rQ, logN, true);
  CiphertextMap out;
  auto c = std::make_shared<Ciphertext>(ct.CopyNew());
  c->MetaData->LogDimensions = ring::Dimensions{0, 0};
  const bool isNTT = ct.MetaData->IsNTT;
  // The work is done in NTT form, and a coefficient-form input is converted back at the end.
  if (!isNTT) {
    rQ.NTT(c->Value[0], c->Value[0]);
    rQ.NTT(c->Value[1], c->Value[1]);
    c->MetaData->IsNTT = true;
  }
  // Each of the logN rounds doubles the message through c + σ(c), and the pre-multiplication by
  // 2^-logN cancels that.
  const mpz_class inv = inversePow2(rQ, logN);
  rQ.MulScalarBigint(c->Value[0], inv, c->Value[0]);
  rQ.MulScalarBigint(c->Value[1], inv, c->Value[1]);
  out[0] = c;
  const int gap = 1 << logGap;
  ring::Poly& w0 = traceWork().Value[0];
  ring::Poly& w1 = traceWork().Value[1];
  // Round i splits each current ciphertext into c + σ(c), kept at j, and (c - σ(c))·X^(-2^i),
  // stored at n + j, where σ has Galois element N/n + 1.
  for (int i = 0; i < logN; ++i) {
    const int n = 1 << i;
    const uint64_t g = static_cast<uint64_t>(N / n) + 1;
    for (int j = 0; j < n; j += gap) {
      Ciphertext& c0 = *out[j];
      // w0 and w1 live in the trace scratch and are overwritten on every iteration.
      automorphismCore(level, c0.Value[0], c0.Value[1], true, g, w0, w1);
      // While n < gap only the sum is kept, so every key written is a multiple of gap: n is a
      // power of two at least gap, and j is a multiple of it.
      if (n >= gap) {
        auto c1 = std::make_shared<Ciphertext>(c0.CopyNew());
        rQ.Add(c0.Value[0], w0, c0.Value[0]);
        rQ.Add(c0.Value[1], w1, c0.Value[1]);
        rQ.Sub(c1->Value[0], w0, c1->Value[0]);
        rQ.Sub(c1->Value[1], w1, c1->Value[1]);
        rQ.MulCoeffsMontgomery(c1->Value[0], xPow2[static_cast<size_t>(i)], c1->Value[0]);
        rQ.MulCoeffsMontgomery(c1->Value[1], xPow2[static_cast<size_t>(i)], c1->Value[1]);
        out[n + j] = std::move(c1);
      } else {
        rQ.Add(c0.Value[0], w0, c0.Value[0]);
        rQ.Add(c0.Value[1], w1, c0.Value[1]);
      }
    }
  }
  if (!isNTT) {
    for (auto& kv : out) {
      rQ.INTT(kv.second->Value[0], kv.second->Value[0]);
      rQ.INTT(kv.second->Value[1], kv.second->Value[1]);
      kv.second->MetaData->IsNTT = false;
    }
  }
  return out;
}

Result<std::shared_ptr<Ciphertext>> Evaluator::Pack(CiphertextMap& cts, int inputLogGap, bool zeroGarbageSlots) {
  if constexpr (!kLinux386) Panic("cannot Pack: offered by the linux_386 flavour only");
  return packImpl(cts, inputLogGap, zeroGarbageSlots);
}

Result<std::shared_ptr<Ciphertext>> Evaluator::packImpl(CiphertextMap& cts, int inputLogGap, bool zeroGarbageSlots) {
  if (params_.RingType() != ring::Type::Standard)
    return Error::New(
        "cannot Pack: procedure is only supported for ring.Type = ring.Standard (X^{2^{i}} does not exist in the "
        "sub-ring Z[X + X^{-1}])");
  // At least two ciphertexts must be given.
  if (cts.size() < 2) return Error::New("cannot Pack: #cts must be at least 2");
  const int LogN = params_.LogN();
  if (inputLogGap < 1 || inputLogGap > LogN)
    return Errorf("cannot Pack: inputLogGap={} outside [1, {}]", inputLogGap, LogN);
  // Checks on every input before any of them is changed.
  int gap = -1, level = params_.MaxLevel(), prev = 0;
  bool firstKey = true;
  for (const auto& [k, ct] : cts) {
    if (!ct) return Errorf("cannot Pack: cts[{}] is nil", k);
    if (ct->Degree() != 1) return Errorf("cannot Pack: cts[{}].Degree() != 1", k);
    if (Error e = CheckElementShape(*params_.RingQ(), *ct, ct->Level())) return Errorf("cannot Pack: cts[{}]: {}", k, e);
    if (k < 0 || k >= (1 << inputLogGap)) return Errorf("cannot Pack: key {} outside [0, 2^inputLogGap)", k);
    // gap becomes the smallest difference between consecutive keys in visiting order.
    if (!firstKey && (gap < 0 || k - prev < gap)) gap = k - prev;
    prev = k;
    firstKey = false;
    level = std::min(level, ct->Level());
  }
  // Rounds run from logStart to logEnd - 1. With LogN = 10, inputLogGap = 3, gap = 2 and no
  // zeroing, logStart = 7 and logEnd = 10 - bit_width(1) = 9, which is two rounds.
  const int logStart = LogN - inputLogGap;
  int logEnd = LogN;
  if (!zeroGarbageSlots && gap > 0) logEnd -= std::bit_width(static_cast<unsigned>(gap - 1));
  if (logStart >= logEnd) return Error::New("cannot Pack: gaps between ciphertexts is smaller than inputLogGap > N");
  const uint64_t nthRoot = params_.RingQ()->NthRoot();
  // Index 0 takes nthRoot - 1; any other index takes the Galois element of 2^(i-1).
  auto galoisAt = [&](int i) { return i == 0 ? nthRoot - 1 : params_.GaloisElement(int64_t{1} << (i - 1)); };
  // The rounds are simulated on the key set alone to find every Galois key they need, before any
  // ciphertext is changed.
  std::set<int> present;
  for (const auto& kv : cts) present.insert(kv.first);
  for (int i = logStart; i < logEnd; ++i) {
    const int t = 1 << (LogN - i - 1);
    bool used = false;
    for (int jx = 0; jx < t; ++jx) {
      const bool a = present.count(jx) != 0, b = present.count(jx + t) != 0;
      // A ciphertext at jx + t with none at jx moves down to jx, as it does in the main loop.
      if (b && !a) present.insert(jx);
      if (a) used = true;
    }
    // A key is needed only when a ciphertext sits at jx, because only then is automorphismCore
    // called.
    if (used) {
      Result<const GaloisKey*> gk = CheckAndGetGaloisKey(galoisAt(i));
      if (!gk.Ok()) return Errorf("cannot apply Automorphism: {}", gk.Err());
      if (Error e = checkKeyFor(*gk.Value(), level)) return Errorf("cannot apply Automorphism: {}", e);
    }
  }
  // The result is read from key 0, so some input must end up there.
  if (!present.count(0)) return Error::New("cannot Pack: no ciphertext reaches key 0");

  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  const std::vector<ring::Poly> xPow2 = GenXPow2(rQ, LogN, false);
  // Each round doubles the message, so all inputs are scaled by 2^-(number of rounds).
  const mpz_class d = inversePow2(rQ, logEnd - logStart);
  // From here on, the map's ciphertexts are modified in place: they are moved to NTT form and
  // scaled.
  for (auto& [k, ct] : cts) {
    if (!ct->MetaData->IsNTT) {
      rQ.NTT(ct->Value[0], ct->Value[0]);
      rQ.NTT(ct->Value[1], ct->Value[1]);
      ct->MetaData->IsNTT = true;
    }
    rQ.MulScalarBigint(ct->Value[0], d, ct->Value[0]);
    rQ.MulScalarBigint(ct->Value[1], d, ct->Value[1]);
  }
  ring::Poly tmp0 = rQ.NewPoly(), tmp1 = rQ.NewPoly();
  for (int i = logStart; i < logEnd; ++i) {
    const int t = 1 << (LogN - i - 1);
    const uint64_t g = galoisAt(i);
    for (int jx = 0; jx < t; ++jx) {
      // Each round merges key jx + t into jx. b is multiplied by X^(2^(LogN-i-1)), and then a
      // becomes (a + b) + σ(a - b); with only b, the result is 2b, and with only a, it is a +
      // σ(a).
      auto ia = cts.find(jx), ib = cts.find(jx + t);
      const bool aPresent = ia != cts.end() && ia->second, bPresent = ib != cts.end() && ib->second;
      if (bPresent) {
        Ciphertext& b = *ib->second;
        const ring::Poly& x = xPow2[static_cast<size_t>(LogN - i - 1)];
        rQ.MulCoeffsMontgomery(b.Value[0], x, b.Value[0]);
        rQ.MulCoeffsMontgomery(b.Value[1], x, b.Value[1]);
        if (aPresent) {
          Ciphertext& a = *ia->second;
          rQ.Sub(a.Value[0], b.Value[0], tmp0);
          rQ.Sub(a.Value[1], b.Value[1], tmp1);
          rQ.Add(a.Value[0], b.Value[0], a.Value[0]);
          rQ.Add(a.Value[1], b.Value[1], a.Value[1]);
        } else {
          // The entry at jx now points to b's ciphertext, which is doubled to match the weight of
          // a + b.
          cts[jx] = ib->second;
          rQ.Add(b.Value[0], b.Value[0], b.Value[0]);
          rQ.Add(b.Value[1], b.Value[1], b.Value[1]);
        }
      }
      if (aPresent) {
        Ciphertext& a = *ia->second;
        if (bPresent) {
          // tmp0 and tmp1 are both input and output: c1 is consumed by the gadget product and c0
          // by the addition before either output is written.
          automorphismCore(level, tmp0, tmp1, true, g, tmp0, tmp1);
        } else {
          automorphismCore(level, a.Value[0], a.Value[1], true, g, tmp0, tmp1);
        }
        rQ.Add(a.Value[0], tmp0, a.Value[0]);
        rQ.Add(a.Value[1], tmp1, a.Value[1]);
      }
    }
  }
  // Returns the entry at key 0; cts still holds the other modified entries.
  return cts[0];
}

}  // namespace pelorin::core::rlwe
