/*
 * Builds package records, prints one as a line of text, and decides whether a packageId can serve
 * as a plain file name.
 */
#include "model/Package.h"

#include <ostream>

namespace Korvane::Updater {

Package::Package(const std::string& packageId, const std::string& filename, const std::string& dst_file,
                 const std::string& magnet, std::int32_t type, std::uint64_t size)
    : packageId(packageId), filename(filename), dst_file(dst_file), magnet(magnet), type(type), size(size) {}

std::ostream& operator<<(std::ostream& out, const Package& package) {
    return out << package.packageId << ", path: " << package.filename << ", magnet: " << package.magnet;
}

bool IsCacheFileName(const std::string& packageId) {
    // A std::string can hold a NUL, which a C path call takes as the end of the name, hence the
    // last test.
    return !packageId.empty() && packageId != "." && packageId != ".." && packageId.find('/') == std::string::npos &&
           packageId.find('\0') == std::string::npos;
}

}  // namespace Korvane::Updater
