#include "pelorin/core/rlwe/encryptor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <typeinfo>
#include <utility>

#include "pelorin/config.hpp"
#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::core::rlwe {

using utils::Error;
using utils::Errorf;
using utils::Panic;
using utils::Panicf;

// ---- output kinds ----

Ciphertext* EncryptOutput::AsCiphertext() const {
  auto* p = std::get_if<Ciphertext*>(&v_);
  return p ? *p : nullptr;
}

Element<ring::Poly>* EncryptOutput::AsQ() const {
  auto* p = std::get_if<Element<ring::Poly>*>(&v_);
  return p ? *p : nullptr;
}

Element<ring::ringqp::Poly>* EncryptOutput::AsQP() const {
  auto* p = std::get_if<Element<ring::ringqp::Poly>*>(&v_);
  return p ? *p : nullptr;
}

std::string EncryptOutput::TypeName() const {
  if (std::holds_alternative<Ciphertext*>(v_)) return std::string(Ciphertext::kTypeName);
  if (std::holds_alternative<Element<ring::Poly>*>(v_)) return std::string(Element<ring::Poly>::kTypeName);
  if (std::holds_alternative<Element<ring::ringqp::Poly>*>(v_)) {
    return std::string(Element<ring::ringqp::Poly>::kTypeName);
  }
  return std::string(std::get<Other>(v_).name);
}

// ---- owned state ----

struct Encryptor::Buffers {
  // Scratch 0, 1, 2: full Q levels and, with P moduli, full P levels.
  std::array<ringqp::Poly, 3> buffQP;
};

// Level views of one sampler. In the main flavour a level view shares the
// sampler's state (buffer and read position), so a view made once serves
// every later call at that level and no call allocates. In the 32-bit
// flavour a view takes a copy of the sampler's buffered bytes and read
// position (the stream behind them is shared) and its draws do not move
// the sampler's own: a fresh view is made for every draw, so that each draw
// starts from the sampler's buffer where it stands, which is the order in
// which that flavour's encryptions consume their random bytes.
struct Encryptor::SamplerViews {
  std::shared_ptr<ring::Sampler> base;
  std::vector<std::shared_ptr<ring::Sampler>> byLevel;
  std::shared_ptr<ring::Sampler> current;

  SamplerViews(std::shared_ptr<ring::Sampler> s, int levels) : base(std::move(s)), byLevel(static_cast<size_t>(levels)) {}

  ring::Sampler& At(int level) {
    if constexpr (kLinux386) {
      current = base->AtLevel(level);
      return *current;
    }
    std::shared_ptr<ring::Sampler>& v = byLevel.at(static_cast<size_t>(level));
    if (!v) v = base->AtLevel(level);
    return *v;
  }
};

struct Encryptor::UniformViews {
  ringqp::UniformSampler base;
  int pSlots = 0;  // levelP from -1 to MaxLevelP
  std::vector<std::optional<ringqp::UniformSampler>> byLevel;
  ringqp::UniformSampler current;

  UniformViews(ringqp::UniformSampler s, int levelsQ, int levelsP)
      : base(std::move(s)), pSlots(levelsP + 1), byLevel(static_cast<size_t>(levelsQ * (levelsP + 1))) {}

  ringqp::UniformSampler& At(int levelQ, int levelP) {
    if constexpr (kLinux386) {
      current = base.AtLevel(levelQ, levelP);
      return current;
    }
    std::optional<ringqp::UniformSampler>& v = byLevel.at(static_cast<size_t>(levelQ * pSlots + levelP + 1));
    if (!v) v = base.AtLevel(levelQ, levelP);
    return *v;
  }
};

