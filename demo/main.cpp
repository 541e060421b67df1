// The typical exchange of the engine, end to end: parameters from their JSON,
// a key pair and a relinearization key with their byte forms, a public-key
// encryption of a small message, and its decryption.
#include <fmt/format.h>

#include <cstdlib>

#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"

// The machine this program was compiled for, for the flavour line.
#if defined(__x86_64__)
#define MORVEL_DEMO_ARCH "x86_64"
#elif defined(__aarch64__)
#define MORVEL_DEMO_ARCH "arm64"
#elif defined(__i386__)
#define MORVEL_DEMO_ARCH "i386"
#else
#define MORVEL_DEMO_ARCH "another processor"
#endif
#if defined(__APPLE__)
#define MORVEL_DEMO_HOST MORVEL_DEMO_ARCH " macOS"
#elif defined(__linux__)
#define MORVEL_DEMO_HOST MORVEL_DEMO_ARCH " Linux"
#else
#define MORVEL_DEMO_HOST MORVEL_DEMO_ARCH
#endif

using namespace pelorin;
using namespace pelorin::core::rlwe;

namespace {

// The value of r, or the error printed and the program ended at the first failure.
template <class T>
T Must(utils::Result<T> r, const char* what) {
  if (!r.Ok()) {
    fmt::print(stderr, "{}: {}\n", what, r.Err().Message());
    std::exit(1);
  }
  return std::move(r).Value();
}

}  // namespace

int main() {
  fmt::print("flavour: {} ({}; built here for {})\n", kLinux386 ? "linux_386" : "darwin_arm64",
             kLinux386 ? "32-bit behaviour" : "main behaviour", MORVEL_DEMO_HOST);

  // Parameters as the platform sends them.
  ParametersLiteral lit;
  if (utils::Error e = lit.UnmarshalJSON(R"({"LogN":12,"LogQ":[55,40,40],"LogP":[61],"NTTFlag":true})")) {
    fmt::print(stderr, "parameters: {}\n", e.Message());
    return 1;
  }
  Parameters params = Must(NewParametersFromLiteral(lit), "parameters");
  fmt::print("parameters: N = {}, {} Q moduli, {} P moduli, log2 QP = {:.1f}\n", params.N(), params.QCount(),
             params.PCount(), params.LogQP());
  fmt::print("parameters JSON: {}\n", Must(params.MarshalJSON(), "parameters JSON"));

  KeyGenerator kgen = NewKeyGenerator(params);
  SecretKey sk = kgen.GenSecretKeyNew().Value();
  PublicKey pk = kgen.GenPublicKeyNew(sk);
  RelinearizationKey rlk = kgen.GenRelinearizationKeyNew(sk);
  fmt::print("secret key: {} bytes, public key: {} bytes, relinearization key: {} bytes\n", sk.BinarySize(),
             pk.BinarySize(), rlk.BinarySize());

  // The message m(X) = 1 - 2X + 3X^2 - ... scaled by 2^30, in the plaintext's domain.
  const ring::Ring& rq = *params.RingQ();
  Plaintext pt = NewPlaintext(params, params.MaxLevel());
  const int64_t n = 16;
  for (int64_t i = 0; i < n; i++) {
    const int64_t m = (i % 2 == 0 ? 1 : -1) * (i + 1);
    for (int lvl = 0; lvl <= params.MaxLevel(); lvl++) {
      const uint64_t q = rq.SubRings()[static_cast<size_t>(lvl)]->Modulus;
      const uint64_t v = static_cast<uint64_t>(std::llabs(m)) << 30;
      pt.Value->Coeffs[static_cast<size_t>(lvl)][static_cast<size_t>(i)] = m < 0 ? q - v : v;
    }
  }
  if (pt.MetaData->IsNTT) rq.NTT(*pt.Value, *pt.Value);

  Encryptor enc = Must(NewEncryptor(params, pk), "encryptor");
  Ciphertext ct = Must(enc.EncryptNew(pt), "encryption");
  fmt::print("ciphertext: degree {}, level {}, {} bytes\n", ct.Degree(), ct.Level(), ct.BinarySize());

  Decryptor dec = Must(NewDecryptor(params, sk), "decryptor");
  Plaintext back = Must(dec.DecryptNew(ct), "decryption");
  if (back.MetaData->IsNTT) rq.INTT(*back.Value, *back.Value);

  // Round the first residue row back to the message.
  const uint64_t q0 = rq.SubRings()[0]->Modulus;
  bool ok = true;
  std::string got;
  for (int64_t i = 0; i < n; i++) {
    const uint64_t v = back.Value->Coeffs[0][static_cast<size_t>(i)] % q0;
    const double c = v > q0 / 2 ? -static_cast<double>(q0 - v) : static_cast<double>(v);
    const auto m = static_cast<int64_t>(std::llround(c / static_cast<double>(uint64_t{1} << 30)));
    const int64_t want = (i % 2 == 0 ? 1 : -1) * (i + 1);
    ok = ok && m == want;
    got += fmt::format("{}{}", i ? " " : "", m);
  }
  fmt::print("decrypted message: {}\n", got);
  fmt::print("round trip: {}\n", ok ? "ok" : "MISMATCH");
  return ok ? 0 : 1;
}
