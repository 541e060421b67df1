// Exports of the parameters, operators and keys family: the fixed CKKS
// parameter set, the two operator constructors, and the making, export and
// use of an operator's keys.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/operators.hpp"
#include "pelorin/config.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/secure_wipe.hpp"
#include "pkg/cryptobackend/morvel/ckks_operator.hpp"
#include "pkg/cryptobackend/morvel/crypto_system.hpp"

namespace cs = internal::python::cryptoso;
namespace ckks = pelorin::schemes::ckks;
namespace backend = pkg::cryptobackend::morvel;
using cs::Bytes;
using pelorin::utils::Error;
using pelorin::utils::Errorf;
using pelorin::utils::Result;

namespace {

// The prefix that wraps a failure of NewCkksOperatorFromCryptoSystem; where pelorin::kLinux386 is
// true it names the HeFloat constructor instead, so the message matches the export names of that
// build.
constexpr const char* kFromCryptoSystem = pelorin::kLinux386 ? "error: morvel.NewHeFloatOperatorFromCryptoSystem"
                                                             : "error: morvel.NewCkksOperatorFromCryptoSystem";

// Builds one fixed parameter set: ring degree 2^14, seven Q moduli (one of 60 bits, then six of
// 45), two P moduli of 61 bits and a default scale of 2^45. It marshals the set and returns the
// base64url text; any failure of the constructor or the marshaling is returned unchanged.
Result<std::string> newParams() {
  ckks::ParametersLiteral lit;
  lit.LogN = 14;
  lit.LogQ = std::vector<int64_t>{60, 45, 45, 45, 45, 45, 45};
  lit.LogP = std::vector<int64_t>{61, 61};
  lit.LogDefaultScale = 45;
  Result<ckks::Parameters> params = ckks::NewParametersFromLiteral(lit);
  if (params.Failed()) return params.Err();
  Result<Bytes> json = params.Value().MarshalBinary();
  if (json.Failed()) return json.Err();
  return cs::EncodeBase64Url(json.Value());
}

// Files a built operator under id and returns that id. A constructor failure passes through
// unchanged. A failing insert is returned as well, and then nothing is filed.
Result<std::string> fileOperator(std::string id, Result<backend::CkksOperator> op) {
  if (op.Failed()) return op.Err();
  if (Error e = cs::CkksOperators().Insert(id, std::move(op).Value())) return e;
  return id;
}

// The text is decoded and the parameters read before a new id is drawn, so a malformed text never
// reaches NewID. The decoding error quotes the text only through ClipValue. The operator starts
// with no key material: the three null arguments leave it to the key exports below.
Result<std::string> fromParameters(const char* b64params) {
  const std::string text = cs::TextIn(b64params);
  Result<Bytes> bytes = cs::DecodeBase64Url(text);
  if (bytes.Failed()) {
    return Errorf("error: {},base64 parameters: {}", bytes.Err().Message(), pelorin::utils::ClipValue(text));
  }
  ckks::Parameters params;
  if (Error e = params.UnmarshalBinary(bytes.Value())) return pelorin::utils::Wrap(e, "error: params.UnmarshalBinary");
  Result<std::string> id = cs::NewID();
  if (id.Failed()) return id.Err();
  return fileOperator(id.Value(), backend::NewCkksOperator(nullptr, nullptr, nullptr, params));
}

// Unlike fromParameters, the id is drawn before the context is read, so a context that fails to
// unmarshal still goes through NewID.
Result<std::string> fromSchemeContext(const char* b64Context) {
  const std::string text = cs::TextIn(b64Context);
  Result<Bytes> bytes = cs::DecodeBase64Url(text);
  if (bytes.Failed()) {
    return Errorf("error: {}, base64 parameters: {}", bytes.Err().Message(), pelorin::utils::ClipValue(text));
  }
  std::shared_ptr<backend::CryptoSystem> system = backend::NewCryptoSystem();
  Result<std::string> id = cs::NewID();
  if (id.Failed()) return id.Err();
  if (Error e = system->UnmarshalBinary(bytes.Value())) return pelorin::utils::Wrap(e, "error: params.UnmarshalBinary");
  // A constructor failure gets the build's prefix; the id drawn above is then not filed.
  Result<backend::CkksOperator> op = backend::NewCkksOperatorFromCryptoSystem(std::move(system));
  if (op.Failed()) return pelorin::utils::Wrap(op.Err(), kFromCryptoSystem);
  return fileOperator(id.Value(), std::move(op));
}

// Runs step on the operator filed under id, after the lookup.
template <class F>
auto withOperator(const char* id, F&& step) -> decltype(step(std::declval<cs::CkksOperator&>())) {
  Result<cs::CkksOperator*> op = cs::GetCkksOperator(id);
  if (op.Failed()) return op.Err();
  return step(*op.Value());
}

}  // namespace