namespace {

// Shape of a key polynomial against the parameters: rows of N words, no
// more rows than moduli.
Error checkKeyPoly(const Parameters& params, const ringqp::Poly& p, std::string_view name) {
  const size_t N = static_cast<size_t>(params.N());
  for (const ring::Poly* part : {&p.Q, &p.P}) {
    for (const auto& row : part->Coeffs) {
      if (row.size() != N) return Errorf("{} ring degree does not match params ring degree", name);
    }
  }
  if (p.Q.Level() + 1 > params.QCount())
    return Errorf("{} has {} Q rows but the parameters have {} Q moduli", name, p.Q.Level() + 1, params.QCount());
  if (p.P.Level() + 1 > params.PCount())
    return Errorf("{} has {} P rows but the parameters have {} P moduli", name, p.P.Level() + 1, params.PCount());
  return {};
}

// The key must cover the levels of the operation.
Error needKeyRows(const ringqp::Poly& k, int levelQ, int levelP, std::string_view name) {
  if (k.Q.Level() < levelQ)
    return Errorf("cannot EncryptZero: {} has {} Q rows but level {} needs {}", name, k.Q.Level() + 1, levelQ,
                  levelQ + 1);
  if (levelP >= 0 && k.P.Level() < levelP)
    return Errorf("cannot EncryptZero: {} has {} P rows but level {} needs {}", name, k.P.Level() + 1, levelP,
                  levelP + 1);
  return {};
}

Error needPkRows(const PublicKey& pk, int levelQ, int levelP) {
  for (const ringqp::Poly& p : pk.Value) {
    if (Error e = needKeyRows(p, levelQ, levelP, "public key")) return e;
  }
  return {};
}

// A degree-1 output over Q with metadata and polynomials of the ring's shape.
Error checkQOutput(const Parameters& params, const Element<ring::Poly>& ct) {
  if (!ct.MetaData) return Error::New("cannot EncryptZero: output has no metadata");
  if (ct.Degree() != 1)
    return Errorf("cannot EncryptZero: output ciphertext has degree {} but encryption writes degree 1", ct.Degree());
  const ring::Ring& rQ = *params.RingQ();
  const int level = ct.Value[0]->Level();
  for (const auto& p : ct.Value) {
    if (Error e = rQ.CheckPolyShape(*p, level)) return Errorf("cannot EncryptZero: {}", e);
  }
  return {};
}

// A QP output of degree minDegree..1 with metadata; its levels are those of
// polynomial 0, every polynomial covers them.
Error checkQPOutput(const Parameters& params, const Element<ringqp::Poly>& ct, int minDegree) {
  if (!ct.MetaData) return Error::New("cannot EncryptZero: output has no metadata");
  if (ct.Degree() < minDegree || ct.Degree() > 1)
    return Errorf("cannot EncryptZero: output element has degree {} but encryption writes degree {}", ct.Degree(),
                  minDegree == 1 ? "1" : "0 or 1");
  const int levelQ = ct.Value[0]->LevelQ();
  const int levelP = ct.Value[0]->LevelP();
  if (levelP >= 0 && !params.RingP())
    return Error::New("cannot EncryptZero: output has a P part but the parameters have no P moduli");
  for (const auto& p : ct.Value) {
    if (Error e = params.RingQ()->CheckPolyShape(p->Q, levelQ)) return Errorf("cannot EncryptZero: {}", e);
    if (levelP >= 0) {
      if (Error e = params.RingP()->CheckPolyShape(p->P, levelP)) return Errorf("cannot EncryptZero: {}", e);
    }
  }
  return {};
}

}  // namespace

// ---- construction and copies ----

Encryptor::Encryptor() = default;
Encryptor::Encryptor(Encryptor&&) noexcept = default;
Encryptor& Encryptor::operator=(Encryptor&&) noexcept = default;
Encryptor::~Encryptor() = default;

Error Encryptor::initOwnedState() {
  Result<utils::sampling::KeyedPRNG> prng = utils::sampling::NewPRNGFrom(entropy_);
  if (!prng.Ok()) return prng.Err();
  prng_ = std::make_shared<utils::sampling::KeyedPRNG>(std::move(prng).Value());
  const Parameters& params = *params_;
  if (!params.RingQ()) return Error::New("newEncryptor: parameters without a Q ring");
  const ring::Ring& ringQ = *params.RingQ();
  Result<std::shared_ptr<ring::Sampler>> xe = ring::NewSampler(prng_, ringQ, params.Xe(), false);
  if (!xe.Ok()) return Errorf("newEncryptor: {}", xe.Err());
  Result<std::shared_ptr<ring::Sampler>> xs = ring::NewSampler(prng_, ringQ, params.Xs(), false);
  if (!xs.Ok()) return Errorf("newEncryptor: {}", xs.Err());
  xeSampler_ = std::make_unique<SamplerViews>(std::move(xe).Value(), params.QCount());
  xsSampler_ = std::make_unique<SamplerViews>(std::move(xs).Value(), params.QCount());

  const ringqp::Ring rQP = RingQPOf(params);
  buffers_ = std::make_unique<Buffers>();
  for (ringqp::Poly& p : buffers_->buffQP) p = rQP.NewPoly();
  uniformSampler_ =
      std::make_unique<UniformViews>(ringqp::NewUniformSampler(prng_, rQP), params.QCount(), params.PCount());
  return {};
}

