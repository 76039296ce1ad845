/*
 * Turns client requests into repository queries and picks the record that answers them. Exact
 * lookups build a record from the request and query by its packageId. Component searches by
 * product version, and patch searches, instead walk candidate rows and return the first whose
 * stored pattern accepts a version text, so the repository's row order decides between several
 * matches. Both walks share one matcher, which reports a bad pattern as a result value rather than
 * an exception, so one faulty row cannot end the search.
 */
#include "modules/UpdaterBrain/impl/ObjectLoader.h"

#include <stdexcept>

#include <boost/regex.hpp>

#include "logger/Log.h"
#include "model/Platform.h"
#include "model/TextRules.h"
#include "modules/StorageRepository/StorageRepository.h"

namespace Korvane::Updater {
namespace {

constexpr const char* kChannel = "ObjectLoader";

}  // namespace

// Patterns come from update servers, so they run on Boost's non-recursive
// engine: a match that passes its complexity limit or its stack ends as
// Invalid instead of stalling or overflowing. ECMAScript's line rules: "^"
// and "$" only at the ends of the text, "." matches no line break.
PatternMatch MatchVersionPattern(const std::string& pattern, const std::string& text, std::string& error) {
    // Checked before compiling, so an oversized pattern never reaches the engine: 1024 characters
    // pass, 1025 do not.
    if (pattern.size() > ObjectLoader::kMaxPatternLength) {
        error = "pattern longer than " + std::to_string(ObjectLoader::kMaxPatternLength) + " characters";
        return PatternMatch::Invalid;
    }
    try {
        const boost::regex expression(pattern, boost::regex::ECMAScript | boost::regex::icase | boost::regex::no_mod_m);
        // The whole text has to match, so the pattern "1\.2" accepts "1.2" but not "1.2.3"; a
        // prefix rule needs an explicit tail such as "1\.2\..*".
        return boost::regex_match(text, expression, boost::match_default | boost::match_not_dot_newline)
                   ? PatternMatch::Match
                   : PatternMatch::NoMatch;
    } catch (const std::runtime_error& e) {
        // Boost's regex_error derives from std::runtime_error, so this one handler covers both a
        // failed compile and a match given up halfway.
        error = e.what();
        return PatternMatch::Invalid;
    }
}

Product ObjectLoader::FindProduct(const UpdaterBrain::ProductRequest& request) const {
    KLOG(debug, kChannel) << "Request - product_guid '" << request.guid << "' current_version '" << request.version
                          << "' os '" << request.os << "' arch '" << request.arch << "' ";
    // Serves only as a search key, hence the empty strings; its packageId, read below, is not
    // passed in but comes out of construction.
    const Product wanted(request.guid, Platform(request.os, request.arch), Version::Parse(request.version), "", "", "",
                         request.lang);
    if (request.version_on_match) return repository_->QueryProduct(wanted.packageId);

    auto rows = repository_->QueryProducts(wanted);
    if (rows.empty()) return Product();
    // Only the first row is used, so "newest" holds only as long as QueryProducts returns the
    // newest build first.
    return *rows.begin();
}

Component ObjectLoader::FindComponent(const UpdaterBrain::ComponentRequest& request) const {
    const UpdaterBrain::ProductRequest& product = request.product;
    KLOG(debug, kChannel) << "Request - product_guid '" << product.guid << "' current_version '" << product.version
                          << "' os '" << product.os << "' arch '" << product.arch << "' "
                          << "component name '" << request.componentId << "' component_version '"
                          << request.componentVersion << "'";
    const Platform platform(product.os, product.arch);
    // This is the component's own flag, not the one in request.product. The exact lookup returns
    // before the length check and the patterns, so the product version has no say in it.
    if (request.version_on_match) {
        const Component wanted(request.componentId, product.guid, platform, Version::Parse(request.componentVersion),
                               "", "", "", "");
        return repository_->QueryComponent(wanted.packageId);
    }

    // The patterns see the product version exactly as the client sent it.
    const std::string& productVersion = product.version;
    // A text of 256 characters is still matched; one of 257 yields the empty Component, which
    // callers cannot tell from "not found".
    if (productVersion.size() > kMaxVersionTextLength) {
        KLOG(error, kChannel) << "Invalid product version of component " << request.componentId << ": longer than "
                              << kMaxVersionTextLength << " characters";
        return Component();
    }

    // The query gets the parsed version, while the patterns below get the raw text.
    const Product owner(product.guid, platform, Version::Parse(productVersion), "", "", "", product.lang);
    // The first accepting row wins: with patterns "2\..*" then "1\..*", version "1.5" skips the
    // first row and returns the second.
    for (auto& row : repository_->QueryComponents(owner, ToLowerAscii(request.componentId))) {
        std::string error;
        switch (MatchVersionPattern(row.productVersions, productVersion, error)) {
            case PatternMatch::Match:
                KLOG(debug, kChannel) << "Component " << row.componentId << " is applicable to product version "
                                      << productVersion;
                // The row belongs to the temporary result list, which dies on return, so it can be
                // moved out; it must not be read after this.
                return std::move(row);
            case PatternMatch::NoMatch:
                KLOG(debug, kChannel) << "Component " << row.componentId << " is not applicable to product version "
                                      << productVersion;
                break;
            case PatternMatch::Invalid:
                KLOG(error, kChannel) << "Invalid productVersions regex in component " << row.componentId << ": "
                                      << error;
                // Leaves only the switch, so the loop goes on to the next row, just as after
                // NoMatch.
                break;
        }
    }
    return Component();
}

Patch ObjectLoader::FindPatch(const Version& installedVersion, const std::string& componentPackageId) const {
    // Patterns here see the version as ToString writes it, not a client's original spelling as in
    // FindComponent.
    const std::string installed = installedVersion.ToString();
    KLOG(debug, kChannel) << "Request - base_version '" << installed << "' guid '" << componentPackageId << "'";
    // As with components, the first accepting row is returned and later ones are not examined.
    for (auto& row : repository_->QueryPatches(componentPackageId)) {
        std::string error;
        switch (MatchVersionPattern(row.baseVersion, installed, error)) {
            case PatternMatch::Match:
                KLOG(debug, kChannel) << "Component " << row.componentPackageId << " is applicable for patch "
                                      << row.packageId;
                return std::move(row);
            case PatternMatch::NoMatch:
                KLOG(debug, kChannel) << "Component " << componentPackageId << " is not applicable for patch "
                                      << row.packageId;
                break;
            case PatternMatch::Invalid:
                KLOG(error, kChannel) << "Invalid baseVersion regex in patch " << row.packageId << ": " << error;
                break;
        }
    }
    return Patch();
}

bool ObjectLoader::FindUrlHash(const std::string& packageId, std::string& url, std::string& hash) const {
    // A hit is judged by the record's identifying field, not by its url or hash, so a found record
    // with an empty url still returns true.
    if (auto product = repository_->QueryProduct(packageId); !product.packageId.empty()) {
        url = product.url;
        hash = product.hash;
        return true;
    }
    if (auto component = repository_->QueryComponent(packageId); !component.componentId.empty()) {
        url = component.url;
        hash = component.hash;
        return true;
    }
    if (auto patch = repository_->QueryPatch(packageId); !patch.packageId.empty()) {
        url = patch.url;
        hash = patch.hash;
        return true;
    }
    return false;
}

Package ObjectLoader::FindPackage(const Component& component) const {
    KLOG(debug, kChannel) << "Request package for '" << component.packageId;
    // Only the packageId is used; the component's other fields do not affect the result.
    return repository_->QueryPackage(component.packageId);
}

Package ObjectLoader::FindPackage(const std::string& packageId) const { return repository_->QueryPackage(packageId); }

}  // namespace Korvane::Updater
