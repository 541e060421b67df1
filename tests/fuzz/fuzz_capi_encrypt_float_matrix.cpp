// EncryptFloatMatrix: CSV text from the host (a header line, then rows of
// reals). A table the tiny ready operator encrypts, DecryptCipherTable gives
// back: the rows the library's CSV reader reads from the text, each value
// within the tolerance of fuzz_capi_tables.hpp.
//
// The cost is one ciphertext per row begun and per slot count of values (8
// at the tiny parameters): at most one per 2 bytes of text, under 600 bytes
// of table each, so the fuzzer's inputs of a few KiB stay near a MiB. (It is
// the export's own proportion: at the fixed parameters, N = 2^14 and seven
// moduli, a row of one value is a ciphertext of 1.8 MB.)
#include "fuzz_capi_tables.hpp"
#include "internal/python/cryptoso/csv.hpp"

namespace fc = fuzz::capi;

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  std::vector<double> wide(40);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<double>(i) / 8 - 2;
  for (const Matrix& m : {Matrix{{1, 2}, {3, 4}}, Matrix{{0.5}}, Matrix{}, Matrix{wide, {1e6, -1e-6}, {7}}}) {
    seeds.push_back(ToBytes(MatrixCsv(m)));
  }
  for (std::string_view csv : {"", "a,b\n1,2\r\n\n3,4", "a\n\"1\"\n\" 2 \"", "a,b\n1\n2,3,4", "a\n1e308\n-0", "a\nNaN",
                               "a\n+Inf", "a\n1,\"x", "a\n0x1p-2", "\"a\nb\"\n1"}) {
    seeds.push_back(ToBytes(csv));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = fc::ReadyTinyOperator();
  std::string text = fc::Text({data, size});
  const std::optional<fuzz::Bytes> table = fc::Block(EncryptFloatMatrix(id.data(), text.data()), "EncryptFloatMatrix");
  if (!table) return 0;
  auto m = internal::python::cryptoso::CsvToMatrix(text, true);
  FUZZ_REQUIRE(m.Ok(), "a table for CSV the reader refuses ({}): {:?}", m.Err(), text);
  fc::Buffer in(*table);
  const std::optional<std::string> csv =
      fc::CString(DecryptCipherTable(id.data(), in.data(), in.size()), "DecryptCipherTable");
  FUZZ_REQUIRE(csv.has_value(), "a fresh table does not decrypt: {:?}", text);
  fc::CheckDecryptedTable(*csv, m.Value().rows, "EncryptFloatMatrix");
  return 0;
}
