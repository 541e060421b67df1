// EncryptFloatMatrix: CSV text from the host (a header line, then rows of
// reals). A table the tiny ready operator encrypts, DecryptCipherTable gives
// back: the rows the library's CSV reader reads from the text, each value
// within the tolerance of fuzz_capi_tables.hpp.
//
// The cost is one ciphertext per row begun and per slot count of values (8
// at the tiny parameters): at most one per 2 bytes of text, under 600 bytes
// of table each, so inputs of a few KiB stay near a MiB. It is the export's
// own proportion (at the fixed parameters, N = 2^14 and seven moduli, a row
// of one value is a ciphertext of 1.8 MB), and in the sanitized, unoptimised
// fuzzing build a ciphertext takes milliseconds to make, write and read back:
// the fuzzer skips inputs that ask for more than two (a table of two covers
// the shapes: two rows, a row of two ciphertexts, the batch encryptor's
// second worker) and decrypts one table in four (chosen by the input's
// digest, so that a run repeats); the replay program runs and checks all.
#include "fuzz_capi_tables.hpp"
#include "internal/python/cryptoso/csv.hpp"

namespace fc = fuzz::capi;

namespace {
#if defined(FUZZ_CAPI_REPLAY)
constexpr size_t kMostCiphertexts = SIZE_MAX;  // the replay program runs and checks every input
constexpr uint64_t kCheckedOneIn = 1;
#else
constexpr size_t kMostCiphertexts = 2;
constexpr uint64_t kCheckedOneIn = 4;
#endif
}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  std::vector<double> wide(20);  // three ciphertexts
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<double>(i) / 8 - 2;
  for (const Matrix& m : {Matrix{{1, 2}, {3, 4}}, Matrix{{0.5}}, Matrix{}, Matrix{wide}, Matrix{{1e6, -1e-6}, {7}, {8, 9}},
                          Matrix{wide, {1}, {2}, {3}, {4}}}) {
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
  // The library's reader, which the export uses, gives the table's size.
  auto m = internal::python::cryptoso::CsvToMatrix(text, true);
  const size_t ciphertexts = m.Ok() ? fc::Ciphertexts(m.Value().rows) : 0;
  if (ciphertexts > kMostCiphertexts) return fc::Skip();
  const std::optional<fuzz::Bytes> table = fc::Block(EncryptFloatMatrix(id.data(), text.data()), "EncryptFloatMatrix");
  if (!table) return 0;
  FUZZ_REQUIRE(m.Ok(), "a table for CSV the reader refuses ({}): {:?}", m.Err(), text);
  if (fuzz::Digest({data, size}) % kCheckedOneIn != 0) return 0;
  fc::Buffer in(*table);
  const std::optional<std::string> csv =
      fc::CString(DecryptCipherTable(id.data(), in.data(), in.size()), "DecryptCipherTable");
  FUZZ_REQUIRE(csv.has_value(), "a fresh table does not decrypt: {:?}", text);
  fc::CheckDecryptedTable(*csv, m.Value().rows, "EncryptFloatMatrix");
  return 0;
}
