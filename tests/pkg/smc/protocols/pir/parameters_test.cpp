/*
 * Tests the PIR Parameters built from a ParametersLiteral: the two presets' primes and derived
 * sizes, the checks that refuse a literal before any key is made, the JSON byte form and its
 * reader, Equal, and the evaluation keys for query expansion. A literal combines a preset's scheme
 * fields with the database shape L, D, K and ObjectSize. testparams::Small gives a small accepted
 * literal, and the tests edit one field of it at a time. Marshaling writes the literal back from
 * the matching preset, so a ring degree that no preset has cannot be written.
 */
#include "pkg/smc/protocols/pir/parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelorin/core/rlwe/keygen.hpp"
#include "pkg/smc/protocols/pir/test_params.hpp"
#include "testing/result.hpp"

namespace pkg::smc::protocols::pir {
namespace {

// Assigning through the base-class reference copies only the preset's scheme fields, leaving the
// database shape to be set below.
ParametersLiteral Preset(const SchemeParametersLiteral& s, int64_t L, int64_t D, int64_t K, int64_t objectSize) {
  ParametersLiteral lit;
  static_cast<SchemeParametersLiteral&>(lit) = s;
  lit.L = L;
  lit.D = D;
  lit.K = K;
  lit.ObjectSize = objectSize;
  return lit;
}

// Expected figures come from tools/pir_params.py (independent prime search).
struct PresetCase {
  const char* name;
  SchemeParametersLiteral preset;
  uint64_t q0, q1;
  int64_t bitL, bitDK, bitExtract;
  int var0, var1;
  uint64_t maskL;
  int64_t polySize;
};

TEST(Parameters, PresetsMatchIndependentFigures) {
  const PresetCase cases[] = {
      {"N12Q112", N12Q112, 72057594037641217u, 72057594037616641u, 3, 3, 7, 0, 0, 524287, 16 * 4096 + 24},
      {"N11Q54", N11Q54, 4294955009u, 4169729u, 4, 4, 8, 1, 2, 255, 16 * 2048 + 24},
  };
  for (const PresetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // L 16, D 16, K 2 and ObjectSize 64 fit both ring degrees, since L + D * K = 16 + 32 = 48 is
    // far below N.
    ASSERT_OK_AND_ASSIGN(Parameters p, NewParametersFromLiteral(Preset(c.preset, 16, 16, 2, 64)));
    EXPECT_EQ(p.Q(), (std::vector<uint64_t>{c.q0, c.q1}));
    EXPECT_TRUE(p.P().empty());
    EXPECT_EQ(p.DecompBITL(), c.bitL);
    EXPECT_EQ(p.DecompBITDK(), c.bitDK);
    EXPECT_EQ(p.DecompBITExtract(), c.bitExtract);
    EXPECT_EQ(p.Q0VarSize(), c.var0);
    EXPECT_EQ(p.Q1VarSize(), c.var1);
    EXPECT_EQ(p.MaskL(), c.maskL);
    EXPECT_EQ(p.PolySize(), c.polySize);
    EXPECT_EQ(p.XsHammingWeight(), c.preset.H);
    EXPECT_TRUE(p.NTTFlag());
    // Derived sizes: 16 * 16^2 entries, N / 64 objects each.
    EXPECT_EQ(p.NbEntries(), 16u * 16 * 16);
    EXPECT_EQ(p.NbObjectsPerEntry(), p.N() / 64);
    EXPECT_EQ(p.Size(), 16u * 16 * 16 * static_cast<uint64_t>(p.N() / 64));
    // For N12Q112 this is L * bitL + 2 * D * K * bitDK = 16 * 3 + 2 * 16 * 2 * 3 = 48 + 192 = 240.
    EXPECT_EQ(p.QuerySize(), static_cast<uint64_t>(16 * c.bitL + 2 * 16 * 2 * c.bitDK));
    // The byte length is ChunkSize * ObjectSize bits over 8; for N11Q54, whose ChunkSize is 8,
    // that is 8 * 64 / 8 = 64 bytes.
    EXPECT_DOUBLE_EQ(p.ObjectByteLen(), static_cast<double>(c.preset.ChunkSize) * 64 / 8);
  }
}

TEST(Parameters, VarSizeBoundaries) {
  // The result rises by one as the bit size falls past each bound: 33 gives 0, 32 and 29 give 1,
  // and 28 gives 2.
  EXPECT_EQ(VarSize(33), 0);
  EXPECT_EQ(VarSize(32), 1);
  EXPECT_EQ(VarSize(29), 1);
  EXPECT_EQ(VarSize(28), 2);
}

TEST(Parameters, ObjectsPerEntryAndQueryBits) {
  const Parameters a = testparams::Build(testparams::Small(5, 4, 2, 1, 32));
  EXPECT_EQ(a.NbObjectsPerEntry(), 1);
  EXPECT_EQ(a.NbPlaintextPerObject(), 1);
  // One byte past 32 needs a second plaintext per object, while an entry still holds one object.
  const Parameters b = testparams::Build(testparams::Small(5, 4, 2, 1, 33));
  EXPECT_EQ(b.NbObjectsPerEntry(), 1);
  EXPECT_EQ(b.NbPlaintextPerObject(), 2);
  // LogQuerySize is the bit length of QuerySize - 1 (30-bit q0: DecompL 10
  // gives 3 digits, DecompL 4 gives 8).
  ParametersLiteral l9 = testparams::Small(5, 3, 0, 0, 32);
  l9.DecompL = 10;
  EXPECT_EQ(testparams::Build(l9).QuerySize(), 9u);
  // QuerySize 9 minus 1 is 8, binary 1000, four bits; below, 8 minus 1 is 7, binary 111, three
  // bits.
  EXPECT_EQ(testparams::Build(l9).LogQuerySize(), 4);
  ParametersLiteral l8 = testparams::Small(5, 1, 0, 0, 32);
  l8.DecompL = 4;
  EXPECT_EQ(testparams::Build(l8).QuerySize(), 8u);
  EXPECT_EQ(testparams::Build(l8).LogQuerySize(), 3);
}

TEST(Parameters, RingDegreeBound) {
  // L + D*K = N is accepted, N + 1 is not; a D*K that wraps 64 bits is refused too.
  EXPECT_TRUE(NewParametersFromLiteral(testparams::Small(5, 16, 4, 4, 32)).Ok());
  const std::string msg = "invalid ParametersLiteral: L + D * K > N: ring degree is too small to store the query";
  struct Case {
    const char* name;
    int64_t L, D, K;
  };
  // Wrapping would let two of these pass the bound: 2^62 * 4 is 2^64, which is 0 modulo 2^64, and
  // (2^62 + 4) * 4 wraps to 16, so L 16 would make exactly N = 32.
  const Case cases[] = {
      {"N + 1", 17, 4, 4},
      {"D*K wraps to 0", 0, int64_t{1} << 62, 4},
      {"D*K wraps to 16", 16, (int64_t{1} << 62) + 4, 4},
      {"L alone above N", 33, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Parameters> r = NewParametersFromLiteral(testparams::Small(5, c.L, c.D, c.K, 32));
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err().Message(), msg);
  }
}

TEST(Parameters, RefusesLiteralsWithoutDefinedParameters) {
  struct Case {
    const char* name;
    void (*edit)(ParametersLiteral&);
  };
  // Each edit breaks one rule; in the L * D^K case, 2 * 16^16 is 2^65, even though L + D * K = 2 +
  // 256 stays under N = 512 at LogN 9.
  const Case cases[] = {
      {"negative L", [](ParametersLiteral& l) { l.L = -1; }},
      {"negative H", [](ParametersLiteral& l) { l.H = -1; }},
      {"negative ChunkSize", [](ParametersLiteral& l) { l.ChunkSize = -8; }},
      {"zero DecompL", [](ParametersLiteral& l) { l.DecompL = 0; }},
      {"zero DecompDK", [](ParametersLiteral& l) { l.DecompDK = 0; }},
      {"negative DecompExtract", [](ParametersLiteral& l) { l.DecompExtract = -4; }},
      // The keys' decomposition width is a 32-bit integer: 2^32 + 4 is not cut to 4.
      {"DecompExtract beyond 2^30", [](ParametersLiteral& l) { l.DecompExtract = (int64_t{1} << 32) + 4; }},
      {"zero ObjectSize", [](ParametersLiteral& l) { l.ObjectSize = 0; }},
      {"LogN too small", [](ParametersLiteral& l) { l.LogN = 2; }},
      {"LogN too large", [](ParametersLiteral& l) { l.LogN = 70; }},
      {"L * D^K beyond 64 bits", [](ParametersLiteral& l) { l.L = 2, l.D = 16, l.K = 16; l.LogN = 9; }},
      {"prime size 0", [](ParametersLiteral& l) { l.LogQ0 = 0; }},
      {"prime size 62", [](ParametersLiteral& l) { l.LogQ1 = 62; }},
      {"Hamming weight 0", [](ParametersLiteral& l) { l.H = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unedited literal is accepted elsewhere, so each failure here comes from its one edit.
    ParametersLiteral lit = testparams::Small(5, 4, 2, 1, 32);
    c.edit(lit);
    EXPECT_TRUE(NewParametersFromLiteral(lit).Failed());
  }
}

// The extraction decomposition becomes the evaluation keys' base-two
// decomposition: 2^30 is the widest (keys of one digit), and 2^30 + 1 is
// refused by the checker, whether given as a literal or read from the text
// the platform sends, before any key is made from it.
TEST(Parameters, DecompExtractIsCheckedAtItsBound) {
  ParametersLiteral lit = testparams::Small(5, 4, 2, 1, 32);
  lit.DecompExtract = (int64_t{1} << 30) + 1;
  const std::string want = "invalid ParametersLiteral: DecompExtract 1073741825 exceeds 2^30";
  EXPECT_EQ(NewParametersFromLiteral(lit).Err().Message(), want);
  // The JSON text holds the refused width, so reading it runs the same check and leaves the
  // Parameters at their default, as checked below.
  const std::string json = lit.MarshalJSON();
  Parameters read;
  EXPECT_EQ(read.UnmarshalBinary(std::vector<uint8_t>(json.begin(), json.end())).Message(), want);
  EXPECT_TRUE(read.Equal(Parameters()));

  lit.DecompExtract = int64_t{1} << 30;
  const Parameters widest = testparams::Build(lit);
  // A width of 2^30 over the 30-bit q0 takes a single digit.
  EXPECT_EQ(widest.DecompBITExtract(), 1);
  const Parameters::Keys keys = widest.GenKeys();
  ASSERT_OK_AND_ASSIGN(const pelorin::core::rlwe::GaloisKey* gk, keys.Evk->GetGaloisKey(3));
  EXPECT_EQ(gk->BaseTwoDecomposition, int64_t{1} << 30);
}

TEST(Parameters, JSONFormAndPresetWriteBack) {
  ParametersLiteral lit = Preset(N11Q54, 4, 8, 2, 300);
  lit.ValueNames = std::vector<std::string>{"a", "<b>\"\n"};
  lit.H = 64;  // not the preset's: written back as the preset's
  ASSERT_OK_AND_ASSIGN(Parameters p, NewParametersFromLiteral(lit));
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> bytes, p.MarshalBinary());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"({"LogN":11,"LogQ0":32,"LogQ1":22,"H":120,"ChunkSize":8,"DecompL":8,"DecompDK":8,)"
            R"("DecompExtract":4,"QuantizeAfterEvalc0":true,"QuantizeAfterEvalc1":true,"L":4,"D":8,"K":2,)"
            R"("ObjectSize":300,"ValueNames":["a","\u003cb\u003e\"\n"]})");
  Parameters back;
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  // H 64 in p against the written 120 makes the read parameters differ from p.
  EXPECT_TRUE(back.Equal(p) == false);  // H differs: the written literal holds the preset's
  EXPECT_EQ(back.XsHammingWeight(), 120);
  EXPECT_EQ(back.ValueNames, lit.ValueNames);