Result<Encryptor> detail::NewEncryptorFromEntropy(const Parameters& params, EntropySource entropy) {
  if (!entropy) Panic("newEncryptor: nil entropy source");
  Encryptor enc;
  enc.params_ = std::make_shared<const Parameters>(params);
  enc.entropy_ = std::move(entropy);
  // The stream first: a failing source is reported as the stream's error.
  if (Error e = enc.initOwnedState()) return e;
  if (params.RingP()) {
    Result<ring::BasisExtender> be = ring::NewBasisExtender(*params.RingQ(), *params.RingP());
    if (!be.Ok()) return Errorf("newEncryptor: {}", be.Err());
    enc.basisextender_ = std::move(be).Value();
  }
  return enc;
}

Result<Encryptor> Encryptor::freshCopy() const {
  Encryptor enc;
  enc.params_ = params_;
  enc.entropy_ = entropy_;
  enc.basisextender_ = ring::ShallowCopy(basisextender_);
  if (Error e = enc.initOwnedState()) return e;
  enc.sk_ = sk_;
  enc.pk_ = pk_;
  return enc;
}

namespace {

// An immutable copy of a key given by reference.
std::shared_ptr<const EncryptionKey> copyKey(const EncryptionKey& key) {
  if (const auto* sk = dynamic_cast<const SecretKey*>(&key)) return std::make_shared<const SecretKey>(sk->CopyNew());
  if (const auto* pk = dynamic_cast<const PublicKey*>(&key)) return std::make_shared<const PublicKey>(pk->CopyNew());
  Panicf("invalid key type, want *rlwe.SecretKey, *rlwe.PublicKey or nil but have {}", typeid(key).name());
}

}  // namespace

Error Encryptor::bind(std::shared_ptr<const EncryptionKey> key, const char* op) {
  if (!key) return {};
  if (auto sk = std::dynamic_pointer_cast<const SecretKey>(key)) {
    if (Error e = checkSk(*sk)) return Errorf("{}: {}", op, e);
    sk_ = std::move(sk);
    pk_ = nullptr;
  } else if (auto pk = std::dynamic_pointer_cast<const PublicKey>(key)) {
    if (Error e = checkPk(*pk)) return Errorf("{}: {}", op, e);
    pk_ = std::move(pk);
    sk_ = nullptr;
  } else {
    const EncryptionKey& k = *key;
    Panicf("invalid key type, want *rlwe.SecretKey, *rlwe.PublicKey or nil but have {}", typeid(k).name());
  }
  return {};
}

Result<Encryptor> NewEncryptor(const ParameterProvider& params, std::shared_ptr<const EncryptionKey> key) {
  Result<Encryptor> r = detail::NewEncryptorFromEntropy(params.GetRLWEParameters(), utils::sampling::SystemRandom);
  if (!r.Ok()) return r.Err();
  Encryptor enc = std::move(r).Value();
  if (key && !dynamic_cast<const SecretKey*>(key.get()) && !dynamic_cast<const PublicKey*>(key.get())) {
    const EncryptionKey& k = *key;
    Panicf("key must be either *rlwe.PublicKey, *rlwe.SecretKey or nil but have {}", typeid(k).name());
  }
  if (Error e = enc.bind(std::move(key), "key is not correct")) return e;
  return enc;
}

Result<Encryptor> NewEncryptor(const ParameterProvider& params, const EncryptionKey& key) {
  return NewEncryptor(params, copyKey(key));
}

Error Encryptor::checkSk(const SecretKey& sk) const {
  if (sk.Value.Q.N() != params_->N()) return Error::New("sk ring degree does not match params ring degree");
  return checkKeyPoly(*params_, sk.Value, "sk");
}

Error Encryptor::checkPk(const PublicKey& pk) const {
  if (pk.Value.size() < 2 || pk.Value[0].Q.N() != params_->N() || pk.Value[1].Q.N() != params_->N())
    return Error::New("pk ring degree does not match params ring degree");
  for (size_t i = 0; i < 2; ++i) {
    if (Error e = checkKeyPoly(*params_, pk.Value[i], "pk")) return e;
  }
  return {};
}

Encryptor Encryptor::ShallowCopy() const {
  Result<Encryptor> enc = freshCopy();
  if (!enc.Ok()) Panic(enc.Err().Message());
  return std::move(enc).Value();
}

