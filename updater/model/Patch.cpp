/*
 * Builds a patch record whose packageId comes from parts already normalised: "Comp" with "2.*"
 * gives "comppatch2-*".
 */
#include "model/Patch.h"

#include "model/TextRules.h"

namespace Korvane::Updater {

Patch::Patch(const std::string& componentPackageId, const std::string& baseVersion, const std::string& hash,
             const std::string& url)
    : baseVersion(baseVersion),
      hash(ToLowerAscii(hash)),
      componentPackageId(ToLowerAscii(componentPackageId)),
      url(url) {
    // Here this-> picks the lowered member over the raw parameter of the same name.
    packageId = DotsToDashes(this->componentPackageId + "patch" + this->baseVersion);
}

}  // namespace Korvane::Updater
