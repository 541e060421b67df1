// NewCkksOperatorFromB64SchemeContext: base64url scheme-context bytes from
// the host (input form in fuzz_capi_params.hpp): a type byte, then the
// parameters of that scheme. Only a CKKS context (type 2) gives an operator,
// which is dropped again here.
#include "fuzz_capi_params.hpp"

namespace fc = fuzz::capi;

namespace {

// Puts the type byte in front of the scheme's parameter bytes; params is taken by value, so the
// insertion never changes the caller's bytes.
fuzz::Bytes Context(uint8_t type, fuzz::Bytes params) {
  params.insert(params.begin(), type);
  return fc::ParameterBytesInput(params);
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  // Each seed parameter set goes in twice, as a CKKS context (type 2) and as its RLWE parameters
  // under type 1, so mutations start on both sides of the type rule.
  for (const pelorin::schemes::ckks::Parameters& p : SeedCkksParameters()) {
    seeds.push_back(Context(2, MustOk(p.MarshalBinary(), "ckks parameters bytes")));
    seeds.push_back(Context(1, MustOk(p.GetRLWEParameters().MarshalBinary(), "rlwe parameters bytes")));
  }
  seeds.push_back(Context(3, MustOk(SeedBgvParameters().MarshalBinary(), "bgv parameters bytes")));
  // The library's fixed parameter set, read back from its base64url text into bytes and tagged as
  // CKKS.
  seeds.push_back(Context(2, Must(HostDecode(Must(CString(NewPolynomialCkksParams(), "NewPolynomialCkksParams"),
                                                  "NewPolynomialCkksParams")),
                                  "fixed parameters")));
  seeds.push_back(Context(2, ToBytes(kSmallParams)));
  seeds.push_back(Context(4, {}));
  seeds.push_back(Context(5, ToBytes(kSmallParams)));
  seeds.push_back(Context(0, {}));
  // Nesting deep enough to overflow the stack where a reader copies it.
  const std::string deep = R"({"LogN":5,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  seeds.push_back(Context(2, ToBytes(deep)));
  seeds.push_back(Context(3, ToBytes(deep)));
  // The last seeds are raw texts, passed as they are rather than encoded from bytes.
  seeds.push_back(ParameterBytesInput({}));
  seeds.push_back(ParameterTextInput("Ag=="));
  seeds.push_back(ParameterTextInput("A*"));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  fc::ParameterInput in = fc::ReadParameterInput({data, size});
  // Decoded contexts that the small-context check rejects are skipped before the call; text that
  // does not decode still reaches the export, which must refuse it.
  if (in.bytes && !fc::SmallSchemeContext(*in.bytes)) return fc::Skip();
  // Counting the operators before the call shows that a failure files nothing and that a success,
  // once dropped, leaves the registry as it was.
  const size_t operators = fc::OperatorCount();
  const std::optional<std::string> id =
      fc::CString(NewCkksOperatorFromB64SchemeContext(in.text.data()), "NewCkksOperatorFromB64SchemeContext");
  if (!id) {
    FUZZ_REQUIRE(fc::OperatorCount() == operators, "a failed call filed an operator");
    return 0;
  }
  // A success needs decoded bytes that are not empty and start with type 2.
  FUZZ_REQUIRE(in.bytes && !in.bytes->empty() && (*in.bytes)[0] == 2, "an operator from a context not of CKKS: {:?}",
               in.text);
  FUZZ_REQUIRE(id->size() == 36 && fc::OperatorExists(*id), "identifier {:?} names no operator", *id);
  fc::DropOperator(*id);
  FUZZ_REQUIRE(fc::OperatorCount() == operators, "the registry grows");
  return 0;
}
