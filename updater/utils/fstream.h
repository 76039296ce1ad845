// File streams that take the program's path strings.
//
// They behave as the standard streams they derive from; a stream that cannot
// be opened is left failed, nothing is thrown.
#pragma once

#include <fstream>
#include <string>

namespace Korvane::Bax {

// The platform form of a path text; the identity here.
std::string convertPath(const std::string& path);

class ofstream : public std::ofstream {
public:
    ofstream() = default;
    // Opens `path` with `mode` plus std::ios_base::out.
    explicit ofstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
    // Closes the stream when open, then opens `path`; clears every state flag on success, sets failbit on failure.
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
};

class ifstream : public std::ifstream {
public:
    ifstream() = default;
    // Opens `path` with `mode` plus std::ios_base::in.
    explicit ifstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
    // Closes the stream when open, then opens `path`; clears every state flag on success, sets failbit on failure.
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
};

}  // namespace Korvane::Bax
