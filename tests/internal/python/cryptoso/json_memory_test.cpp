// The JSON readers of outside text through the exports: memory that runs out
// while a text is read is an error of the export and the host goes on (each
// case in a forked child under an address-space limit), an object of many
// members reads in about the time of an array as long, an error message
// never quotes part of a UTF-8 character, and an unknown member of any kind
// changes nothing that is read.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/export_results.hpp"
#include "internal/python/cryptoso/memory_texts.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/row_storage.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pkg/smc/protocols/pir/parameters.hpp"
#include "pkg/smc/protocols/regression/parameters.hpp"
#include "testing/address_limit.hpp"

namespace internal::python::cryptoso::jsonmemorytest {
namespace {

using exporttest::LastErrorText;
using exporttest::TakeText;
using memorytexts::Frame;
using memorytexts::PIRParamsWith;
using memorytexts::PredictionWith;

char* C(const std::string& s) { return const_cast<char*>(s.c_str()); }
std::string B64(const std::string& s) { return EncodeBase64Url(Bytes(s.begin(), s.end())); }

// A small CKKS parameter text whose last member is "Extra": extra.
std::string ParamsWith(const std::string& extra) {
  return R"({"LogN":5,"LogQ":[60,45],"LogP":[61],"LogDefaultScale":45,"Extra":)" + extra + "}";
}

bool Taken(char* id) {
  std::free(id);
  return id != nullptr;
}

// Each reader of outside JSON: the base64 argument its export takes with
// the text at place (made before any limit is set), and the export.
struct Reader {
  const char* name;
  std::function<std::string(const std::string& text)> arg;
  std::function<std::string(const std::string& member)> text;  // the reader's text with "Extra": member
  std::function<bool(const std::string& b64)> read;
};

std::vector<Reader> Readers(const std::string& operatorID) {
  const auto encrypt = [operatorID](const std::string& b64) {
    void* ds = EncryptPredictionDataset(C(operatorID), C("1\n"), 2, C(b64), 0);
    std::free(ds);
    return ds != nullptr;
  };
  const auto plain = [](const std::string& t) { return B64(t); };
  return {
      {"operator parameters", plain, ParamsWith,
       [](const std::string& b64) { return Taken(NewCkksOperatorFromB64Parameters(C(b64))); }},
      {"scheme context", [](const std::string& t) { return B64('\x02' + t); }, ParamsWith,
       [](const std::string& b64) { return Taken(NewCkksOperatorFromB64SchemeContext(C(b64))); }},
      {"PIR parameters", plain, PIRParamsWith,
       [](const std::string& b64) { return Taken(NewPIRContext(C(b64), C(std::string()))); }},
      {"model frame CKKS parameters",
       [](const std::string& t) { return B64(Frame(t, PredictionWith("0"))); }, ParamsWith, encrypt},
      {"model frame prediction parameters",
       [](const std::string& t) { return B64(Frame(ParamsWith("0"), t)); }, PredictionWith, encrypt},
  };
}

// How a child under a limit ended.
struct Outcome {
  bool limitHolds = true;  // false: the child could allocate beyond its limit
  int signal = 0;          // the signal that ended it, or 0
  std::string report;      // "ok" or the last error
};

constexpr int kLimitIgnored = 77;

// Runs call in a child that may take allowance bytes more than it holds
// (pelorin::testhelp::LimitAddressSpace). The child first checks that the
// limit holds: an allocation of 64 MB beyond the allowance must fail.
Outcome UnderLimit(uint64_t allowance, const std::function<bool()>& call) {
  int fds[2];
  if (pipe(fds) != 0) return {true, -1, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    close(fds[0]);
    const pelorin::ring::RowPool::Stats pool = pelorin::ring::GlobalRowPool().GetStats();
    if (!pelorin::testhelp::LimitAddressSpace(allowance, pool.mapped_bytes - pool.in_use_bytes).empty()) _exit(4);
    void* beyond = std::malloc(static_cast<size_t>(allowance + (uint64_t{64} << 20)));
    if (beyond != nullptr) _exit(kLimitIgnored);
    const bool ok = call();
    const std::string report = ok ? "ok" : LastErrorText();
    size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  Outcome o;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) o.report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {true, -1, "no child"};
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kLimitIgnored) o.limitHolds = false;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && o.limitHolds) o.report = "exit status " + std::to_string(WEXITSTATUS(status));
  return o;
}

