// EncryptPIRQuery: a query text (a key of the index or not) from the host,
// for a small context. A key of the index gives a query of the length the
// parameters fix.
#include "fuzz_capi.hpp"
#include "fuzz_capi_pir.hpp"
#include "pkg/smc/protocols/pir/query.hpp"

namespace fc = fuzz::capi;

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> out;
  for (const char* k : {"alice", "bob", "carol", "", "dave", "alice\n"}) out.push_back(ToBytes(k));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = fc::ReadyPirContext(true);
  std::string key = fc::Text({data, size});
  const std::optional<fuzz::Bytes> q = fc::Block(EncryptPIRQuery(id.data(), key.data()), "EncryptPIRQuery");
  if (q) {
    const auto want = static_cast<size_t>(fc::pir::QueryGenerator(fc::PirContext(id), nullptr).QueryByteLen());
    FUZZ_REQUIRE(q->size() == want, "query of {} bytes, want {}", q->size(), want);
  }
  return 0;
}
