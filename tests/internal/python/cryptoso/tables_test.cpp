// DecryptCipherTable on tables that did not come from an encryption: what
// it costs to refuse them and that damaged ones are refused alike whatever
// the number of workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/export_results.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "pelorin/core/rlwe/metadata.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pkg/cryptobackend/morvel/crypto_system.hpp"
#include "testing/result.hpp"

namespace internal::python::cryptoso {
namespace {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;
using exporttest::LastErrorText;
using exporttest::TakeBlock;
using exporttest::TakeText;

// An operator with a key pair at N = 2^logN, Q moduli of 55 and 45 bits.
std::string KeyedOperator(int logN) {
  ckks::ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogP = std::vector<int64_t>{60};
  lit.LogDefaultScale = 45;
  const ckks::Parameters params = pelorin::testhelp::ValueOrStop(ckks::NewParametersFromLiteral(lit));
  std::string b64 = EncodeBase64Url(pelorin::testhelp::ValueOrStop(params.MarshalBinary()));
  std::string id = TakeText(NewCkksOperatorFromB64Parameters(b64.data()));
  TakeText(GenKeyPair(id.data()));
  return id;
}

// The table of a CSV matrix (header line first) under the operator's key.
Bytes Encrypted(std::string& id, std::string csv) { return TakeBlock(EncryptFloatMatrix(id.data(), csv.data())); }

void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The peak resident size of the process in KiB, or -1.
int64_t Peak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
// The peak after resetting it, or -1 where the peak cannot be reset.
int64_t ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) return -1;
  return Peak();
}

// A table of "ciphertexts" that carry valid metadata and no polynomial (286
// bytes each) had a row of S zeros made for each before any was checked:
// 2.2 MB asked for half a gigabyte at LogN 14. Polynomials without rows, or
// with rows shorter than N words, are as small. Refusing any of them now
// costs about what the table itself takes.
TEST(DecryptCipherTable, RefusesHollowCiphertextsWithoutSizingTheirRows) {
  std::string id = KeyedOperator(12);  // S = 2048: 16 KiB of output per hollow ciphertext
  const Bytes valid = Encrypted(id, "a\n1.5");
  // The first ciphertext starts after the row count, the row's 34-byte head
  // and the ciphertext count: its flag and metadata text are kept.
  const size_t ct0 = 8 + 34 + 8;
  const Bytes hollow(valid.begin() + ct0, valid.begin() + ct0 + 1 + rlwe::MetaData::kBinarySize);
  // The polynomials of each ciphertext: a count, then per polynomial its row
  // count and per row a word count and the words.
  auto polys = [](uint64_t rows, uint64_t words) {
    Bytes b;
    Put64(b, 2);
    for (int p = 0; p < 2; ++p) {
      Put64(b, rows);
      for (uint64_t r = 0; r < rows; ++r) {
        Put64(b, words);
        for (uint64_t w = 0; w < words; ++w) Put64(b, 1);
      }
    }
    return b;
  };
  struct Case {
    const char* what;
    Bytes polys;
    const char* error;  // after "row 0, ciphertext 0: "
  };
  const Case cases[] = {
      {"no polynomial", Bytes(8, 0), "invalid ciphertext: no polynomials"},
      {"polynomials without rows", polys(0, 0), "invalid ciphertext: invalid polynomial level: -1 is not in [0, 1]"},
      {"rows without words", polys(2, 0), "invalid ciphertext: invalid polynomial: row 0 has 0 coefficients, the ring degree is 4096"},
      {"rows of one word", polys(2, 1), "invalid ciphertext: invalid polynomial: row 0 has 1 coefficients, the ring degree is 4096"},
  };
#if defined(MORVEL_SANITIZE)
  // Only the refusal is checked there (see below): a few ciphertexts do.
  constexpr uint64_t kCount = 500;
#else
  constexpr uint64_t kCount = 8000;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes table;
    Put64(table, 1);
    table.push_back(34);
    table.push_back(0);
    Put64(table, 1);               // one ValPerCT entry
    Put64(table, kCount * 2048);   // every slot of every ciphertext
    Put64(table, 0);
    Put64(table, 0);
    Put64(table, kCount);
    for (uint64_t a = 0; a < kCount; ++a) {
      table.insert(table.end(), hollow.begin(), hollow.end());
      table.insert(table.end(), c.polys.begin(), c.polys.end());
    }

    const int64_t before = ResetPeak();
    if (before < 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
    EXPECT_EQ(DecryptCipherTable(id.data(), table.data(), table.size()), nullptr);
    const int64_t grown = Peak() - before;
    EXPECT_EQ(LastErrorText(), std::string("unmarshaling ciphertable: row 0, ciphertext 0: ") + c.error);
#if defined(MORVEL_SANITIZE)
    // The sanitizer's redzones and its quarantine of freed blocks make the
    // resident size say nothing of the library's own: the other builds check it.
    (void)grown;
#else
    // The rows would take 125 MiB; the table is 2.2 to 2.8 MiB.
    EXPECT_LT(grown, 32 * 1024) << "KiB for a table of " << table.size() << " bytes";
#endif
  }
}

// A ciphertext whose metadata text lacks its PlaintextMetaData member (or
// names it with a flipped bit) took the metadata of the ciphertext its
// worker had read before it and decrypted with that scale; read like a new
// one it has none and is refused, as the long way refuses it. Every worker
// reads at least two ciphertexts; the damaged one is the last.
TEST(DecryptCipherTable, DamagedMetadataIsNotTakenFromTheCiphertextBefore) {
  std::string id = KeyedOperator(5);  // 16 slots
  const int count = 2 * pkg::cryptobackend::morvel::ProcessorThreads() + 1;
  std::string csv = "h\n";
  for (int i = 0; i < 16 * (count - 1) + 1; ++i) {
    if (i > 0) csv += ',';
    csv += std::to_string(i % 7);
  }
  const Bytes form = Encrypted(id, csv);
  const std::string text(form.begin(), form.end());
  const size_t name = text.rfind("\"PlaintextMetaData\"");
  const size_t next = text.find(",\"CiphertextMetaData\"", name);
  ASSERT_NE(next, std::string::npos);

  // The table as it is decrypts.
  Bytes copy = form;
  EXPECT_NE(TakeText(DecryptCipherTable(id.data(), copy.data(), copy.size())), "");
  struct Case {
    const char* what;
    size_t from, to;  // bytes replaced
    char with;
  };
  for (const Case& c : {Case{"member missing", name, next + 1, ' '}, Case{"a bit flipped in its name", name + 1,
                                                                          name + 2, static_cast<char>('P' ^ 1)}}) {
    SCOPED_TRACE(c.what);
    Bytes bad = form;
    std::fill(bad.begin() + static_cast<std::ptrdiff_t>(c.from), bad.begin() + static_cast<std::ptrdiff_t>(c.to),
              static_cast<uint8_t>(c.with));
    EXPECT_EQ(DecryptCipherTable(id.data(), bad.data(), bad.size()), nullptr);
    std::string want = "unmarshaling ciphertable: row 0, ciphertext ";
    want += std::to_string(count - 1);
    want += ": invalid ciphertext: scale 0 is not positive";
    EXPECT_EQ(LastErrorText(), want);
  }
}

}  // namespace
}  // namespace internal::python::cryptoso
