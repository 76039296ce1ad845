// One version of an add-on component of a product for one platform, with
// the patches that produce it. A plain value; safe to copy between threads.
#pragma once

#include <string>
#include <vector>

#include "model/Patch.h"
#include "model/Platform.h"
#include "model/Version.h"

namespace Korvane::Updater {

struct Component {
    // The empty component: empty texts (componentId and packageId included),
    // version 0.0.0.0, no patches.
    Component() = default;
    // Lower-cases componentId, productId, hash and productVersions, keeps
    // displayName and url, and derives packageId = productId + os + arch +
    // componentId + version text with every "." replaced by "-". The list
    // of patches starts empty.
    Component(const std::string& componentId, const std::string& productId, const Platform& platform,
              const Version& version, const std::string& displayName, const std::string& hash,
              const std::string& productVersions, const std::string& url);

    std::string displayName;
    std::string componentId;
    Version version;
    std::string hash;
    Platform platform;
    std::string productId;
    std::string productVersions;
    std::string packageId;
    std::string url;
    std::vector<Patch> patches;
};

}  // namespace Korvane::Updater