std::string Repeat(const std::string& item, int n) {
  std::string s = "[" + item;
  for (int i = 1; i < n; ++i) s += "," + item;
  return s + "]";
}

// Texts below the value bound the readers had, through every reader, under
// a grid of limits from what the child maps up to 8 MB more: each child
// reads its text or reports "out of memory", none ends by a signal.
TEST(JSONReadersUnderMemoryLimit, NeverEndTheHost) {
  if (const std::string why = pelorin::testhelp::AddressLimitUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!pelorin::testhelp::RunningAlone()) return pelorin::testhelp::RunAlone();
  const std::string id = TakeText(NewCkksOperatorFromB64Parameters(C(B64(ParamsWith("0")))));
  ASSERT_EQ(TakeText(GenKeyPair(C(id))), "Key pair successfully generated");
  const struct {
    const char* what;
    std::string member;
  } kinds[] = {
      {"65,000 zeros", Repeat("0", 65000)},
      {"30,000 objects", Repeat(R"({"k":0})", 30000)},
      {"16,000 arrays", Repeat("[0,0]", 16000)},
  };
  constexpr uint64_t kStep = 256 << 10, kTop = 8 << 20;
  int children = 0, outOfMemory = 0, read = 0;
  for (const Reader& r : Readers(id)) {
    for (const auto& k : kinds) {
      const std::string arg = r.arg(r.text(k.member));
      for (uint64_t x = 0; x <= kTop; x += kStep) {
        const Outcome o = UnderLimit(x, [&] { return r.read(arg); });
        ++children;
        SCOPED_TRACE(std::string(r.name) + ", " + k.what + ", " + std::to_string(x) + " bytes");
        ASSERT_TRUE(o.limitHolds);
        EXPECT_EQ(o.signal, 0) << o.report;
        if (o.report == "ok") {
          ++read;
        } else if (o.report.find("out of memory") != std::string::npos) {
          ++outOfMemory;
        } else {
          ADD_FAILURE() << o.report;
        }
      }
    }
  }
  // The grid reaches both ends: texts that could not be read, and texts read.
  EXPECT_GT(outOfMemory, 0);
  EXPECT_GT(read, 0);
  std::printf("%d children: %d read their text, %d out of memory\n", children, read, outOfMemory);
}

