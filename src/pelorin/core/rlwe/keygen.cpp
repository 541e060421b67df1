/*
 * Generates secret, public, relinearization and Galois keys, building on the Encryptor that
 * KeyGenerator extends. Every generator first checks the key's shape and that the secret key
 * covers its levels, panicking or faulting on misuse, and only then writes. Evaluation keys all go
 * through genEvaluationKey. It overwrites each gadget entry with an encryption of zero under the
 * output secret, then adds the input secret times the gadget vector into polynomial 0. Secrets are
 * held in the NTT domain and Montgomery form, the form the products and automorphisms here operate
 * on.
 */
#include "pelorin/core/rlwe/keygen.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/gadget_ciphertext.hpp"
#include "pelorin/ring/ring_automorphism.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace pelorin::core::rlwe {

using utils::Error;
using utils::Errorf;
using utils::Panic;
using utils::Panicf;

namespace {

// Throws a utils::Fault carrying the error's message.
[[noreturn]] void fault(const Error& err) { throw utils::Fault(err.Message()); }

// A negative levelP means no P part and is allowed, but a negative levelQ is not.
void checkLevels(const Parameters& params, int levelQ, int levelP) {
  if (levelQ < 0) Panic("level cannot be negative");
  if (levelQ > params.MaxLevelQ() || levelP > params.MaxLevelP()) Panic("level cannot be larger than max level");
}

// A key to fill must have the shape that NewGadgetCiphertext gives for its
// levels and digit width, and entries of degree 1 (or 0 for a compressed
// key, main flavour only), so that generation writes inside it only.
void checkEvaluationKeyShape(const Parameters& params, const GadgetCiphertext& ct) {
  const int levelQ = ct.LevelQ();  // faults on a key without entries
  const int levelP = ct.LevelP();
  const int degree = ct.Degree();
  checkLevels(params, levelQ, levelP);
  // Compressed keys have degree-0 entries and are never made when kLinux386 is set, so only degree
  // 1 passes there.
  const int minDegree = kLinux386 ? 1 : 0;
  if (degree < minDegree || degree > 1)
    Panicf("cannot generate evaluation key: entries of degree {} (want {})", degree, kLinux386 ? "1" : "0 or 1");
  // Row i has the column count of entry i of the parameters' list.
  const int rows = params.BaseRNSDecompositionVectorSize(levelQ, levelP);
  std::vector<int> cols = params.BaseTwoDecompositionVectorSize(levelQ, levelP, static_cast<int>(ct.BaseTwoDecomposition));
  // The parameters' list is cut or zero-padded to the row count, so the key is compared only on
  // the rows it must have.
  cols.resize(static_cast<size_t>(std::max(rows, 0)));
  if (ct.BaseRNSDecompositionVectorSize() != rows || ct.BaseTwoDecompositionVectorSize() != cols)
    Panic("cannot generate evaluation key: its gadget shape does not match its levels and BaseTwoDecomposition");
  for (const auto& row : ct.Value) {
    for (const VectorQP& entry : row) {
      if (entry.size() != static_cast<size_t>(degree) + 1)
        Panic("cannot generate evaluation key: entries of different degrees");
      for (const ringqp::Poly& p : entry) {
        if (p.LevelQ() != levelQ || p.LevelP() != levelP)
          Panic("cannot generate evaluation key: entries at different levels");
        if (Error e = CheckKeyShape(params, p, levelQ, levelP, "evaluation key entry")) fault(e);
      }
    }
  }
}

}  // namespace

// The two buffers are made by the first key that needs them.
KeyGenerator::KeyGenerator(Encryptor enc) : Encryptor(std::move(enc)) {}

Result<KeyGenerator> detail::NewKeyGeneratorFromEntropy(const Parameters& params, EntropySource entropy) {
  Result<Encryptor> enc = detail::NewEncryptorFromEntropy(params, std::move(entropy));
  if (!enc.Ok()) return enc.Err();
  return KeyGenerator(std::move(enc).Value());
}

