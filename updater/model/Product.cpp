#include "model/Product.h"

#include "model/TextRules.h"

namespace Korvane::Updater {

Product::Product(const std::string& productId, const Platform& platform, const Version& version,
                 const std::string& displayName, const std::string& hash, const std::string& url,
                 const std::string& lang)
    : productId(ToLowerAscii(productId)),
      displayName(displayName),
      version(version),
      platform(platform),
      hash(ToLowerAscii(hash)),
      url(url),
      lang(ToLowerAscii(lang)) {
    // Runs after the initialisers; this-> reads the normalised members, not the raw parameters of
    // the same names.
    packageId =
        DotsToDashes(this->productId + this->platform.os + this->platform.arch + this->version.ToString() + this->lang);
}

}  // namespace Korvane::Updater
