// The entry points of one libFuzzer executable, built once per target:
// KORVANE_FUZZ_HEADER declares the body KORVANE_FUZZ_RUN and its seeds
// KORVANE_FUZZ_SEEDS; KORVANE_FUZZ_CONFINED confines the process's writes
// before the first input. With KORVANE_FUZZ_WRITE_SEEDS set to a folder, the
// executable writes the body's seeds there and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/FuzzHarness.h"
#include KORVANE_FUZZ_HEADER

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* folder = std::getenv("KORVANE_FUZZ_WRITE_SEEDS");
  if (folder == nullptr) {
    FuzzHarness::NoteFuzzerArguments(*argc, *argv);
    std::string why;
    if (KORVANE_FUZZ_CONFINED && !FuzzHarness::ConfineWrites(&why)) {
      std::fprintf(stderr, "this target runs only confined, and cannot be here: %s\n", why.c_str());
      std::exit(1);
    }
    return 0;
  }
  int n = 0;
  for (const std::string& seed : KORVANE_FUZZ_SEEDS()) {
    std::ofstream out(std::string(folder) + "/seed-" + std::to_string(n++), std::ios::binary);
    out << seed;
    if (!out) {
      std::perror(folder);
      std::exit(1);
    }
  }
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KORVANE_FUZZ_RUN(data, size);
  return 0;
}
