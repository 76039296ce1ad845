// Prints the SHA-256 of a file as calc_sha256 computes it, in the form of
// sha256sum ("<digest>  <path>"), so ./run can compare digests and times.
#include <cstdio>

#include "utils/Utils.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }
    char digest[65];
    if (Korvane::Bax::calc_sha256(argv[1], digest) != 0) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::printf("%s  %s\n", digest, argv[1]);
    return 0;
}
