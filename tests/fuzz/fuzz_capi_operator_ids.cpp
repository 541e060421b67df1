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
//   3  a new operator without keys, dropped after the call: the evaluator
//      and the decryptor must be refused, everything else served.
// The seeds carry the ready operator's identifier, which a libFuzzer run
// (another process, another identifier) sees as an unknown text.
#include "fuzz_capi.hpp"

namespace fc = fuzz::capi;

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

const std::string& OwnOperator() {
  static const std::string id = fc::NewSmallOperator();
  return id;
}

// The ready operator's keys as the getters give them.
struct Keys {
  std::optional<std::string> secret, pub;
  std::optional<fuzz::Bytes> relin;
  bool operator==(const Keys&) const = default;
};

Keys KeysOf(const std::string& op) {
  std::string id = op;
  return {fc::CString(GetSecretKeyB64(id.data()), "GetSecretKeyB64"),
          fc::CString(GetPublicKeyB64(id.data()), "GetPublicKeyB64"),
          fc::Block(GetRelinearizationKeyBytes(id.data()), "GetRelinearizationKeyBytes")};
}

const Keys& ReadyKeys() {
  static const Keys keys = KeysOf(fc::ReadyOperator());
  return keys;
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
      fuzz::Bytes s{static_cast<uint8_t>(target * kExportCount + e)};
      s.insert(s.end(), ready.begin(), ready.end());
      seeds.push_back(s);
    }
  }
  seeds.push_back({0});
  seeds.push_back({1, 'x'});
  seeds.push_back(ToBytes(std::string(1, '\x02') + ready.substr(0, 35)));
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
      id = fc::NewSmallOperator();
      known = true;
      break;
  }
  const bool ready = id == fc::ReadyOperator();
  if (ready && e.replacesKeys) id = OwnOperator();

  const std::optional<fuzz::Bytes> r = Call(e, id);
  if (!known) {
    FUZZ_REQUIRE(!r, "{} served an unknown identifier {:?}", e.name, id);
    const std::string msg = fc::CheckedFailure(e.name);
    const std::string want = fmt::format("{} with id {} does not exist", internal::python::cryptoso::kOperatorKind, id);
    FUZZ_REQUIRE(msg == want, "{}: {:?}, not {:?}", e.name, msg, want);
    return 0;
  }
  if (target == kFresh) {
    const std::string_view name = e.name;
    const bool refused = name == "GenerateEvaluator" || name == "GenerateDecryptor" || name == "InstantiateScheme";
    FUZZ_REQUIRE(r.has_value() != refused, "{} on an operator without keys {}", e.name,
                 refused ? "succeeded" : "failed");
    fc::DropOperator(id);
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