double SecondsOf(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// An object of many members reads in about the time of one member holding
// an array of as many values: a quadratic reader took 32 times as long.
TEST(JSONReaders, ReadManyMembersInLinearTime) {
  constexpr int kCount = 60000;
  std::vector<std::string> keys;
  for (int i = 0; i < kCount; ++i) {
    std::string k = "member" + std::to_string(i);
    k.resize(40, 'x');
    keys.push_back(std::move(k));
  }
  std::string members, array = "[";
  for (int i = 0; i < kCount; ++i) {
    members += "\"" + keys[i] + "\":0,";
    array += (i == 0 ? "\"" : ",\"") + keys[i] + "\"";
  }
  array += "]";
  const struct {
    const char* name;
    std::function<std::string(const std::string& members, const std::string& array)> text;
    std::function<void(const std::string&)> read;
  } readers[] = {
      {"CKKS parameters",
       [](const std::string& m, const std::string& a) { return "{" + m + R"("LogN":5,"Extra":)" + a + "}"; },
       [](const std::string& b64) { std::free(NewCkksOperatorFromB64Parameters(C(b64))); }},
      {"PIR parameters",
       [](const std::string& m, const std::string& a) { return "{" + m + R"("LogN":11,"Extra":)" + a + "}"; },
       [](const std::string& b64) { std::free(NewPIRContext(C(b64), C(std::string()))); }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    const std::string manyMembers = B64(r.text(members, "0"));
    const std::string oneArray = B64(r.text("", array));
    const double tMembers = SecondsOf([&] { r.read(manyMembers); });
    const double tArray = SecondsOf([&] { r.read(oneArray); });
    std::printf("%s: %d members %.4f s, an array of %d %.4f s\n", r.name, kCount, tMembers, kCount, tArray);
    EXPECT_LT(tMembers, 5 * tArray) << tMembers << " s against " << tArray << " s";
  }
}

bool ValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A valid text with a character the decoder cannot take: the message quotes
// the token read up to that character, never part of it.
TEST(JSONReaders, QuoteNoPartOfACharacter) {
  const std::string id = TakeText(NewCkksOperatorFromB64Parameters(C(B64(ParamsWith("0")))));
  const struct {
    const char* member;
    const char* quoted;  // the token the message quotes
  } cases[] = {
      {"\xc3\xa9", "\"Extra\":"},          // é, 2 bytes
      {"\xe2\x82\xac", "\"Extra\":"},      // €, 3 bytes
      {"\xf0\x9f\x98\x80", "\"Extra\":"},  // an emoji, 4 bytes
      {"1\xc3\xa9", "1"},                  // a number, then é
      {"tr\xc3\xa9", "\"Extra\":tr"},      // a literal cut by é
  };
  for (const Reader& r : Readers(id)) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.member);
      ASSERT_FALSE(r.read(r.arg(r.text(c.member))));
      const std::string m = LastErrorText();
      EXPECT_TRUE(ValidUTF8(m)) << m;
      EXPECT_NE(m.find("last read: '" + std::string(c.quoted) + "'"), std::string::npos) << m;
    }
    // A character where a key is expected.
    SCOPED_TRACE(std::string(r.name) + ", a key");
    std::string keyed = r.text("0");
    keyed.insert(1, "\xc3\xa9:0,");
    ASSERT_FALSE(r.read(r.arg(keyed)));
    const std::string m = LastErrorText();
    EXPECT_TRUE(ValidUTF8(m)) << m;
    EXPECT_NE(m.find("last read: '{'"), std::string::npos) << m;
  }
}

// ValueNames beyond the value bound the readers had: a PIR context reads
// them all.
TEST(JSONReaders, ReadEveryValueName) {
  for (const int count : {65521, 100000}) {
    SCOPED_TRACE(count);
    std::string names;
    for (int i = 0; i < count; ++i) names += (i == 0 ? "\"v" : ",\"v") + std::to_string(i) + "\"";
    std::string text = PIRParamsWith("0");
    text.insert(text.size() - 1, ",\"ValueNames\":[" + names + "]");
    pkg::smc::protocols::pir::ParametersLiteral lit;
    ASSERT_FALSE(lit.UnmarshalJSON(text)) << lit.UnmarshalJSON(text).Message();
    ASSERT_TRUE(lit.ValueNames.has_value());
    ASSERT_EQ(lit.ValueNames->size(), static_cast<size_t>(count));
    EXPECT_EQ(lit.ValueNames->back(), "v" + std::to_string(count - 1));
    EXPECT_TRUE(Taken(NewPIRContext(C(B64(text)), C(std::string())))) << LastErrorText();
  }
}

// An object's members, name and value text, in text order.
using Members = std::vector<std::pair<std::string, std::string>>;

// The object of members with "Comment": unknown placed before member at (at
// the end when at is the number of members); no unknown member when unknown
// is empty.
std::string ObjectWith(const Members& members, size_t at, const std::string& unknown) {
  std::string s = "{";
  const auto add = [&s](const std::string& name, const std::string& value) {
    if (s.size() > 1) s += ",";
    s += "\"" + name + "\":" + value;
  };
  for (size_t i = 0; i <= members.size(); ++i) {
    if (i == at && !unknown.empty()) add("Comment", unknown);
    if (i < members.size()) add(members[i].first, members[i].second);
  }
  return s + "}";
}

std::string ObjectOf(const Members& members) { return ObjectWith(members, 0, ""); }

template <class T>
std::string IntsRead(const std::optional<std::vector<T>>& v) {
  if (!v) return "absent";
  std::string s = "[";
  for (const T x : *v) s += std::to_string(x) + " ";
  return s + "]";
}

std::string DistributionRead(const pelorin::ring::DistributionParameters& d) {
  return d.Empty() ? "empty" : d.MarshalJSON().Value();
}