extern "C" {

// A fixed parameter set uses no registry: no export lock.
char* NewPolynomialCkksParams(void) { return cs::ReturnCString<cs::Lock::kNone>(newParams); }
// Gives the same text as NewPolynomialCkksParams; the two names share one parameter set.
char* NewPolynomialHEFloatParams(void) { return cs::ReturnCString<cs::Lock::kNone>(newParams); }

char* NewCkksOperatorFromB64Parameters(char* b64params) {
  return cs::ReturnCString([&] { return fromParameters(b64params); });
}
// Runs the same code as the Ckks name; both reach backend::NewCkksOperator.
char* NewHEFloatOperatorFromB64Parameters(char* b64params) {
  return cs::ReturnCString([&] { return fromParameters(b64params); });
}

char* NewCkksOperatorFromB64SchemeContext(char* b64Context) {
  return cs::ReturnCString([&] { return fromSchemeContext(b64Context); });
}
// Also shares its code with the Ckks name.
char* NewHEFloatOperatorFromB64SchemeContext(char* b64Context) {
  return cs::ReturnCString([&] { return fromSchemeContext(b64Context); });
}

char* GenKeyPair(char* id) {
  return cs::ReturnCString([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<std::string> {
      // On success the caller gets a fixed confirmation text, not key material; the keys are read
      // through the Get exports.
      if (Error e = op.CryptoSystem->GenKeyPair()) return e;
      return std::string("Key pair successfully generated");
    });
  });
}

char* GetSecretKeyB64(char* id) {
  return cs::ReturnCString([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<std::string> {
      // The secret key is marshaled, encoded, and its marshaled bytes wiped at once, so only the
      // returned text holds it.
      Result<std::shared_ptr<const pelorin::core::rlwe::SecretKey>> sk = op.CryptoSystem->GetSecretKey();
      if (sk.Failed()) return sk.Err();
      Result<Bytes> bytes = sk.Value()->MarshalBinary();
      if (bytes.Failed()) return bytes.Err();
      std::string text = cs::EncodeBase64Url(bytes.Value());
      pelorin::utils::SecureWipe(bytes.Value().data(), bytes.Value().size());
      return text;  // moved out; the runner wipes it once the C string is made
    });
  });
}

char* GetPublicKeyB64(char* id) {
  return cs::ReturnCString([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<std::string> {
      Result<std::shared_ptr<const pelorin::core::rlwe::PublicKey>> pk = op.CryptoSystem->GetPublicKey();
      if (pk.Failed()) return pk.Err();
      Result<Bytes> bytes = pk.Value()->MarshalBinary();
      if (bytes.Failed()) return bytes.Err();
      // The public key's bytes are not wiped; only the secret key's are.
      return cs::EncodeBase64Url(bytes.Value());
    });
  });
}

char* GenRelinearizationKey(char* id) {
  return cs::ReturnCString([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<std::string> {
      // A key already present is kept, so a repeated call neither replaces it nor fails and still
      // reports success.
      if (!op.CryptoSystem->Keys->RelinearizationKey) {
        if (Error e = op.CryptoSystem->GenRelinearizationKey()) return e;
      }
      return std::string("RelinearizationKey successfully generated");
    });
  });
}

void* GetRelinearizationKeyBytes(char* id) {
  return cs::ReturnBlock([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<Bytes> {
      Result<std::shared_ptr<pelorin::core::rlwe::RelinearizationKey>> rlk = op.CryptoSystem->GetRelinearizationKey();
      if (rlk.Failed()) return rlk.Err();
      // The key is returned as a raw byte block through ReturnBlock, not as base64 text like the
      // other keys.
      return cs::Marshal(*rlk.Value());
    });
  });
}

char* GenerateEvaluator(char* id) {
  return cs::ReturnCString([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<std::string> {
      // The evaluator is made on the operator itself, while the encryptor and decryptor below are
      // made on its CryptoSystem.
      if (Error e = op.GenEvaluator()) return e;
      return std::string("Evaluator successfully generated");
    });
  });
}

char* GenerateEncryptor(char* id) {
  return cs::ReturnCString([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<std::string> {
      if (Error e = op.CryptoSystem->GenEncryptor()) return e;
      return std::string("Encryptor successfully generated");
    });
  });
}

char* GenerateDecryptor(char* id) {
  return cs::ReturnCString([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<std::string> {
      if (Error e = op.CryptoSystem->GenDecryptor()) return e;
      return std::string("Decryptor successfully generated");
    });
  });
}

char* InstantiateScheme(char* id) {
  return cs::ReturnCString([&] {
    return withOperator(id, [](cs::CkksOperator& op) -> Result<std::string> {
      // The three steps run in this order and stop at the first failure; any made before that
      // failure stay on the operator.
      if (Error e = op.GenEvaluator()) return e;
      if (Error e = op.CryptoSystem->GenEncryptor()) return e;
      if (Error e = op.CryptoSystem->GenDecryptor()) return e;
      return std::string("Scheme successfully instantiated");
    });
  });
}

}  // extern "C"