// Uses system randomness, and a failure here is thrown rather than returned.
KeyGenerator NewKeyGenerator(const ParameterProvider& params) {
  Result<KeyGenerator> kg = detail::NewKeyGeneratorFromEntropy(params.GetRLWEParameters(), utils::sampling::SystemRandom);
  if (!kg.Ok()) fault(kg.Err());
  return std::move(kg).Value();
}

// A negative levelP skips the P check, so a secret key without P rows still covers a key with no P
// part. Example: levelQ = 3 needs at least 4 Q rows in sk.
void KeyGenerator::checkKeyCovers(const SecretKey& sk, int levelQ, int levelP) const {
  if (Error e = checkSk(sk)) fault(Errorf("cannot WithKey: {}", e));
  if (sk.LevelQ() < levelQ || (levelP >= 0 && sk.LevelP() < levelP))
    Panicf("secret key has {} Q and {} P rows but the key to generate needs {} and {}", sk.LevelQ() + 1,
           sk.LevelP() + 1, levelQ + 1, levelP + 1);
}

// ---- secret and public keys ----

Result<SecretKey> KeyGenerator::GenSecretKeyNew() {
  SecretKey sk = NewSecretKey(GetRLWEParameters());
  if (Error err = genSecretKeyFromSampler(xsSamplerAt(sk.LevelQ()), sk)) return err;
  return sk;
}

Result<SecretKey> detail::GenSecretKeyFromSampler(KeyGenerator& kg, ring::Sampler& sampler) {
  SecretKey sk = NewSecretKey(kg.GetRLWEParameters());
  if (Error err = kg.genSecretKeyFromSampler(sampler, sk)) return err;
  return sk;
}

Error KeyGenerator::genSecretKeyFromSampler(ring::Sampler& sampler, SecretKey& sk) {
  const int levelQ = sk.LevelQ();
  const int levelP = sk.LevelP();
  const ringqp::Ring rQP = RingQPOf(GetRLWEParameters()).AtLevel(levelQ, levelP);
  sampler.Read(sk.Value.Q);
  // The key is the zero key exactly when every Q row drawn is 0 modulo its
  // prime: the Gaussian sampler stores a zero drawn with a negative sign as
  // q_i itself.
  const auto& subRings = rQP.RingQ->SubRings();
  bool anyNonZero = false;
  // The scan stops after the first row holding a non-zero coefficient.
  for (int i = 0; i <= levelQ && !anyNonZero; ++i) {
    const uint64_t q = subRings[static_cast<size_t>(i)]->Modulus;
    for (const uint64_t c : sk.Value.Q.Coeffs[static_cast<size_t>(i)]) anyNonZero |= c % q != 0;
  }
  // On this error sk holds the raw draw, and both callers discard it.
  if (!anyNonZero) {
    return Error::New(
        "cannot GenSecretKey: every coefficient the secret distribution drew is 0, and a zero secret key protects "
        "nothing");
  }
  if (levelP >= 0) extendSmall(sk.Value.Q, levelP, sk.Value.P);
  // NTT first, then Montgomery form, in both the Q and P parts.
  rQP.NTT(sk.Value, sk.Value);
  rQP.MForm(sk.Value, sk.Value);
  return {};
}

PublicKey KeyGenerator::GenPublicKeyNew(const SecretKey& sk) {
  PublicKey pk = NewPublicKey(GetRLWEParameters());
  GenPublicKey(sk, pk);
  return pk;
}

