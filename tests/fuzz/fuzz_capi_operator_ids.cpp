// The exports that take nothing but an operator identifier: GenKeyPair,
// GetSecretKeyB64, GetPublicKeyB64, GenRelinearizationKey,
// GetRelinearizationKeyBytes, GenerateEvaluator, GenerateEncryptor,
// GenerateDecryptor and InstantiateScheme.
//
// Input: a selector byte, then the identifier text. The selector picks the
// export (selector % 9) and the operator (selector / 9 % 4):
//   0  the text as the host passes it (an unknown one must fail with
//      "<kind> with id <text> does not exist");
//   1  the ready operator, which must serve every call and keep its keys
//      (GenKeyPair, the one call that replaces keys, goes to the target's
//      own operator instead, as it does for the text of the ready operator);
//   2  the target's own operator, in whatever state earlier calls left it;
//   3  an operator without keys (made keyless again after every call that
//      it served): the evaluator and the decryptor must be refused,
//      everything else served.
// The target's own operators have the tiny parameters (N = 16).
// The rules go by the operator named, whichever way (a text may name any).
// The seeds carry the ready operator's identifier, which a libFuzzer run
// (another process, another identifier) sees as an unknown text.
#include "fuzz_capi.hpp"
#include "pkg/cryptobackend/morvel/ckks_operator.hpp"
#include "pkg/cryptobackend/morvel/crypto_system.hpp"

namespace fc = fuzz::capi;
namespace cs = internal::python::cryptoso;
namespace backend = pkg::cryptobackend::morvel;

namespace {

struct Export {
  const char* name;
  char* (*text)(char*);
  void* (*block)(char*);
  bool replacesKeys;
};

const Export kExports[] = {
    {"GenKeyPair", GenKeyPair, nullptr, true},
    {"GetSecretKeyB64", GetSecretKeyB64, nullptr, false},
    {"GetPublicKeyB64", GetPublicKeyB64, nullptr, false},
    {"GenRelinearizationKey", GenRelinearizationKey, nullptr, false},
    {"GetRelinearizationKeyBytes", nullptr, GetRelinearizationKeyBytes, false},
    {"GenerateEvaluator", GenerateEvaluator, nullptr, false},
    {"GenerateEncryptor", GenerateEncryptor, nullptr, false},
    {"GenerateDecryptor", GenerateDecryptor, nullptr, false},
    {"InstantiateScheme", InstantiateScheme, nullptr, false},
};
constexpr size_t kExportCount = std::size(kExports);

enum Target { kText = 0, kReady = 1, kOwn = 2, kFresh = 3 };

// The ready operator's key objects, which the key holder never changes in
// place: the same objects mean the same keys.
struct Keys {
  const void* secret;
  const void* pub;
  const void* relin;
  bool operator==(const Keys&) const = default;
};

Keys KeysOf(const std::string& id) {
  std::lock_guard<std::mutex> lock(cs::ExportMutex());
  const cs::CkksOperator* op = cs::CkksOperators().Get(id).Value();
  const auto& keys = *op->CryptoSystem->Keys;
  return {keys.SecretKey.get(), keys.PublicKey.get(), keys.RelinearizationKey.get()};
}

const Keys& ReadyKeys() {
  static const Keys keys = KeysOf(fc::ReadyOperator());
  return keys;
}

const std::string& OwnOperator() {
  static const std::string id = fc::NewOperator(fc::kTinyParams);
  return id;
}

// An operator without keys. After a call that served it (and so may have
// made keys) it is made keyless again in place, as a new operator would be:
// no keys, no encryptor or decryptor (the evaluator, which has no keys
// before GenerateEvaluator and which that call refuses here, stays).
const std::string& KeylessOperator() {
  static const std::string id = fc::NewOperator(fc::kTinyParams);
  return id;
}

void DropKeys(const std::string& id) {
  std::lock_guard<std::mutex> lock(cs::ExportMutex());
  backend::CryptoSystem& system = *cs::CkksOperators().Get(id).Value()->CryptoSystem;
  system.Keys->SecretKey.reset();
  system.Keys->PublicKey.reset();
  system.Keys->RelinearizationKey.reset();
  system.Keys->GaloisKeys.reset();
  system.Encryptor.reset();
  system.Decryptor.reset();
}

// The call; its result's bytes (a text's characters), or nothing after a
// checked failure.
std::optional<fuzz::Bytes> Call(const Export& e, std::string id) {
  if (e.text != nullptr) {
    std::optional<std::string> s = fc::CString(e.text(id.data()), e.name);
    if (!s) return std::nullopt;
    return fc::ToBytes(*s);
  }
  return fc::Block(e.block(id.data()), e.name);
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  const std::string& ready = ReadyOperator();
  for (uint8_t target = 0; target < 4; ++target) {
    for (size_t e = 0; e < kExportCount; ++e) {
      seeds.push_back(fc::WithSelector(static_cast<uint8_t>(target * kExportCount + e), fc::AsBytes(ready)));
    }
  }
  seeds.push_back(fc::WithSelector(0, {}));
  seeds.push_back(fc::WithSelector(1, fc::AsBytes("x")));
  seeds.push_back(fc::WithSelector(2, fc::AsBytes(std::string_view(ready).substr(0, 35))));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  (void)ReadyKeys();
  const Export& e = kExports[data[0] % kExportCount];
  const int target = data[0] / kExportCount % 4;
  std::string id = fc::Text({data + 1, size - 1});
  bool known = false;
  switch (target) {
    case kText:
      known = fc::OperatorExists(id);
      break;
    case kReady:
      id = fc::ReadyOperator();
      known = true;
      break;
    case kOwn:
      id = OwnOperator();
      known = true;
      break;
    default:
      id = KeylessOperator();
      known = true;
      break;
  }
  // A text may name any operator (the fuzzer learns identifiers from the
  // lookups' comparisons): the rules go by the operator named.
  const bool ready = id == fc::ReadyOperator();
  const bool keyless = id == KeylessOperator();
  if (ready && e.replacesKeys) id = OwnOperator();

  const std::optional<fuzz::Bytes> r = Call(e, id);
  if (!known) {
    FUZZ_REQUIRE(!r, "{} served an unknown identifier {:?}", e.name, id);
    const std::string msg = fc::CheckedFailure(e.name);
    const std::string want = fmt::format("{} with id {} does not exist", cs::kOperatorKind, id);
    FUZZ_REQUIRE(msg == want, "{}: {:?}, not {:?}", e.name, msg, want);
    return 0;
  }
  if (keyless) {
    const std::string_view name = e.name;
    const bool refused = name == "GenerateEvaluator" || name == "GenerateDecryptor" || name == "InstantiateScheme";
    FUZZ_REQUIRE(r.has_value() != refused, "{} on an operator without keys {}", e.name,
                 refused ? "succeeded" : "failed");
    if (r) DropKeys(id);
  }
  if (ready && !e.replacesKeys) {
    FUZZ_REQUIRE(r.has_value(), "{} failed on the ready operator", e.name);
    FUZZ_REQUIRE(KeysOf(id) == ReadyKeys(), "{} changed the ready operator's keys", e.name);
  }
  if (r && (e.text == GetSecretKeyB64 || e.text == GetPublicKeyB64)) {
    const std::optional<fuzz::Bytes> key = fc::HostDecode(std::string(r->begin(), r->end()));
    FUZZ_REQUIRE(key && !key->empty(), "{} gave text that does not decode to a key", e.name);
  }
  if (r && e.block != nullptr) FUZZ_REQUIRE(!r->empty(), "{} gave an empty key", e.name);
  return 0;
}
