// A patch package that brings an installed component up to one component
// version. A plain value; safe to copy between threads.
#pragma once

#include <string>

namespace Korvane::Updater {

struct Patch {
    // The empty patch: every text empty.
    Patch() = default;
    // Lower-cases componentPackageId and hash, keeps baseVersion (a pattern)
    // and url, and derives packageId = componentPackageId + "patch" +
    // baseVersion with every "." replaced by "-".
    Patch(const std::string& componentPackageId, const std::string& baseVersion, const std::string& hash,
          const std::string& url);

    std::string baseVersion;
    std::string packageId;
    std::string hash;
    std::string componentPackageId;
    std::string url;
};

}  // namespace Korvane::Updater