Result<Encryptor> Encryptor::WithKey(std::shared_ptr<const EncryptionKey> key) const {
  // The key is checked before the copy's stream is made.
  if (key) {
    Encryptor probe;
    probe.params_ = params_;
    if (Error e = probe.bind(key, "cannot WithKey")) return e;
  }
  Result<Encryptor> r = freshCopy();
  if (!r.Ok()) return r.Err();
  Encryptor enc = std::move(r).Value();
  if (Error e = enc.bind(std::move(key), "cannot WithKey")) return e;
  return enc;
}

Result<Encryptor> Encryptor::WithKey(const EncryptionKey& key) const { return WithKey(copyKey(key)); }

Encryptor Encryptor::WithPRNG(std::shared_ptr<utils::sampling::PRNG> prng) const {
  if (!prng) Panic("cannot WithPRNG: nil stream");
  Encryptor enc = ShallowCopy();
  enc.uniformSampler_ = std::make_unique<UniformViews>(
      ringqp::NewUniformSampler(std::move(prng), RingQPOf(*params_)), params_->QCount(), params_->PCount());
  return enc;
}

void Encryptor::withUniformStream(std::shared_ptr<utils::sampling::PRNG> prng, const std::function<void()>& f) {
  if (!prng) Panic("cannot WithPRNG: nil stream");
  auto seeded = std::make_unique<UniformViews>(ringqp::NewUniformSampler(std::move(prng), RingQPOf(*params_)),
                                               params_->QCount(), params_->PCount());
  std::swap(uniformSampler_, seeded);
  struct Restore {
    std::unique_ptr<UniformViews>& slot;
    std::unique_ptr<UniformViews>& own;
    ~Restore() { std::swap(slot, own); }
  } restore{uniformSampler_, seeded};
  f();
}

// ---- encryption ----

Error Encryptor::Encrypt(const Plaintext* pt, EncryptOutput out) {
  if (pt == nullptr) return EncryptZero(out);
  Ciphertext* ct = out.AsCiphertext();
  if (ct == nullptr) return Errorf("cannot Encrypt: input ciphertext type {} is not supported", out.TypeName());

  // Everything is checked before the ciphertext is touched.
  if (!pt->MetaData) return Error::New("cannot Encrypt: plaintext has no metadata");
  const ring::Ring& ringQ = *params_->RingQ();
  if (Error e = ringQ.CheckPolyShape(*pt->Value, pt->Value->Level())) return Errorf("cannot Encrypt: plaintext: {}", e);
  if (ct->Value.empty()) return Error::New("cannot Encrypt: output ciphertext has no polynomial");
  if (!sk_ && !pk_) return Errorf("cannot Encrypt: {}", Error::New("cannot encrypt: Encryptor has no encryption key"));
  if (ct->Degree() != 1)
    return Errorf("cannot Encrypt: output ciphertext has degree {} but encryption writes degree 1", ct->Degree());
  const int level = std::min(ct->Level(), pt->Value->Level());
  for (const auto& p : ct->Value) {
    if (Error e = ringQ.CheckPolyShape(*p, level)) return Errorf("cannot Encrypt: {}", e);
  }
  if (sk_) {
    if (Error e = needKeyRows(sk_->Value, level, -1, "secret key")) return Errorf("cannot Encrypt: {}", e);
  } else {
    if (Error e = needPkRows(*pk_, level, params_->PCount() > 0 ? 0 : -1)) return Errorf("cannot Encrypt: {}", e);
  }

  if (ct->MetaData) {
    *ct->MetaData = *pt->MetaData;
  } else {
    ct->MetaData = std::make_shared<rlwe::MetaData>(*pt->MetaData);
  }
  ct->Resize(ct->Degree(), level);
  if (Error e = EncryptZero(*ct)) return Errorf("cannot Encrypt: {}", e);
  ringQ.AtLevel(level).Add(*ct->Value[0], *pt->Value, *ct->Value[0]);
  return {};
}