// Every field of an RLWE or CKKS literal.
template <class Literal>
std::string LiteralRead(const Literal& l) {
  std::string s = "LogN " + std::to_string(l.LogN) + ", LogNthRoot " + std::to_string(l.LogNthRoot) + ", Q " +
                  IntsRead(l.Q) + ", P " + IntsRead(l.P) + ", LogQ " + IntsRead(l.LogQ) + ", LogP " +
                  IntsRead(l.LogP) + ", Xe " + DistributionRead(l.Xe) + ", Xs " + DistributionRead(l.Xs) +
                  ", RingType " + pelorin::ring::MarshalJSON(l.RingType);
  if constexpr (requires { l.NTTFlag; }) {
    s += ", DefaultScale " + l.DefaultScale.MarshalJSON().Value() + ", NTTFlag " + (l.NTTFlag ? "true" : "false");
  } else {
    s += ", LogDefaultScale " + std::to_string(l.LogDefaultScale);
  }
  return s;
}

// What a reader read from text, every field, or its error.
template <class Record>
std::string RecordRead(const std::string& text, const std::function<std::string(const Record&)>& show) {
  Record r;
  if (pelorin::utils::Error e = r.UnmarshalJSON(std::string_view(text))) return "error: " + e.Message();
  return show(r);
}

std::string ModelRead(const std::string& frame) {
  pkg::smc::protocols::regression::ModelParameters m;
  const std::vector<uint8_t> bytes(frame.begin(), frame.end());
  if (pelorin::utils::Error e = m.UnmarshalBinary(bytes)) return "error: " + e.Message();
  const std::vector<uint8_t> back = m.MarshalBinary().Value();
  return std::string(back.begin(), back.end());
}

