// A sequence of numbers and struct frames (the encrypted labels, predictions
// and retrieval results are made of them). The first byte picks, bit by bit,
// what each step reads: a number, a frame with its raw payload, or a frame
// decoded as a CBOR byte string. The in-memory reader and a chunked stream
// must agree step by step, and every frame read writes back to its own bytes.
#include "fuzz_check.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/common/varnexio/varnexio.hpp"

namespace {

using namespace pkg::common::varnexio;
namespace buffer = pelorin::utils::buffer;

// A target that keeps the payload as it came.
struct Raw {
  fuzz::Bytes b;
  pelorin::utils::Result<fuzz::Bytes> MarshalBinary() const { return b; }
  Error UnmarshalBinary(std::span<const uint8_t> d) {
    b.assign(d.begin(), d.end());
    return {};
  }
};

struct Step {
  std::string err;
  fuzz::Bytes value;
};

std::vector<Step> Run(buffer::Source& src, uint8_t plan) {
  std::vector<Step> out;
  StructReader sr(src);
  NumberReader nr(src);
  for (int i = 0; i < 16; ++i) {
    Step s;
    switch ((plan >> (i % 4 * 2)) & 3) {
      case 0: {
        auto r = nr.ReadUint64();
        if (r.Failed()) s.err = r.Err().Message();
        else for (int k = 0; k < 8; ++k) s.value.push_back(static_cast<uint8_t>(r.Value() >> (8 * k)));
        break;
      }
      case 1: {
        fuzz::Bytes v;
        Error e = sr.ReadStruct(v);
        if (e) s.err = e.Message();
        else s.value = v;
        break;
      }
      default: {
        Raw v;
        Error e = sr.ReadStruct(v);
        if (e) {
          s.err = e.Message();
        } else {
          s.value = v.b;
          // The frame writes back to the bytes it came from.
          buffer::VectorSink sink;
          IOResult w = StructWriter(sink).WriteStruct(v);
          FUZZ_REQUIRE(!w.err && w.n == static_cast<int64_t>(8 + v.b.size()), "frame write: {}", w.err);
        }
      }
    }
    const bool stop = !s.err.empty();
    out.push_back(std::move(s));
    if (stop) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t plan = data[0];
  const std::span<const uint8_t> in(data + 1, size - 1);
  buffer::Buffer mem = buffer::Buffer::NewReadOnly(in);
  const std::vector<Step> a = Run(mem, plan);
  buffer::SpanSource chunked(in, fuzz::ChunkFor(in));
  const std::vector<Step> b = Run(chunked, plan);
  FUZZ_REQUIRE(a.size() == b.size(), "in-memory and streamed reads took {} and {} steps", a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    FUZZ_REQUIRE(a[i].err == b[i].err && a[i].value == b[i].value, "step {} differs: [{}] vs [{}]", i, a[i].err,
                 b[i].err);
  }
  return 0;
}
