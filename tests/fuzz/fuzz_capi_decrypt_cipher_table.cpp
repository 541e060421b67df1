// DecryptCipherTable: the byte form of a cipher table from the host. The
// target's own encryptions (made in this process) decrypt to their matrices
// within the tolerance of fuzz_capi_tables.hpp.
#include "fuzz_capi_tables.hpp"

namespace fc = fuzz::capi;

namespace {

fc::Expected<fc::Matrix>& Known() {
  static fc::Expected<fc::Matrix> known;
  return known;
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  std::vector<double> wide(20);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = 100 - static_cast<double>(i * i);
  for (const Matrix& m : {Matrix{{1, 2}, {3, 4}}, Matrix{{-0.25}}, Matrix{}, Matrix{wide, {3}}}) {
    seeds.push_back(Known().File(EncryptedMatrix(m), m));
  }
  const fuzz::Bytes& two = seeds.front();
  seeds.push_back(fuzz::Bytes(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(two.size() / 2)));
  seeds.push_back(EncryptedNumber("5"));
  seeds.push_back({});
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = fc::ReadyTinyOperator();
  fc::Buffer in({data, size});
  const std::optional<std::string> csv =
      fc::CString(DecryptCipherTable(id.data(), in.data(), in.size()), "DecryptCipherTable");
  if (const fc::Matrix* want = Known().Find({data, size})) {
    FUZZ_REQUIRE(csv.has_value(), "the target's own table does not decrypt");
    fc::CheckDecryptedTable(*csv, *want, "DecryptCipherTable");
  }
  return 0;
}