// Both polynomials must share one level pair within the parameters' maxima, and the secret must
// cover that pair. encryptZeroSkQP then writes an encryption of zero under sk into both.
void KeyGenerator::GenPublicKey(const SecretKey& sk, PublicKey& pk) {
  const Parameters& params = GetRLWEParameters();
  if (pk.Value.size() != 2) Panicf("cannot GenPublicKey: public key has {} polynomials, want 2", pk.Value.size());
  const int levelQ = pk.LevelQ();
  const int levelP = pk.LevelP();
  checkLevels(params, levelQ, levelP);
  for (const ringqp::Poly& p : pk.Value) {
    if (p.LevelQ() != levelQ || p.LevelP() != levelP) Panic("cannot GenPublicKey: polynomials at different levels");
    if (Error e = CheckKeyShape(params, p, levelQ, levelP, "public key")) fault(e);
  }
  checkKeyCovers(sk, levelQ, levelP);
  if (Error e = encryptZeroSkQP(sk.Value, levelQ, levelP, pk.Value[0], &pk.Value[1], true)) fault(e);
}

// ---- evaluation keys ----

RelinearizationKey KeyGenerator::GenRelinearizationKeyNew(const SecretKey& sk,
                                                          std::span<const EvaluationKeyParameters> evkParams) {
  const Parameters& params = GetRLWEParameters();
  const ResolvedEvaluationKeyParameters r = ResolveEvaluationKeyParameters(params, evkParams);
  checkLevels(params, r.LevelQ, r.LevelP);
  // kLinux386 forces the two-polynomial form even when compression is requested.
  const bool compressed = r.Compressed && !kLinux386;
  RelinearizationKey rlk(
      EvaluationKey(NewGadgetCiphertext(params, compressed ? 0 : 1, r.LevelQ, r.LevelP, r.BaseTwoDecomposition)));
  GenRelinearizationKey(sk, rlk);
  return rlk;
}

// Builds a key from s² to s: genEvaluationKey encrypts under sk and adds s² times the gadget
// vector.
void KeyGenerator::GenRelinearizationKey(const SecretKey& sk, RelinearizationKey& rlk) {
  const Parameters& params = GetRLWEParameters();
  checkEvaluationKeyShape(params, rlk);
  const int levelQ = rlk.LevelQ();
  checkKeyCovers(sk, levelQ, rlk.LevelP());
  const ring::Ring rQ = params.RingQ()->AtLevel(levelQ);
  // s² in the NTT domain and Montgomery form: (s·R)(s·R)/R.
  if (bufSkIn_.Coeffs.empty()) bufSkIn_ = params.RingQ()->NewPoly();
  bufSkIn_.CopyLvl(levelQ, sk.Value.Q);
  rQ.MulCoeffsMontgomery(bufSkIn_, sk.Value.Q, bufSkIn_);
  genEvaluationKey(bufSkIn_, rlk, sk);
}

// The input secret is s, and the output secret is s permuted by the inverse of galEl in the NTT
// domain, computed into bufSkOut_. All checks run before gk is written. GaloisElement and NthRoot
// are set only after the entries are filled.
void KeyGenerator::GenGaloisKey(uint64_t galEl, const SecretKey& sk, GaloisKey& gk) {
  const Parameters& params = GetRLWEParameters();
  checkEvaluationKeyShape(params, gk);
  const int levelQ = gk.LevelQ();
  const int levelP = gk.LevelP();
  checkKeyCovers(sk, levelQ, levelP);
  if (galEl % 2 == 0) Panicf("cannot GenGaloisKey: Galois element {} is not odd", galEl);

  const ringqp::Ring rQP = RingQPOf(params).AtLevel(levelQ, levelP);
  const uint64_t nthRoot = params.RingQ()->NthRoot();
  const uint64_t galElInv = params.ModInvGaloisElement(galEl);
  Result<std::vector<uint64_t>> index = ring::AutomorphismNTTIndex(params.N(), nthRoot, galElInv);
  if (!index.Ok()) fault(index.Err());
  if (bufSkOut_.Value.Q.Coeffs.empty()) bufSkOut_ = SecretKey(RingQPOf(params).NewPoly());
  rQP.RingQ->AutomorphismNTTWithIndex(sk.Value.Q, index.Value(), bufSkOut_.Value.Q);
  // P rows are permuted only when the key has a P part.
  if (rQP.RingP) rQP.RingP->AutomorphismNTTWithIndex(sk.Value.P, index.Value(), bufSkOut_.Value.P);

  genEvaluationKey(sk.Value.Q, gk, bufSkOut_);
  gk.GaloisElement = galEl;
  gk.NthRoot = nthRoot;
}