Error Encryptor::EncryptFromCoefficients(Plaintext& pt, Ciphertext& ct) {
  if (!pt.MetaData) return Error::New("cannot EncryptFromCoefficients: plaintext has no metadata");
  if (pt.MetaData->IsNTT || pt.MetaData->IsMontgomery) {
    return Error::New(
        "cannot EncryptFromCoefficients: plaintext must be in the coefficient domain and outside Montgomery form");
  }
  const ring::Ring& ringQ = *params_->RingQ();
  if (Error e = ringQ.CheckPolyShape(*pt.Value, pt.Value->Level())) return Errorf("cannot Encrypt: plaintext: {}", e);
  if (!pk_ || !basisextender_) {
    ringQ.AtLevel(pt.Value->Level()).NTT(*pt.Value, *pt.Value);
    pt.MetaData->IsNTT = true;
    return Encrypt(pt, ct);
  }
  // The checks of Encrypt, before the ciphertext is touched.
  if (ct.Value.empty()) return Error::New("cannot Encrypt: output ciphertext has no polynomial");
  if (ct.Degree() != 1)
    return Errorf("cannot Encrypt: output ciphertext has degree {} but encryption writes degree 1", ct.Degree());
  const int level = std::min(ct.Level(), pt.Value->Level());
  for (const auto& p : ct.Value) {
    if (Error e = ringQ.CheckPolyShape(*p, level)) return Errorf("cannot Encrypt: {}", e);
  }
  if (Error e = needPkRows(*pk_, level, 0)) return Errorf("cannot Encrypt: {}", e);

  if (ct.MetaData) {
    *ct.MetaData = *pt.MetaData;
  } else {
    ct.MetaData = std::make_shared<rlwe::MetaData>(*pt.MetaData);
  }
  ct.MetaData->IsNTT = true;
  ct.Resize(1, level);
  if (Error e = encryptZeroPkQ(*pk_, *ct.Value[0], *ct.Value[1], true, false, &*pt.Value)) {
    return Errorf("cannot Encrypt: {}", e);
  }
  return {};
}

Result<Ciphertext> Encryptor::EncryptNew(const Plaintext& pt) {
  if (!pt.MetaData) return Error::New("cannot Encrypt: plaintext has no metadata");
  if (Error e = params_->RingQ()->CheckPolyShape(*pt.Value, pt.Value->Level()))
    return Errorf("cannot Encrypt: plaintext: {}", e);
  Ciphertext ct = NewCiphertext(*params_, 1, pt.Value->Level());
  if (Error err = Encrypt(&pt, ct)) return err;
  return ct;
}

Error Encryptor::EncryptZero(EncryptOutput out) {
  if (!sk_ && !pk_) return Error::New("cannot encrypt: Encryptor has no encryption key");
  Element<ring::Poly>* q = out.AsCiphertext();
  if (q == nullptr && pk_) q = out.AsQ();  // a Q element is accepted under a public key only
  Element<ringqp::Poly>* qp = out.AsQP();

  if (q != nullptr) {
    if (Error e = checkQOutput(*params_, *q)) return e;
    ring::Poly& c0 = *q->Value[0];
    ring::Poly& c1 = *q->Value[1];
    const bool isNTT = q->MetaData->IsNTT;
    if (sk_) return encryptZeroSkQ(*sk_, c0, c1, isNTT);
    if (!basisextender_) return encryptZeroPkNoP(*pk_, c0, c1, isNTT);
    return encryptZeroPkQ(*pk_, c0, c1, isNTT, q->MetaData->IsMontgomery);
  }
  if (qp != nullptr) {
    if (Error e = checkQPOutput(*params_, *qp, sk_ ? 0 : 1)) return e;
    ringqp::Poly& c0 = *qp->Value[0];
    ringqp::Poly* c1 = qp->Degree() == 1 ? &qp->Value[1].get() : nullptr;
    const bool isNTT = qp->MetaData->IsNTT;
    if (sk_) return encryptZeroSkQP(sk_->Value, c0.LevelQ(), c0.LevelP(), c0, c1, isNTT);
    return encryptZeroPkQP(*pk_, c0, *c1, isNTT, qp->MetaData->IsMontgomery);
  }
  if (sk_) return Errorf("cannot EncryptZero: input ciphertext type {} is not supported", out.TypeName());
  return Errorf("invalid input: must be Element[ring.Poly] or Element[ringqp.Poly] but is {}", out.TypeName());
}

void Encryptor::extendSmall(const ring::Poly& q, int levelP, ring::Poly& p) const {
  // The lift of ringqp::Ring::ExtendBasisSmallNormAndCenter, without its copy
  // of the Q part (the Q part stays where it is).
  const uint64_t q0 = params_->RingQ()->SubRings()[0]->Modulus;
  const ring::Ring& rP = *params_->RingP();
  for (int j = 0; j <= levelP; ++j) rP.SubRings()[static_cast<size_t>(j)]->LiftCentered(q.Row(0), q0, p.Row(j));
}

ring::Sampler& Encryptor::xsSamplerAt(int level) { return xsSampler_->At(level); }

ringqp::Poly& Encryptor::scratch(int k) { return buffers_->buffQP.at(static_cast<size_t>(k)); }

