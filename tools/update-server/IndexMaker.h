// Makes update indexes and package files for tests and the demo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace UpdateServerTool {

// One product build of an index.
struct ProductBuild {
    std::string id;  // product guid
    std::string name;
    std::string os;       // "os_type"
    std::string arch;     // "arch_type"
    std::string version;  // e.g. "2.0.0.0"
    std::string url;      // where the package is served
    std::string hash;     // SHA-256 of the package, lower-case hex
};

// Writes `size` bytes of pseudo-random data drawn from `seed` to `path`
// (through a temporary file renamed into place) and returns their SHA-256 as
// lower-case hex. The same size and seed always give the same bytes.
// Throws std::runtime_error when the file cannot be written.
std::string WritePackageFile(const std::string& path, std::uint64_t size, std::uint32_t seed);

// SHA-256 of a file as lower-case hex; throws std::runtime_error when it
// cannot be read.
std::string Sha256OfFile(const std::string& path);

// The index document holding `builds`, with the index version `version`.
std::string MakeIndex(const std::string& version, const std::vector<ProductBuild>& builds);

// Writes `text` to `path` through a temporary file renamed into place, so a
// server never hands out half a file. Throws std::runtime_error on failure.
void WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace UpdateServerTool
