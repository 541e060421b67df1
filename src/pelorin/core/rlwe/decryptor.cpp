/*
 * Turns ciphertexts back into plaintexts with one secret key. The constructors and WithKey check
 * the key against the parameters. Decrypt checks every shape before writing anything, then
 * evaluates c0 + c1·s + ... + cd·s^d by Horner's rule in the NTT domain, at the lower of the
 * ciphertext's and plaintext's levels. Copies share the key, but each gets its own scratch
 * polynomial buff_ from the constructor, ShallowCopy included.
 */
#include "pelorin/core/rlwe/decryptor.hpp"

#include <algorithm>

namespace pelorin::core::rlwe {

using utils::Error;
using utils::Errorf;

namespace {

// The key checks shared by NewDecryptor and WithKey; op names the caller.
Error checkSecretKey(const Parameters& params, const SecretKey* key, const char* op) {
  if (key == nullptr) return Errorf("cannot {}: secret key is nil", op);
  const SecretKey& sk = *key;
  if (sk.Value.Q.N() != params.N()) {
    return Errorf("cannot {}: secret_key ring degree does not match parameters ring degree", op);
  }
  if (Error e = CheckKeyShape(params, sk.Value, 0, -1, "secret key")) return Errorf("cannot {}: {}", op, e);
  return {};
}

// rows 0..level of p hold N coefficients each.
Error checkRows(const ring::Poly& p, int level, int N, const char* what, size_t index) {
  // Level() is the highest row index, so level L needs Level() >= L; for example, level 3 needs 4
  // rows.
  if (p.Level() < level) {
    return Errorf("cannot Decrypt: {} polynomial {} has {} rows but level {} needs {}", what, index, p.Level() + 1,
                  level, level + 1);
  }
  for (int r = 0; r <= level; ++r) {
    if (p.Row(r).size() != static_cast<size_t>(N)) {
      return Errorf("cannot Decrypt: {} polynomial {} row {} holds {} coefficients, not {}", what, index, r,
                    p.Row(r).size(), N);
    }
  }
  return {};
}

// Whether two polynomials share row storage.
bool sharesRows(const ring::Poly& a, const ring::Poly& b) {
  if (&a == &b) return true;
  // Rows count as shared when any nonempty row of a has the same data pointer as some row of b.
  for (const auto& ra : a.Coeffs)
    for (const auto& rb : b.Coeffs)
      if (!ra.empty() && ra.data() == rb.data()) return true;
  return false;
}

}  // namespace

Decryptor::Decryptor(Parameters params, std::shared_ptr<const SecretKey> sk)
    : params_(std::move(params)), ringQ_(params_.RingQ()), buff_(ringQ_->NewPoly()), sk_(std::move(sk)) {}

Result<Decryptor> NewDecryptor(const ParameterProvider& params, std::shared_ptr<const SecretKey> sk) {
  const Parameters& p = params.GetRLWEParameters();
  if (Error e = checkSecretKey(p, sk.get(), "NewDecryptor")) return e;
  return Decryptor(p, std::move(sk));
}

Result<Decryptor> NewDecryptor(const ParameterProvider& params, const SecretKey& sk) {
  // The key is deep-copied into shared ownership before the checks run.
  return NewDecryptor(params, std::make_shared<const SecretKey>(sk.CopyNew()));
}

Decryptor Decryptor::ShallowCopy() const { return Decryptor(params_, sk_); }

Result<Decryptor> Decryptor::WithKey(std::shared_ptr<const SecretKey> sk) const {
  if (Error e = checkSecretKey(params_, sk.get(), "WithKey")) return e;
  return Decryptor(params_, std::move(sk));
}

Result<Decryptor> Decryptor::WithKey(const SecretKey& sk) const {
  return WithKey(std::make_shared<const SecretKey>(sk.CopyNew()));
}

Result<Plaintext> Decryptor::DecryptNew(const Ciphertext& ct) {
  if (ct.Value.empty()) return Error::New("cannot Decrypt: ciphertext has no polynomial");
  // The level is read from polynomial 0 and checked before a plaintext of that level is allocated.
  const int level = ct.Value[0]->Level();
  if (level < 0) return Error::New("level cannot be negative");
  if (level > params_.MaxLevel()) return Error::New("level cannot be larger than max level");
  Plaintext pt = NewPlaintext(params_, level);
  if (Error e = Decrypt(ct, pt)) return e;
  return pt;
}

Error Decryptor::Decrypt(const Ciphertext& ct, Plaintext& pt) {
  // ---- shape checks: nothing is written before they all pass ----
  if (!ct.MetaData) return Error::New("cannot Decrypt: ciphertext has no metadata");
  if (ct.Value.empty()) return Error::New("cannot Decrypt: ciphertext has no polynomial");
  if (pt.Polys().empty()) return Error::New("cannot Decrypt: plaintext has no polynomial");
  const ring::Poly& ptPoly0 = *pt.Polys()[0];
  // Decryption runs at the lower of the two levels, so a plaintext below the ciphertext's level
  // receives a result cut to its own level.
  const int level = std::min(ct.Value[0]->Level(), ptPoly0.Level());
  if (level < 0) return Error::New("level cannot be negative");
  if (level > params_.MaxLevel()) return Error::New("level cannot be larger than max level");

  const int N = params_.N();
  const int degree = ct.Degree();
  for (int i = 0; i <= degree; ++i) {
    if (Error e = checkRows(*ct.Value[static_cast<size_t>(i)], level, N, "ciphertext", static_cast<size_t>(i))) return e;
  }
  if (Error e = checkRows(ptPoly0, level, N, "plaintext", 0)) return e;
  if (Error e = CheckKeyShape(params_, sk_->Value, level, -1, "secret key")) return Errorf("cannot Decrypt: {}", e);
  // Each polynomial c(i-1) is read after out has been written, so out must not share rows with any
  // of them. With degree 0 the loop never runs, so a plaintext made by Ciphertext::Plaintext may
  // share c0.
  if (degree >= 1) {
    for (int i = 0; i <= degree; ++i) {
      if (sharesRows(ptPoly0, *ct.Value[static_cast<size_t>(i)])) {
        return Error::New("cannot Decrypt: the plaintext shares a polynomial with the ciphertext");
      }
    }
  }

  // ---- decryption ----
  const ring::Ring ringQ = ringQ_->AtLevel(level);
  // The plaintext is cut to one polynomial at this level, and Value points at that polynomial.
  pt.Resize(0, level);
  pt.Value = pt.Polys()[0];
  // The plaintext may share the ciphertext's record (Ciphertext::Plaintext).
  if (!pt.MetaData) {
    pt.MetaData = std::make_shared<rlwe::MetaData>(*ct.MetaData);
  } else if (pt.MetaData != ct.MetaData) {
    *pt.MetaData = *ct.MetaData;
  }
  const bool isNTT = ct.MetaData->IsNTT;

  ring::Poly& out = *pt.Value;
  const ring::Poly& s = sk_->Value.Q;
  const ring::Poly& cd = *ct.Value[static_cast<size_t>(degree)];
  // For degree 1 in NTT form, out = c0 + c1·s is computed in one pass, and the loop below starts
  // at 0 and does nothing.
  if (isNTT && degree == 1) {
    // The common case in one product pass: out = c0 + c1·s.
    out.CopyLvl(level, *ct.Value[0]);
    ringQ.MulCoeffsMontgomeryThenAdd(cd, s, out);
  } else if (isNTT) {
    // Otherwise out starts as the last polynomial c_d, brought into NTT form when the ciphertext
    // is not in it.
    out.CopyLvl(level, cd);
  } else {
    ringQ.NTTLazy(cd, out);
  }
  // Horner: out <- out·s + c(i-1), fully reduced every eighth step.
  for (int i = isNTT && degree == 1 ? 0 : degree; i >= 1; --i) {
    // For degree 2: out = c2, then c2·s + c1, then (c2·s + c1)·s + c0.
    ringQ.MulCoeffsMontgomery(out, s, out);
    const ring::Poly& c = *ct.Value[static_cast<size_t>(i - 1)];
    if (isNTT) {
      ringQ.Add(out, c, out);
    } else {
      // Coefficient-form polynomials are transformed into the scratch buffer, so the ciphertext
      // itself is not modified.
      ringQ.NTTLazy(c, buff_);
      ringQ.Add(out, buff_, out);
    }
    // Reducing fully at i = 7, 15, ... limits how far the lazily reduced sums grow between full
    // reductions.
    if ((i & 7) == 7) ringQ.Reduce(out, out);
  }
  ringQ.Reduce(out, out);
  // A coefficient-form ciphertext yields a coefficient-form plaintext, matching the IsNTT flag
  // copied with the record.
  if (!isNTT) ringQ.INTT(out, out);
  return {};
}

}  // namespace pelorin::core::rlwe