Error Encryptor::encryptZeroSkQ(const SecretKey& sk, ring::Poly& c0, ring::Poly& c1, bool isNTT) {
  const int level = c0.Level();
  if (Error e = needKeyRows(sk.Value, level, -1, "secret key")) return e;
  const ring::Ring rQ = params_->RingQ()->AtLevel(level);

  uniformSampler_->At(level, -1).SamplerQ()->Read(c1);
  if (!isNTT) rQ.NTT(c1, c1);
  rQ.MulCoeffsMontgomery(c1, sk.Value.Q, c0);
  rQ.Neg(c0, c0);

  ring::Sampler& xe = xeSampler_->At(level);
  if (isNTT) {
    ring::Poly& e = buffers_->buffQP[0].Q;
    xe.Read(e);
    rQ.NTT(e, e);
    rQ.Add(c0, e, c0);
  } else {
    rQ.INTT(c0, c0);
    rQ.INTT(c1, c1);
    xe.ReadAndAdd(c0);
  }
  return {};
}

Error Encryptor::encryptZeroSkQP(const ringqp::Poly& sk, int levelQ, int levelP, ringqp::Poly& c0, ringqp::Poly* c1p,
                                 bool isNTT) {
  if (Error e = needKeyRows(sk, levelQ, levelP, "secret key")) return e;
  const ringqp::Ring rQP = RingQPOf(*params_).AtLevel(levelQ, levelP);
  ringqp::Poly& c1 = c1p ? *c1p : buffers_->buffQP[1];

  uniformSampler_->At(levelQ, levelP).Read(c1);
  if (!isNTT) rQP.NTT(c1, c1);

  xeSampler_->At(levelQ).Read(c0.Q);
  if (levelP >= 0) extendSmall(c0.Q, levelP, c0.P);
  rQP.NTT(c0, c0);
  rQP.MForm(c0, c0);
  rQP.MulCoeffsMontgomeryThenSub(c1, sk, c0);

  if (!isNTT) {
    rQP.INTT(c0, c0);
    rQP.INTT(c1, c1);
  }
  return {};
}

Error Encryptor::encryptZeroPkQ(const PublicKey& pk, ring::Poly& c0, ring::Poly& c1, bool isNTT, bool isMontgomery,
                                 const ring::Poly* m) {
  const int levelQ = c0.Level();
  constexpr int levelP = 0;  // one P modulus suffices for a fresh encryption
  if (Error e = needPkRows(pk, levelQ, levelP)) return e;
  const ring::Ring rQ = params_->RingQ()->AtLevel(levelQ);
  const ring::Ring rP = params_->RingP()->AtLevel(levelP);
  Buffers& b = *buffers_;
  ringqp::Poly& u = b.buffQP[1];
  ring::Poly* xP[2] = {&b.buffQP[0].P, &b.buffQP[2].P};  // P parts of (c0, c1) over QP
  ring::Poly* c[2] = {&c0, &c1};

  xsSampler_->At(levelQ).Read(u.Q);
  extendSmall(u.Q, levelP, u.P);
  rQ.NTT(u.Q, u.Q);
  rP.NTT(u.P, u.P);
  for (int k = 0; k < 2; ++k) {
    // In the NTT domain, (u·pk_k)_Q is taken in the last pass below.
    if (!isNTT) {
      rQ.MulCoeffsMontgomery(u.Q, pk.Value[static_cast<size_t>(k)].Q, *c[k]);
      rQ.INTT(*c[k], *c[k]);
    }
    rP.MulCoeffsMontgomery(u.P, pk.Value[static_cast<size_t>(k)].P, *xP[k]);
    rP.INTT(*xP[k], *xP[k]);
  }

  ring::BasisExtender& be = *basisextender_;
  ring::Ring::RNSScalar const& invP = be.SharedConstants().modDownConstantsPtoQ[levelP];
  ring::Poly& w = b.buffQP[2].Q;
  ring::Poly& e = b.buffQP[0].Q;
  ring::Sampler& xe = xeSampler_->At(levelQ);
  const uint64_t q0 = rQ.SubRings()[0]->Modulus;
  for (int k = 0; k < 2; ++k) {
    // x = u·pk_k + e_k over QP, then c_k = round(x / P) over Q; e_k's P
    // part goes straight into x_P.
    xe.Read(e);
    for (int j = 0; j <= levelP; ++j) {
      rP.SubRings()[static_cast<size_t>(j)]->LiftCenteredThenAdd(e.Row(0), q0, xP[k]->Row(j));
    }
    if (!isNTT) {
      rQ.Add(*c[k], e, *c[k]);
      be.ModDownQPtoQ(levelQ, levelP, *c[k], *xP[k], *c[k]);
    } else {
      // The same division with the Q part left in the NTT domain: with
      // x_Q = (u·pk_k)_Q + e_Q,
      //   NTT(x_Q - ModUp(x_P)) = (u·pk_k)_Q - NTT(ModUp(x_P) - e_Q),
      // which needs one forward transform instead of an inverse and a
      // forward one, and no transform of e.
      be.ModUpPtoQ(levelP, levelQ, *xP[k], w);
      // w = ModUp(x_P) - e_Q mod q (ModUp's words are below 3q). A message
      // m in the coefficient domain joins as P·m: x_Q gains P·m and x_P
      // nothing, so the division by P leaves exactly m in c0, and m needs no
      // transform of its own. e_Q + P·m mod q is taken in the same pass.
      const auto& subs = rQ.SubRings();
      const uint64_t p0 = rP.SubRings()[0]->Modulus;
      for (int i = 0; i <= levelQ; ++i) {
        const ring::SubRing& s = *subs[static_cast<size_t>(i)];
        if (k == 0 && m != nullptr) {
          s.Reduce3QThenSubMulScalarMontgomeryThenAdd(e.Row(i), m->Row(i),
                                                      ring::MForm(p0 % s.Modulus, s.Modulus, s.BRedConstant), w.Row(i));
        } else {
          s.Reduce3QThenSub(e.Row(i), w.Row(i));
        }
      }
      rQ.NTT(w, w);
      // c = ((u·pk_k)_Q - w) · P^-1 in one pass: the product is below q, so
      // it + 2q - w < 3q, and the Montgomery product by the Montgomery form
      // of P^-1 reduces fully.
      const ring::Poly& pkQ = pk.Value[static_cast<size_t>(k)].Q;
      for (int i = 0; i <= levelQ; ++i) {
        subs[static_cast<size_t>(i)]->MulCoeffsMontgomeryThenSubThenMulScalarMontgomery(
            u.Q.Row(i), pkQ.Row(i), w.Row(i), invP[static_cast<size_t>(i)], c[k]->Row(i));
      }
    }
  }
  if (isMontgomery) {
    rQ.MForm(c0, c0);
    rQ.MForm(c1, c1);
  }
  return {};
}

