// Runs one fuzz target over every file of the given folders or files (regression replay).
// Usage: fuzz_replay <target> <folder or file>...   (fuzz_replay alone lists the targets)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define BRIMOVA_FUZZ_TARGET(id, name) extern "C" int BrimovaFuzz_##id(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef BRIMOVA_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

using FuzzEntry = int (*)(const uint8_t*, size_t);

struct FuzzTarget {
  const char* name;
  FuzzEntry run;
};

const FuzzTarget kTargets[] = {
#define BRIMOVA_FUZZ_TARGET(id, name) {name, BrimovaFuzz_##id},
#include "fuzz_targets.inc"
#undef BRIMOVA_FUZZ_TARGET
};

void RunFile(FuzzEntry run, const fs::path& p, int& count) {
  std::ifstream f(p, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  run(bytes.data(), bytes.size());
  ++count;
}

}  // namespace

int main(int argc, char** argv) {
  FuzzEntry run = nullptr;
  for (const auto& t : kTargets)
    if (argc > 1 && std::strcmp(argv[1], t.name) == 0) run = t.run;
  if (!run) {
    std::fprintf(stderr, "usage: %s <target> <folder or file>...\ntargets:", argv[0]);
    for (const auto& t : kTargets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  int count = 0;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (auto& e : fs::recursive_directory_iterator(argv[i], ec))
        if (e.is_regular_file()) RunFile(run, e.path(), count);
    } else if (fs::is_regular_file(argv[i], ec)) {
      RunFile(run, argv[i], count);
    }
  }
  // An empty input must be handled too.
  run(nullptr, 0);
  std::printf("replayed %d inputs\n", count);
  return 0;
}
