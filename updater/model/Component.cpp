/*
 * Builds a component with normalised identifiers and derives its package id from them.
 */
#include "model/Component.h"

#include "model/TextRules.h"

namespace Korvane::Updater {

Component::Component(const std::string& componentId, const std::string& productId, const Platform& platform,
                     const Version& version, const std::string& displayName, const std::string& hash,
                     const std::string& productVersions, const std::string& url)
    : displayName(displayName),
      componentId(ToLowerAscii(componentId)),
      version(version),
      hash(ToLowerAscii(hash)),
      platform(platform),
      productId(ToLowerAscii(productId)),
      productVersions(ToLowerAscii(productVersions)),
      url(url) {
    packageId = DotsToDashes(this->productId + this->platform.os + this->platform.arch + this->componentId +
                             this->version.ToString());
}

}  // namespace Korvane::Updater