  // Null names, and LogN 13 cannot be written.
  ASSERT_OK_AND_ASSIGN(Parameters q, NewParametersFromLiteral(Preset(N12Q112, 4, 8, 2, 300)));
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> qb, q.MarshalBinary());
  // Names that were never set are written as null and read back to equal parameters.
  EXPECT_NE(std::string(qb.begin(), qb.end()).find(R"("ValueNames":null})"), std::string::npos);
  Parameters r;
  ASSERT_FALSE(r.UnmarshalBinary(qb));
  EXPECT_TRUE(r.Equal(q));
  ParametersLiteral l13 = Preset(N12Q112, 4, 8, 2, 300);
  l13.LogN = 13;
  ASSERT_OK_AND_ASSIGN(Parameters p13, NewParametersFromLiteral(l13));
  Result<std::vector<uint8_t>> w13 = p13.MarshalBinary();
  // Writing recovers the literal by matching a preset, and LogN 13 matches neither, although the
  // Parameters themselves build.
  ASSERT_TRUE(w13.Failed());
  EXPECT_EQ(w13.Err().Message(), "cannot determine ParametersLiteral from Parameters (should be N12Q112 or N11Q54)");
}

TEST(Parameters, JSONReaderRules) {
  // Case-insensitive names, unknown members ignored, missing ones zero.
  ParametersLiteral lit;
  ASSERT_FALSE(lit.UnmarshalJSON(R"({"logn":11,"LOGQ0":32,"LogQ1":22,"h":120,"decompl":8,"DecompDK":8,)"
                                 R"("DecompExtract":4,"quantizeafterevalc0":true,"Other":[1],"L":2,"d":3,)"
                                 R"("K":1,"ObjectSize":5,"valuenames":["x"]})"));
  EXPECT_EQ(lit.LogN, 11);
  EXPECT_EQ(lit.LogQ0, 32);
  EXPECT_EQ(lit.H, 120);
  EXPECT_EQ(lit.ChunkSize, 0);
  EXPECT_TRUE(lit.QuantizeAfterEvalc0);
  // QuantizeAfterEvalc1 is absent from the text, so it stays false.
  EXPECT_FALSE(lit.QuantizeAfterEvalc1);
  EXPECT_EQ(lit.D, 3);
  EXPECT_EQ(lit.ValueNames, std::vector<std::string>{"x"});
  // KELVIN SIGN and LONG S fold to k and s, as in every reader of the library.
  ParametersLiteral folded;
  // The third member folds to "kk", which names no field, so it is ignored.
  ASSERT_FALSE(folded.UnmarshalJSON("{\"\u212a\":7,\"Chunk\u017fize\":5,\"\u212a\u212a\":9}"));
  EXPECT_EQ(folded.K, 7);
  EXPECT_EQ(folded.ChunkSize, 5);

  // Fractions, strings, exponent form, non-string names, a number for a flag, a top-level array,
  // an unclosed object and a value past the int64 range must all fail.
  const char* bad[] = {R"({"LogN":1.5})", R"({"LogN":"12"})", R"({"L":1e3})", R"({"ValueNames":[1]})",
                       R"({"QuantizeAfterEvalc0":1})", R"([1])", R"({"LogN":12)", R"({"L":9223372036854775808})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ParametersLiteral l = lit;
    EXPECT_TRUE(static_cast<bool>(l.UnmarshalJSON(text)));
    // A failed read leaves the literal as it was, checked here through LogN.
    EXPECT_EQ(l.LogN, 11);  // unchanged
  }
  // A cut-off text ends with end of stream innermost.
  ParametersLiteral l;
  EXPECT_TRUE(pelorin::utils::Is(l.UnmarshalJSON(R"({"LogN":1)"), pelorin::utils::ErrEOF()));
}

