/*
 * Constructors and open() pass the path through convertPath, add the stream's own direction to the
 * mode and leave the opening to the standard base class.
 */
#include "utils/fstream.h"

namespace Korvane::Bax {

std::string convertPath(const std::string& path) { return path; }

ofstream::ofstream(const std::string& path, std::ios_base::openmode mode)
    : std::ofstream(convertPath(path), mode | std::ios_base::out) {}

void ofstream::open(const std::string& path, std::ios_base::openmode mode) {
    // An open file buffer refuses a second open, so the old file must go first.
    if (is_open()) {
        close();
    }
    std::ofstream::open(convertPath(path), mode | std::ios_base::out);
    if (is_open()) {
        clear();
    } else {
        setstate(std::ios_base::failbit);
    }
}

ifstream::ifstream(const std::string& path, std::ios_base::openmode mode)
    : std::ifstream(convertPath(path), mode | std::ios_base::in) {}

void ifstream::open(const std::string& path, std::ios_base::openmode mode) {
    if (is_open()) {
        close();
    }
    std::ifstream::open(convertPath(path), mode | std::ios_base::in);
    if (is_open()) {
        // An eofbit left from the previous file would make reads of this one fail.
        clear();
    } else {
        setstate(std::ios_base::failbit);
    }
}

}  // namespace Korvane::Bax