Error Encryptor::encryptZeroPkQP(const PublicKey& pk, ringqp::Poly& c0, ringqp::Poly& c1, bool isNTT,
                                 bool isMontgomery) {
  const int levelQ = c0.LevelQ();
  const int levelP = c0.LevelP();
  if (Error e = needPkRows(pk, levelQ, levelP)) return e;
  const ringqp::Ring rQP = RingQPOf(*params_).AtLevel(levelQ, levelP);
  ringqp::Poly& u = buffers_->buffQP[1];

  xsSampler_->At(levelQ).Read(u.Q);
  if (levelP >= 0) extendSmall(u.Q, levelP, u.P);
  rQP.NTT(u, u);
  rQP.MulCoeffsMontgomery(u, pk.Value[0], c0);
  rQP.MulCoeffsMontgomery(u, pk.Value[1], c1);
  rQP.INTT(c0, c0);
  rQP.INTT(c1, c1);

  ring::Sampler& xe = xeSampler_->At(levelQ);
  for (ringqp::Poly* c : {&c0, &c1}) {
    xe.Read(u.Q);
    if (levelP >= 0) extendSmall(u.Q, levelP, u.P);
    rQP.Add(*c, u, *c);
  }
  if (isNTT) {
    rQP.NTT(c0, c0);
    rQP.NTT(c1, c1);
  }
  if (isMontgomery) {
    rQP.MForm(c0, c0);
    rQP.MForm(c1, c1);
  }
  return {};
}

Error Encryptor::encryptZeroPkNoP(const PublicKey& pk, ring::Poly& c0, ring::Poly& c1, bool isNTT) {
  const int level = c0.Level();
  if (Error e = needPkRows(pk, level, -1)) return e;
  const ring::Ring rQ = params_->RingQ()->AtLevel(level);
  ring::Poly& u = buffers_->buffQP[0].Q;

  xsSampler_->At(level).Read(u);
  rQ.NTT(u, u);
  rQ.MulCoeffsMontgomery(u, pk.Value[0].Q, c0);
  rQ.MulCoeffsMontgomery(u, pk.Value[1].Q, c1);

  ring::Sampler& xe = xeSampler_->At(level);
  for (ring::Poly* c : {&c0, &c1}) {
    if (isNTT) {
      xe.Read(u);
      rQ.NTT(u, u);
      rQ.Add(*c, u, *c);
    } else {
      rQ.INTT(*c, *c);
      xe.ReadAndAdd(*c);
    }
  }
  return {};
}

