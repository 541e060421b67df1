// NewCkksOperatorFromB64Parameters: base64url CKKS parameter JSON from the
// host (input form in fuzz_capi_params.hpp). A new operator is filed under
// the 36-character identifier returned, and dropped again here.
#include "fuzz_capi_params.hpp"

namespace fc = fuzz::capi;
namespace ckks = pelorin::schemes::ckks;

namespace {

// The library's fixed parameter set (LogN 14): built when it is the input
// itself, skipped like every other large ring when mutated.
const std::string& FixedParameters() {
  static const std::string text =
      fc::Must(fc::CString(NewPolynomialCkksParams(), "NewPolynomialCkksParams"), "NewPolynomialCkksParams");
  return text;
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  seeds.push_back(ParameterTextInput(FixedParameters()));
  seeds.push_back(ParameterBytesInput(Must(HostDecode(FixedParameters()), "fixed parameters")));
  seeds.push_back(ParameterBytesInput(AsBytes(kSmallParams)));
  for (const ckks::Parameters& p : SeedCkksParameters()) {
    seeds.push_back(ParameterBytesInput(MustOk(p.MarshalBinary(), "ckks parameters bytes")));
  }
  seeds.push_back(ParameterBytesInput(AsBytes(R"({"LogN":5,"LogQ":[55],"LogDefaultScale":129})")));
  seeds.push_back(ParameterBytesInput(AsBytes(R"({"logn":5,"Q":[4],"P":[],"LogDefaultScale":4})")));
  seeds.push_back(ParameterTextInput(B64("{}")));
  // Nesting deep enough to overflow the stack where a reader copies it, and
  // distributions whose draws would never end, give only 0 or too few
  // non-zero coefficients.
  seeds.push_back(ParameterBytesInput(AsBytes(R"({"LogN":5,"LogQ":[55],"Xe":{"x":)" + std::string(100000, '[') +
                                              std::string(100000, ']') + "}}")));
  seeds.push_back(ParameterBytesInput(AsBytes(R"({"LogN":5,"LogQ":[55],"Xs":{"Type":"Ternary","P":1e-17}})")));
  seeds.push_back(ParameterBytesInput(
      AsBytes(R"({"LogN":5,"LogQ":[55],"Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"Bound":1e-300}})")));
  seeds.push_back(ParameterBytesInput(
      AsBytes(R"({"LogN":5,"LogQ":[55],"Xs":{"Type":"DiscreteGaussian","Sigma":0.1,"Bound":0.4}})")));
  seeds.push_back(ParameterBytesInput(AsBytes(R"({"LogN":5,"LogQ":[55],"Xe":{"Type":"Ternary","H":1}})")));
  seeds.push_back(ParameterTextInput("not base64!"));
  seeds.push_back({});
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  fc::ParameterInput in = fc::ReadParameterInput({data, size});
  if (in.bytes && !fc::SmallLiteral<ckks::ParametersLiteral>(*in.bytes) && in.text != FixedParameters()) {
    return fc::Skip();
  }
  const size_t operators = fc::OperatorCount();
  const std::optional<std::string> id =
      fc::CString(NewCkksOperatorFromB64Parameters(in.text.data()), "NewCkksOperatorFromB64Parameters");
  if (!id) {
    FUZZ_REQUIRE(fc::OperatorCount() == operators, "a failed call filed an operator");
    return 0;
  }
  FUZZ_REQUIRE(in.bytes.has_value(), "an operator for text that does not decode: {:?}", in.text);
  FUZZ_REQUIRE(id->size() == 36 && fc::OperatorExists(*id), "identifier {:?} names no operator", *id);
  fc::DropOperator(*id);
  FUZZ_REQUIRE(fc::OperatorCount() == operators, "the registry grows");
  return 0;
}
