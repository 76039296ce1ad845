// The entry points of one libFuzzer executable; KORVANE_FUZZ_BODY names the
// body it runs (Index runs FuzzIndex). With KORVANE_FUZZ_WRITE_SEEDS set to
// a folder, the executable writes the body's seeds there and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/FuzzTargets.h"

#define KORVANE_FUZZ_JOIN2(a, b) a##b
#define KORVANE_FUZZ_JOIN(a, b) KORVANE_FUZZ_JOIN2(a, b)
#define KORVANE_FUZZ_RUN KORVANE_FUZZ_JOIN(Fuzz, KORVANE_FUZZ_BODY)
#define KORVANE_FUZZ_SEEDS KORVANE_FUZZ_JOIN(KORVANE_FUZZ_RUN, Seeds)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* folder = std::getenv("KORVANE_FUZZ_WRITE_SEEDS");
    if (folder == nullptr) return 0;
    int n = 0;
    for (const std::string& seed : Korvane::Fuzz::KORVANE_FUZZ_SEEDS()) {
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
    Korvane::Fuzz::KORVANE_FUZZ_RUN(data, size);
    return 0;
}