// ---- noise bound ----

namespace {

// Bounds on a polynomial drawn from a distribution: the magnitude of a
// coefficient and the l1 norm of the polynomial as it multiplies.
struct Norms {
  mpz_class inf, l1;
};

Norms NormsOf(const ring::DistributionParameters& d, int N, ring::Type type) {
  const bool conj = type == ring::Type::ConjugateInvariant;
  // Coefficients taking part in a product: 2N - 1 of the degree-2N
  // polynomial on the conjugate-invariant ring (coefficient N is 0).
  const long n1 = static_cast<long>(N);
  const mpz_class count = conj ? mpz_class(2 * n1 - 1) : mpz_class(n1);
  Norms n;
  if (const auto* g = d.As<ring::DiscreteGaussian>()) {
    // Draws v <= Bound are stored as v + 0.5 truncated (the wide path
    // truncates at Bound): fl(Bound + 0.5) truncated bounds both. The
    // parameters hold a finite Bound (it has a JSON form); a negative one
    // draws nothing.
    if (!std::isfinite(g->Bound)) Panicf("noise bound: Gaussian bound {} is not finite", g->Bound);
    n.inf = mpz_class(std::max(0.0, std::trunc(g->Bound + 0.5)));
    n.l1 = count * n.inf;
  } else if (const auto* t = d.As<ring::Ternary>()) {
    n.inf = 1;
    n.l1 = count;
    if (t->H > 0 && t->H < N) {
      const long h = static_cast<long>(t->H);
      if (mpz_class(conj ? 2 * h : h) < count) n.l1 = conj ? 2 * h : h;
    }
  } else {
    Panicf("noise bound: distribution {} has no bound", d.TypeName());
  }
  return n;
}

mpz_class ProductBound(const Norms& a, const Norms& b) {
  mpz_class x = a.l1 * b.inf, y = b.l1 * a.inf;
  return x < y ? x : y;
}

}  // namespace

mpz_class EncryptionNoiseBound(const Parameters& params, bool publicKey) {
  const Norms e = NormsOf(params.Xe(), params.N(), params.RingType());
  if (!publicKey) return e.inf;
  const Norms s = NormsOf(params.Xs(), params.N(), params.RingType());
  // u e_pk + e0 + e1 s (u and s both of Xs).
  const mpz_class sum = 2 * ProductBound(s, e) + e.inf;
  if (params.PCount() == 0) return sum;
  const mpz_class p0 = utils::bignum::NewIntU64(params.P()[0]);
  const mpz_class r = (p0 - 1) / 2;
  // The noise is an integer: the floor of the bound on its magnitude.
  return (sum + r + r * s.l1) / p0;
}

double RescalingSlotNoise(const Parameters& params) {
  // The expected sum of the squares of the secret's coefficients: its
  // weight for a ternary draw (each non-zero one is +-1), and for a
  // Gaussian one N times a bound on the mean square of a draw, which is
  // stored as trunc(|Sigma x| + 0.5) within the bound: at most the mean of
  // (|Sigma x| + 1/2)^2 and at most the largest magnitude squared.
  const auto n = static_cast<double>(params.N());
  double weight = 0;
  if (const auto* g = params.Xs().As<ring::DiscreteGaussian>()) {
    const double largest = std::max(0.0, std::trunc(g->Bound + 0.5));
    const double mean = g->Sigma * g->Sigma + g->Sigma * 0.79788456080286535588 + 0.25;  // sqrt(2 / pi)
    weight = n * std::min(mean, largest * largest);
  } else {
    weight = std::max(0.0, ExpectedNonZeroCoefficients(params.Xs(), params.N()));
  }
  // On the conjugate-invariant ring the slots are the values of the
  // polynomial of degree 2N that holds coefficients 1..N-1 twice: twice the
  // terms, and twice the secret's weight.
  if (params.RingType() == ring::Type::ConjugateInvariant) return std::sqrt(2 * n * (1 + 2 * weight) / 12);
  return std::sqrt(n * (1 + weight) / 12);
}

mpz_class Encryptor::NoiseBound() const {
  if (!sk_ && !pk_) return 0;
  return EncryptionNoiseBound(*params_, pk_ != nullptr);
}

}  // namespace pelorin::core::rlwe