TEST(Parameters, EqualIgnoresValueNames) {
  ParametersLiteral a = testparams::Small(5, 4, 2, 1, 32);
  ParametersLiteral b = a;
  b.ValueNames = std::vector<std::string>{"v"};
  EXPECT_TRUE(testparams::Build(a).Equal(testparams::Build(b)));
  b.ObjectSize = 16;
  // ObjectSize, unlike the names, takes part in the comparison.
  EXPECT_FALSE(testparams::Build(a).Equal(testparams::Build(b)));
}

TEST(Parameters, EvaluationKeysForQueryExpansion) {
  const Parameters p = testparams::Build(testparams::Small(5, 4, 2, 1, 32));
  const Parameters::Keys keys = p.GenKeys();
  ASSERT_TRUE(keys.Evk);
  ASSERT_TRUE(keys.Evk->GetRelinearizationKey().Ok());
  // QuerySize 4*4 + 2*2*4 = 32: five expansion steps, N/2^i + 1.
  EXPECT_EQ(keys.Evk->GetGaloisKeysList(), (std::vector<uint64_t>{3, 5, 9, 17, 33}));
  ASSERT_OK_AND_ASSIGN(const pelorin::core::rlwe::GaloisKey* gk, keys.Evk->GetGaloisKey(33));
  EXPECT_EQ(gk->BaseTwoDecomposition, 4);
}

}  // namespace
}  // namespace pkg::smc::protocols::pir
