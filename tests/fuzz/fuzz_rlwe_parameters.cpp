// The parameters' byte form: a 4-byte length, then the JSON text.
#include "fuzz_rlwe_parameters_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Parameters;
  const char* what = "rlwe.Parameters (bytes)";
  const std::span<const uint8_t> in(data, size);

  Parameters whole;
  const fuzz::Error ew = whole.UnmarshalBinary(in);
  Parameters stream;
  // The same input is also read as a stream, in chunks whose size ChunkFor takes from the input,
  // and both reads must end alike.
  const fuzz::IOResult rs = fuzz::ReadStream(stream, in, fuzz::ChunkFor(in));
  fuzz::RequireSameOutcome(whole, ew, stream, rs.err, what);
  // An error with no value is a refusal; an error beside valid parameters is a warning, and
  // checking goes on.
  if (!ew.Ok() && !fuzz::HasValue(whole)) {
    FUZZ_REQUIRE(fuzz::IsEOF(ew) == fuzz::IsEOF(rs.err), "{}: end of stream in one reader only: [{}] vs [{}]", what,
                 ew, rs.err);
    return 0;
  }
  fuzz::CheckJSONRoundTrip(whole, ew, what);

  auto bytes = whole.MarshalBinary();
  FUZZ_REQUIRE(bytes.Ok(), "{}: valid parameters have no byte form: {}", what, bytes.Err());
  const fuzz::Bytes& out = bytes.Value();
  // BinarySize must give the exact length that MarshalBinary writes.
  FUZZ_REQUIRE(whole.BinarySize() == static_cast<int64_t>(out.size()), "{}: BinarySize {} but {} bytes", what,
               whole.BinarySize(), out.size());
  FUZZ_REQUIRE(fuzz::StreamBytes(whole, what) == out, "{}: WriteTo and MarshalBinary differ", what);
  Parameters back;
  const fuzz::Error eb = back.UnmarshalBinary(out);
  fuzz::RequireSameOutcome(whole, ew, back, eb, what);

  // Cuts: empty, one byte short, and a digest-chosen length below the full size; each must fail
  // with end of stream, not with another error.
  const size_t cuts[] = {0, out.size() - 1, static_cast<size_t>(fuzz::Digest(in) % out.size())};
  for (size_t cut : cuts) {
    Parameters t;
    const fuzz::Error et = t.UnmarshalBinary(std::span(out.data(), cut));
    FUZZ_REQUIRE(fuzz::IsEOF(et), "{}: form cut to {} of {} bytes gives [{}], not end of stream", what, cut,
                 out.size(), et);
  }
  return 0;
}