// An unknown member of every kind, before and after every known member of
// every reader of outside parameters (and inside their objects), leaves the
// record read as it is without it. A reader that took the end of an unknown
// array or object for the end of the member before it read that member
// again as null: ValueNames then became absent, and a PIR answer decrypted
// to an empty table.
TEST(JSONReaders, IgnoreUnknownMembersOfEveryKind) {
  const std::string unknowns[] = {
      "7", R"("text")", "true", "null", "[]", "{}", "[1,[2],{}]", R"({"a":[{"b":[]}]})",
      // Names of the readers' members, one level down: not read.
      R"({"LogN":99,"ValueNames":[],"Value":"1","H":1,"ActivationParams":{"Deg":1}})",
      R"([{"LogN":99},["Deg",1]])",
  };
  const Members pir = {
      {"LogN", "11"},  {"LogQ0", "54"},    {"LogQ1", "54"},    {"H", "192"},
      {"ChunkSize", "1"}, {"DecompL", "1"}, {"DecompDK", "1"}, {"DecompExtract", "1"},
      {"QuantizeAfterEvalc0", "true"}, {"QuantizeAfterEvalc1", "true"},
      {"L", "4"},      {"D", "2"},         {"K", "1"},         {"ObjectSize", "2048"},
      {"ValueNames", R"(["a","b"])"},
  };
  const Members xs = {{"Type", R"("Ternary")"}, {"H", "5"}};
  const Members xe = {{"Type", R"("DiscreteGaussian")"}, {"Sigma", "1"}, {"Bound", "6"}};
  const Members scale = {{"Value", R"("1024")"}, {"Mod", R"("257")"}};
  const auto rlwe = [](const std::string& xeText, const std::string& xsText, const std::string& scaleText) {
    return Members{
        {"LogN", "4"}, {"Q", "[193,257]"}, {"P", "[449]"}, {"LogQ", "[30]"}, {"LogP", "[31]"},
        {"Xe", xeText}, {"Xs", xsText}, {"RingType", R"("ConjugateInvariant")"}, {"DefaultScale", scaleText},
        {"NTTFlag", "true"},
    };
  };
  const Members ckks = {
      {"LogN", "4"}, {"LogNthRoot", "6"}, {"Q", "[193,257]"}, {"P", "[449]"}, {"LogQ", "[30]"}, {"LogP", "[31]"},
      {"Pow2Base", "2"}, {"Xe", ObjectOf(xe)}, {"Xs", ObjectOf(xs)}, {"RingType", R"("ConjugateInvariant")"},
      {"LogDefaultScale", "30"},
  };
  // The model frame's CKKS parameters are built: sizes only, no explicit moduli.
  const Members frameCKKS = {
      {"LogN", "5"}, {"LogQ", "[60,45]"}, {"LogP", "[61]"},
      {"Xe", R"({"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2})"}, {"Xs", R"({"Type":"Ternary","P":0.5})"},
      {"RingType", R"("ConjugateInvariant")"}, {"LogDefaultScale", "45"},
  };
  const Members activation = {{"ActivationType", "1"}, {"A", "-8"}, {"B", "8"}, {"Deg", "7"}};
  const auto prediction = [](const std::string& activationText) {
    return Members{
        {"ActivationParams", activationText}, {"MinLogSlots", "3"}, {"Features", "3"}, {"Classes", "2"},
        {"Compressed", "true"}, {"Standardization", "true"}, {"Normalization", "true"},
    };
  };

  const std::function<std::string(const pkg::smc::protocols::pir::ParametersLiteral&)> showPIR =
      [](const pkg::smc::protocols::pir::ParametersLiteral& l) { return l.MarshalJSON(); };
  const std::function<std::string(const pelorin::core::rlwe::ParametersLiteral&)> showRLWE =
      LiteralRead<pelorin::core::rlwe::ParametersLiteral>;
  const std::function<std::string(const pelorin::schemes::ckks::ParametersLiteral&)> showCKKS =
      LiteralRead<pelorin::schemes::ckks::ParametersLiteral>;
  const auto readRLWE = [&](const std::string& t) { return RecordRead(t, showRLWE); };
  const struct {
    const char* name;
    Members members;                                    // where the unknown member goes
    std::function<std::string(const std::string&)> in;  // the reader's text with that object
    std::function<std::string(const std::string&)> read;
  } readers[] = {
      {"PIR parameters", pir, [](const std::string& o) { return o; },
       [&](const std::string& t) { return RecordRead(t, showPIR); }},
      {"RLWE literal", rlwe(ObjectOf(xe), ObjectOf(xs), ObjectOf(scale)), [](const std::string& o) { return o; },
       readRLWE},
      {"RLWE literal, Xe", xe,
       [&](const std::string& o) { return ObjectOf(rlwe(o, ObjectOf(xs), ObjectOf(scale))); }, readRLWE},
      {"RLWE literal, Xs", xs,
       [&](const std::string& o) { return ObjectOf(rlwe(ObjectOf(xe), o, ObjectOf(scale))); }, readRLWE},
      {"RLWE literal, DefaultScale", scale,
       [&](const std::string& o) { return ObjectOf(rlwe(ObjectOf(xe), ObjectOf(xs), o)); }, readRLWE},
      {"CKKS literal", ckks, [](const std::string& o) { return o; },
       [&](const std::string& t) { return RecordRead(t, showCKKS); }},
      {"model frame, CKKS parameters", frameCKKS,
       [&](const std::string& o) { return Frame(o, ObjectOf(prediction(ObjectOf(activation)))); }, ModelRead},
      {"model frame, prediction parameters", prediction(ObjectOf(activation)),
       [&](const std::string& o) { return Frame(ObjectOf(frameCKKS), o); }, ModelRead},
      {"model frame, ActivationParams", activation,
       [&](const std::string& o) { return Frame(ObjectOf(frameCKKS), ObjectOf(prediction(o))); }, ModelRead},
  };
  for (const auto& r : readers) {
    const std::string want = r.read(r.in(ObjectOf(r.members)));
    ASSERT_EQ(want.rfind("error: ", 0), std::string::npos) << r.name << ": " << want;
    for (size_t at = 0; at <= r.members.size(); ++at) {
      for (const std::string& u : unknowns) {
        SCOPED_TRACE(std::string(r.name) + ", " + u + (at == 0 ? " first" : " after " + r.members[at - 1].first));
        EXPECT_EQ(r.read(r.in(ObjectWith(r.members, at, u))), want);
      }
    }
  }
}

}  // namespace
}  // namespace internal::python::cryptoso::jsonmemorytest
