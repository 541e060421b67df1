// The C-interface fuzz targets in builds without libFuzzer (the release and
// 32-bit builds):
//   fuzz_capi_replay <target> [FILE|DIR...]
// runs the target's seeds, made in this process by its own writers, then
// every file given (a directory gives its files in name order; a missing
// path is skipped). A failed check aborts, as it does under libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "fuzz_capi.hpp"

namespace {

using fuzz::Bytes;

struct Target {
  std::string_view name;
  int (*run)(const uint8_t*, size_t);
  std::vector<Bytes> (*seeds)();
};

}  // namespace

#include "fuzz_capi_targets.inc"

namespace {

size_t RunPath(const Target& t, const std::filesystem::path& p) {
  if (std::filesystem::is_directory(p)) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(p)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    size_t n = 0;
    for (const auto& f : files) n += RunPath(t, f);
    return n;
  }
  if (!std::filesystem::is_regular_file(p)) return 0;
  std::ifstream f(p, std::ios::binary);
  const Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  t.run(b.data(), b.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target> [FILE|DIR...]\n", argv[0]);
    return 2;
  }
  const Target* target = nullptr;
  for (const Target& t : kTargets) {
    if (t.name == argv[1]) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "%s: no target %s\n", argv[0], argv[1]);
    return 2;
  }
  fuzz::capi::Quiet();
  size_t runs = 0;
  for (const Bytes& seed : target->seeds()) {
    target->run(seed.data(), seed.size());
    ++runs;
  }
  for (int i = 2; i < argc; ++i) runs += RunPath(*target, argv[i]);
  std::fprintf(stderr, "%s: %zu inputs, no findings\n", argv[1], runs);
  return 0;
}