std::vector<GaloisKey> KeyGenerator::GenGaloisKeysNew(std::span<const uint64_t> galEls, const SecretKey& sk,
                                                      std::span<const EvaluationKeyParameters> evkParams) {
  const Parameters& params = GetRLWEParameters();
  const ResolvedEvaluationKeyParameters r = ResolveEvaluationKeyParameters(params, evkParams);
  checkLevels(params, r.LevelQ, r.LevelP);
  std::vector<GaloisKey> keys;
  keys.reserve(galEls.size());
  // Each element gets its own key and fresh randomness, so duplicate elements yield separate keys
  // in the given order.
  for (uint64_t g : galEls) {
    keys.push_back(detail::NewGaloisKey(params, r.LevelQ, r.LevelP, r.BaseTwoDecomposition, r.Compressed));
    GenGaloisKey(g, sk, keys.back());
  }
  return keys;
}

void KeyGenerator::genEvaluationKey(const ring::Poly& skIn, EvaluationKey& evk, const SecretKey& skOut) {
  const Parameters& params = GetRLWEParameters();
  if (Error e = checkSk(skOut)) fault(Errorf("cannot WithKey: {}", e));

  // A compressed key draws its uniform polynomials from a stream keyed with
  // a fresh seed; its errors still come from the generator's own stream.
  const bool compressed = !kLinux386 && evk.Degree() == 0;
  // Entries are encrypted row by row. For a compressed key, this order fixes which part of the
  // seeded stream each entry's uniform polynomial comes from.
  auto encryptEntries = [&] {
    for (auto& row : evk.Value) {
      for (VectorQP& entry : row) {
        ringqp::Poly& c0 = entry[0];
        // A compressed entry has only c0, so no c1 is passed.
        ringqp::Poly* c1 = compressed ? nullptr : &entry[1];
        if (Error e = encryptZeroSkQP(skOut.Value, c0.LevelQ(), c0.LevelP(), c0, c1, true)) fault(e);
      }
    }
  };
  if (compressed) {
    // The seed comes from the generator's own PRNG and is stored in the key before the stream
    // keyed by it is used.
    std::array<uint8_t, kEvaluationKeySeedSize> seed{};
    if (Error e = utils::sampling::ReadFull(*prng_, seed)) Panic("unable to sample evaluation key seed");
    evk.Seed = seed;
    Result<utils::sampling::KeyedPRNG> stream = utils::sampling::NewKeyedPRNG(seed);
    if (!stream.Ok()) fault(stream.Err());
    withUniformStream(std::make_shared<utils::sampling::KeyedPRNG>(std::move(stream).Value()), encryptEntries);
  } else {
    encryptEntries();
  }

  // Runs after the encryption because encryptZeroSkQP writes c0. scratch(0).Q is used as the
  // buffer and is overwritten.
  GadgetCiphertext* cts[1] = {&evk};
  if (Error e = AddPolyTimesGadgetVectorToGadgetCiphertext(skIn, cts, RingQPOf(params), scratch(0).Q))
    fault(e);
}

// Element i is NthRoot / 2^(i+1) + 1. Example: NthRoot = 32 and logN = 3 give 17, 9 and 5. A logN
// of 64 or more panics before the shift.
std::vector<uint64_t> GaloisElementsForExpand(const ParameterProvider& params, int logN) {
  if (logN >= 64) Panic("runtime error: integer divide by zero");
  const uint64_t nthRoot = params.GetRLWEParameters().RingQ()->NthRoot();
  std::vector<uint64_t> els;
  for (int i = 0; i < logN; ++i) els.push_back(nthRoot / (uint64_t{1} << (i + 1)) + 1);
  return els;
}

}  // namespace pelorin::core::rlwe
