// CSV text of a data set (ReadCSVDataset); the first byte's low bit asks to
// drop a header. The whole text and a chunked stream must give the same
// result; rows without NaN and without empty rows written by the data-set
// writer read back the same.
#include <cmath>
#include <cstring>

#include "fuzz_check.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/cryptobackend/morvel/csv_dataset.hpp"

using namespace pkg::cryptobackend::morvel;
namespace buffer = pelorin::utils::buffer;
using Rows = std::vector<std::vector<double>>;

namespace {
bool SameBits(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    if (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool header = data[0] & 1;
  const std::span<const uint8_t> in(data + 1, size - 1);
  buffer::Buffer mem = buffer::Buffer::NewReadOnly(in);
  auto a = ReadCSVDataset(mem, header);
  buffer::SpanSource chunked(in, fuzz::ChunkFor(in));
  auto b = ReadCSVDataset(chunked, header);
  FUZZ_REQUIRE(a.Ok() == b.Ok(), "whole [{}] vs streamed [{}]", a.Err(), b.Err());
  if (!a.Ok()) {
    FUZZ_REQUIRE(a.Err().Message() == b.Err().Message(), "[{}] vs [{}]", a.Err(), b.Err());
    return 0;
  }
  FUZZ_REQUIRE(SameBits(a.Value(), b.Value()), "whole and streamed rows differ");
  for (const auto& row : a.Value()) {
    if (row.empty()) return 0;
    for (double v : row) {
      if (std::isnan(v)) return 0;
    }
  }
  buffer::VectorSink out;
  Error e = WriteCSVDataset<double>(a.Value(), out);
  FUZZ_REQUIRE(!e, "write: {}", e);
  buffer::SpanSource src(out.bytes);
  auto back = ReadCSVDataset(src, false);
  FUZZ_REQUIRE(back.Ok() && SameBits(back.Value(), a.Value()), "written rows do not read back: {}", back.Err());
  return 0;
}
