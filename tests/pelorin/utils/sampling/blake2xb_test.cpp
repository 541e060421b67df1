/*
 * Checks BLAKE2b and the BLAKE2Xb output stream against known answers from a JSON file, and checks
 * every XOF kernel the registry lists against the reference kernel. LoadKat parses the file once
 * and splits it into two lists by each entry's hash field, and every test that needs answers
 * shares that cached result. Blake2Xb is driven in the order Init, optional UseKernel, Write, then
 * Read, Seek or Reset. The tests expect Read to throw after a failed Init, and Write to throw once
 * reading has begun.
 */
#include "pelorin/utils/sampling/blake2xb.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "pelorin/utils/cpu.hpp"
#include "pelorin/utils/sampling/xof_kernels.hpp"

namespace pelorin::utils::sampling {
namespace {

// Turns each pair of hex digits into one byte, so the output has s.size()/2 bytes; for example
// "0aff" gives {0x0A, 0xFF}, and std::stoi throws on a pair that is not hex.
std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

struct KatEntry {
  std::vector<uint8_t> in, key, out;
};

struct Kat {
  std::vector<KatEntry> b2b, b2xb;
};

// The function-local static is built by the lambda on the first call only. If the file is missing,
// runtime_error leaves the static uninitialized, so the next call tries again.
const Kat& LoadKat() {
  static const Kat kat = [] {
    std::ifstream f(std::string(MORVEL_TESTDATA_DIR) + "/blake2-kat.json");
    if (!f) throw std::runtime_error("blake2-kat.json not found under " MORVEL_TESTDATA_DIR);
    const nlohmann::json j = nlohmann::json::parse(f);
    Kat k;
    for (const auto& e : j) {
      // json::at throws if an entry lacks in, key or out. An entry whose hash is neither blake2b
      // nor blake2xb is read and then dropped.
      KatEntry entry{Hex(e.at("in")), Hex(e.at("key")), Hex(e.at("out"))};
      const std::string h = e.at("hash");
      if (h == "blake2b") k.b2b.push_back(std::move(entry));
      else if (h == "blake2xb") k.b2xb.push_back(std::move(entry));
    }
    return k;
  }();
  return kat;
}

std::span<const XofKernel* const> SupportedKernels() { return XofKernelRegistry().All(); }

TEST(Blake2b, KnownAnswers) {
  const Kat& kat = LoadKat();
  // Exactly 512 answers must load, so a truncated file or a changed split between the two lists
  // fails here instead of passing on fewer entries.
  ASSERT_EQ(kat.b2b.size(), 512u);
  for (size_t i = 0; i < kat.b2b.size(); ++i) {
    const KatEntry& e = kat.b2b[i];
    std::vector<uint8_t> out(e.out.size());
    // An Error converts to true on failure, so ASSERT_FALSE means success. The output length comes
    // from the size of the expected answer.
    ASSERT_FALSE(Blake2b(out, e.key, e.in)) << i;
    EXPECT_EQ(out, e.out) << "entry " << i;
  }
}

TEST(Blake2b, RejectsBadSizes) {
  std::vector<uint8_t> key(65), out(64), big(65);
  // A 65-byte key fails with the key-size error. A 65-byte output and an empty output are refused
  // too.
  EXPECT_TRUE(Is(Blake2b(out, key, {}), ErrBlake2bKeySize()));
  EXPECT_EQ(Blake2b(out, key, {}).Message(), "blake2b: invalid key size");
  EXPECT_TRUE(Blake2b(big, {}, {}));
  EXPECT_TRUE(Blake2b({}, {}, {}));
}

// Every entry, through every kernel this processor runs, in one read and in
// reads of 7 bytes (partial blocks on both sides of every boundary).
TEST(Blake2Xb, KnownAnswersThroughEveryKernel) {
  const Kat& kat = LoadKat();
  ASSERT_EQ(kat.b2xb.size(), 512u);
  for (const XofKernel* kernel : SupportedKernels()) {
    SCOPED_TRACE(std::string(kernel->name));
    for (size_t i = 0; i < kat.b2xb.size(); ++i) {
      const KatEntry& e = kat.b2xb[i];
      // Each requested size is capped by what is left of out, not of e.out. With a 10-byte answer
      // and 7-byte chunks, the second request asks for min(7, 15 - 7) = 7 bytes while only 3
      // remain, so Read must stop at the length given to Init.
      for (size_t chunk : {e.out.size(), size_t{7}}) {
        Blake2Xb x;
        ASSERT_FALSE(x.Init(e.key, static_cast<uint32_t>(e.out.size())));
        x.UseKernel(*kernel);
        x.Write(e.in);
        std::vector<uint8_t> out(e.out.size() + 5, 0xAA);
        size_t got = 0;
        while (got < e.out.size()) {
          const uint64_t n = x.Read(std::span<uint8_t>(out).subspan(got, std::min(chunk, out.size() - got)));
          // A Read that returned 0 before the end would loop forever, so it aborts the test here.
          ASSERT_GT(n, 0u);
          got += n;
        }
        EXPECT_EQ(got, e.out.size());
        EXPECT_EQ(x.Remaining(), 0u);
        EXPECT_EQ(x.Read(out), 0u);  // at the end
        out.resize(e.out.size());
        EXPECT_EQ(out, e.out) << "entry " << i << " chunk " << chunk;
      }
    }
  }
}

TEST(Blake2Xb, InitRejectsBadArguments) {
  Blake2Xb x;
  std::vector<uint8_t> key(65);
  EXPECT_TRUE(Is(x.Init(key, 10), ErrBlake2bKeySize()));
  // An output length of 0 is refused. The Read that follows this failed Init must throw.
  EXPECT_TRUE(x.Init({}, 0));
  std::vector<uint8_t> out(4);
  EXPECT_THROW((void)x.Read(out), Fault);
  ASSERT_FALSE(x.Init({}, 10));
  (void)x.Read(out);
  EXPECT_THROW(x.Write(out), Fault);
}

// Reset drops the absorbed message and rewinds; Seek lands mid-block.
TEST(Blake2Xb, ResetAndSeek) {
  const KatEntry& e = LoadKat().b2xb.back();  // 256-byte output
  Blake2Xb x;
  ASSERT_FALSE(x.Init(e.key, 256));
  x.Write(e.in);
  std::vector<uint8_t> out(256);
  // Offset 100 is byte 36 of the second 64-byte block, and reading 156 bytes from there ends
  // exactly at the 256-byte end.
  x.Seek(100);
  EXPECT_EQ(x.Read(std::span<uint8_t>(out).first(156)), 156u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 156, e.out.begin() + 100));
  // Seeking one byte past the length passed to Init throws.
  EXPECT_THROW(x.Seek(257), Fault);
  // After Reset the message has to be written again, and the whole output then reproduces from
  // byte 0.
  x.Reset();
  x.Write(e.in);
  EXPECT_EQ(x.Read(out), 256u);
  EXPECT_EQ(out, e.out);
}

// The fastest kernel the probe allows; the portable one when
// PELORIN_PORTABLE_KERNELS=1 (the test suite also runs with it).
TEST(XofKernels, ChoiceFollowsTheProbe) {
  // want is raised in the order portable, avx2, avx512, so the last kernel that is both compiled
  // in and reported by the probe wins. When portable kernels are forced, Has must report neither
  // extension, so want stays portable.
  const CpuInfo& cpu = Cpu();
  std::string want = "portable";
#if defined(PELORIN_XOF_X86_KERNELS)
  if (cpu.Has(kCpuAvx2)) want = "avx2";
#endif
#if defined(PELORIN_XOF_AVX512_KERNEL)
  if (cpu.Has(kCpuAvx512F | kCpuAvx512VL)) want = "avx512";
#endif
  if (cpu.portableForced) {
    EXPECT_EQ(want, "portable");
  }
  EXPECT_EQ(XofKernelRegistry().Chosen().name, want);
}

// Each fast kernel against the libb2 reference: any root, any XOF length,
// counts that are not multiples of the lane count, node offsets up to 2^32 - 1.
TEST(XofKernels, MatchReference) {
  // A fixed seed makes the random roots and lengths the same on every run.
  std::mt19937_64 rng(20261214);
  const XofKernel& ref = XofKernelRegistry().Reference();
  EXPECT_EQ(ref.name, "libb2");
  struct Case {
    uint32_t first;
    uint64_t count;
  };
  std::string names;
  for (const XofKernel* k : SupportedKernels()) {
    names += ' ';
    names += k->name;
  }
  std::printf("[ kernels  ] checked on this processor:%s (default %s)\n", names.c_str(),
              std::string(XofKernelRegistry().Chosen().name).c_str());
  // Each case is a first node offset and a count of 64-byte blocks. {0xFFFFFFFF - 20, 21} ends on
  // offset 2^32 - 1, and {0xFFFFFFFF, 1} is that last offset alone.
  const Case cases[] = {{0, 1}, {0, 2}, {0, 3}, {0, 8}, {5, 17}, {1000, 33}, {0xFFFFFFFFu - 20, 21}, {0xFFFFFFFFu, 1}};
  for (const XofKernel* kernel : SupportedKernels()) {
    SCOPED_TRACE(std::string(kernel->name));
    for (int trial = 0; trial < 4; ++trial) {
      uint64_t root[8];
      for (auto& w : root) w = rng();
      // Trial 0 uses the unknown-length marker; the other three use a random 32-bit length.
      const uint32_t length = trial == 0 ? Blake2Xb::kUnknownLength : static_cast<uint32_t>(rng());
      for (const Case& c : cases) {
        // The 64 trailing 0x5C bytes in got catch a kernel that writes one block too many.
        std::vector<uint8_t> want(64 * c.count), got(64 * c.count + 64, 0x5C);
        ref.fn(root, length, c.first, c.count, want.data());
        kernel->fn(root, length, c.first, c.count, got.data());
        EXPECT_TRUE(std::all_of(got.end() - 64, got.end(), [](uint8_t b) { return b == 0x5C; })) << "wrote past the end";
        got.resize(want.size());
        EXPECT_EQ(got, want) << "first " << c.first << " count " << c.count;
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::utils::sampling
