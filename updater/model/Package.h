// A package that the brain keeps in its cache. Ordered, and so keyed in the
// brain's package table, by packageId alone. A plain value.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace Korvane::Updater {

struct Package {
    // The empty package: empty texts, type 0, size 0.
    Package() = default;
    // url and hash start empty; they are filled from the catalogue before a
    // download and are never stored in index.db.
    Package(const std::string& packageId, const std::string& filename, const std::string& dst_file,
            const std::string& magnet, std::int32_t type, std::uint64_t size);

    std::string packageId;
    std::string filename;   // full path of the cached file
    std::string dst_file;   // full path of its torrent file; empty until shared
    std::string magnet;     // magnet link of that torrent; empty until shared
    std::int32_t type = 0;  // 0 full product or component, 1 patch
    std::uint64_t size = 0;
    std::string url;
    std::string hash;

    // Byte-wise order of packageId; no other field takes part.
    friend bool operator<(const Package& a, const Package& b) { return a.packageId < b.packageId; }
};

// Writes packageId, ", path: ", filename, ", magnet: ", magnet.
std::ostream& operator<<(std::ostream& out, const Package& package);

// True when the packageId can name one file directly inside the cache folder:
// it is not "", "." or "..", and holds neither "/" nor a NUL byte. A
// packageId may come from an index or a
// peer, so whoever builds a cache path from it checks this first and refuses
// the package (ErrorCode::UnexpectedError) when it is false.
bool IsCacheFileName(const std::string& packageId);

}  // namespace Korvane::Updater
