// One build of a product in one language for one platform, as an update
// index lists it. A plain value; safe to copy between threads.
#pragma once

#include <string>

#include "model/Platform.h"
#include "model/Version.h"

namespace Korvane::Updater {

struct Product {
    // The empty product: empty texts (packageId included), version 0.0.0.0.
    Product() = default;
    // Lower-cases productId, hash and lang, keeps displayName and url, and
    // derives packageId = productId + os + arch + version text + lang with
    // every "." replaced by "-".
    Product(const std::string& productId, const Platform& platform, const Version& version,
            const std::string& displayName, const std::string& hash, const std::string& url, const std::string& lang);

    std::string productId;
    std::string displayName;
    Version version;
    Platform platform;
    std::string hash;
    std::string packageId;
    std::string url;
    std::string lang;
};

}  // namespace Korvane::Updater
