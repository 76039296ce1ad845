/*
 * Reads the JSON update index from disk and turns it into flat lists of products and components.
 * The constructor does the whole job: the text is read, its nesting depth checked, then parsed;
 * the version is taken first, and with headerOnly the work stops there. Otherwise the walk goes
 * from product to operating system to architecture, and each architecture can yield product
 * versions and components, a component carrying its patches. A missing required field or a value
 * of the wrong type ends the whole parse with an exception, while an entry with a malformed hash
 * is left out with a warning.
 */
#include "modules/UpdaterBrain/impl/UpdateIndexParser.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "logger/Log.h"
#include "utils/JsonNesting.h"

namespace Korvane::Updater {
namespace {

using Json = nlohmann::json;

// Walks a list value: an array element by element, null as nothing, an
// object over its member values (in the byte-wise order of their keys), any
// other single value as one element.
template <typename Visit>
void ForEachElement(const Json& list, Visit&& visit) {
    if (list.is_null()) {
        return;
    }
    // An object is taken as a map of elements, not as one element. A lone product {"id": "x"} in
    // place of the list is visited as the text "x", and Require then throws because that is no
    // object.
    if (list.is_array() || list.is_object()) {
        for (const Json& element : list) {
            visit(element);
        }
        return;
    }
    visit(list);
}

// The element must be an object that holds key; otherwise the parse ends
// with "<key> does not exist <context>".
const Json& Require(const Json& element, const char* key, const std::string& context) {
    if (!element.is_object()) {
        throw std::runtime_error(std::string(key) + " does not exist " + context);
    }
    const auto found = element.find(key);
    // Only absence counts: a member that is present but null is returned, so "os": null passes
    // here and is then walked as an empty list.
    if (found == element.end()) {
        throw std::runtime_error(std::string(key) + " does not exist " + context);
    }
    // The reference points into the parsed document and is valid only while that document lives.
    return *found;
}

std::string RequireText(const Json& element, const char* key, const std::string& context) {
    // A value that is not a string ends the parse with the library's type error, which does not
    // carry the context text.
    return Require(element, key, context).get<std::string>();
}

// For optional members: a value that is not an object answers false instead of throwing. A member
// set to null still counts as present.
bool Has(const Json& element, const char* key) { return element.is_object() && element.contains(key); }

// A SHA-256 in hex: 64 hex digits, either case.
bool IsSha256Hex(const std::string& hash) {
    if (hash.size() != 64) return false;
    for (const char c : hash) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter) return false;
    }
    return true;
}

// Departs from the documented parser, which takes any hash text: a package
// whose hash is not a SHA-256 can never pass the check after its download,
// so it would be fetched in full again and again. Such an entry is refused
// here with one warning naming it; the rest of the index loads.
bool AcceptHash(const std::string& hash, const std::string& entry) {
    if (IsSha256Hex(hash)) return true;
    // The cut at 80 characters keeps a huge hash text from flooding the log, yet shows one
    // slightly over 64 in full.
    KLOG(warning, "UpdaterBrain") << "index entry " << entry << " refused: its hash '" << hash.substr(0, 80)
                                  << "' is not 64 hex digits";
    return false;
}

void ParsePatches(const Json& patches, const std::string& componentId, Component& component) {
    const std::string context = "error in patch " + componentId;
    ForEachElement(patches, [&](const Json& patch) {
        std::string baseVersion = RequireText(patch, "base_version", context);
        std::string hash = RequireText(patch, "hash", context);
        std::string url = RequireText(patch, "url", context);
        // The three fields are required before the hash is judged, so a patch lacking its url ends
        // the parse even if its hash would have been refused. A refused hash costs this patch
        // alone; the component keeps its others.
        if (!AcceptHash(hash, "patch " + componentId + " " + component.version.ToString() + " from " + baseVersion)) {
            return;
        }
        // The patch takes its packageId from the component, which is why the component is built
        // before its patches are read.
        component.patches.emplace_back(component.packageId, baseVersion, hash, url);
    });
}

void ParseComponents(const Json& list, const std::string& productId, const Platform& platform,
                     std::vector<Component>& components) {
    ForEachElement(list, [&](const Json& object) {
        const std::string componentId = RequireText(object, "id", "no component id within " + productId);
        const std::string context = "error in component " + componentId;
        const std::string name = RequireText(object, "name", context);
        // A component without versions is valid and adds nothing, but its id and name have been
        // required by then.
        if (!Has(object, "versions")) {
            return;
        }
        ForEachElement(object["versions"], [&](const Json& entry) {
            const std::string version = RequireText(entry, "version", context);
            const std::string hash = RequireText(entry, "hash", context);
            const std::string url = RequireText(entry, "url", context);
            const std::string productVersions = RequireText(entry, "product_version", context);
            // Returning here drops the patches of this version too, and they are not examined at
            // all.
            if (!AcceptHash(hash, "component " + componentId + " " + version + " of " + productId)) return;
            Component component(componentId, productId, platform, Version::Parse(version), name, hash, productVersions,
                                url);
            if (Has(entry, "patches")) {
                ParsePatches(entry["patches"], componentId, component);
            }
            // Each accepted version becomes a Component of its own. It is moved into the list
            // last, once its patches are attached.
            components.push_back(std::move(component));
        });
    });
}

void ParseProductVersions(const Json& list, const std::string& productId, const std::string& name,
                          const Platform& platform, std::vector<Product>& products) {
    const std::string context = "error in " + productId;
    ForEachElement(list, [&](const Json& entry) {
        const std::string version = RequireText(entry, "version", context);
        const std::string hash = RequireText(entry, "hash", context);
        const std::string url = RequireText(entry, "url", context);
        // A missing lang gives an empty text, but "lang": null is present and ends the parse with
        // a type error.
        const std::string lang = Has(entry, "lang") ? entry["lang"].get<std::string>() : "";
        if (!AcceptHash(hash, "product " + productId + " " + version + " " + platform.os + " " + platform.arch)) {
            return;
        }
        products.emplace_back(productId, platform, Version::Parse(version), name, hash, url, lang);
    });
}

// Appends to both lists, one platform at a time: a product with two systems of two architectures
// each is walked as four platforms, and a version listed under all four gives four Product
// entries. The keys "os" and "arch" must exist; "versions" and "components" may be missing.
void ParseProduct(const Json& product, std::vector<Product>& products, std::vector<Component>& components) {
    const std::string productId = RequireText(product, "id", "no product id");
    const std::string name = RequireText(product, "name", "no name for product " + productId);
    const Json& systems = Require(product, "os", "no os section for product " + productId);
    ForEachElement(systems, [&](const Json& system) {
        const std::string osType = RequireText(system, "os_type", "no os_type for product " + productId);
        const Json& archs = Require(system, "arch", "not arch for product " + productId);
        ForEachElement(archs, [&](const Json& arch) {
            const std::string archType = RequireText(arch, "arch_type", "no arch_type within os " + osType);
            const Platform platform(osType, archType);
            if (Has(arch, "versions")) {
                ParseProductVersions(arch["versions"], productId, name, platform, products);
            }
            if (Has(arch, "components")) {
                ParseComponents(arch["components"], productId, platform, components);
            }
        });
    });
}

}  // namespace

UpdateIndexParser::UpdateIndexParser(const char* path, bool headerOnly) {
    const auto started = std::chrono::steady_clock::now();
    // An exception from here leaves the constructor, so no half-filled parser object ever reaches
    // the caller, and the timing line below is logged only after success.
    ParseUpdateIndex(path, headerOnly);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    KLOG(info, "UpdaterBrain") << "index parsed in " << elapsed.count() << " ms.";
}

void UpdateIndexParser::ParseUpdateIndex(const char* path, bool headerOnly) {
    std::ifstream stream(path, std::ios::binary);
    // Any failure to open the file, not just its absence, is reported with this exception.
    if (!stream.is_open()) {
        throw UpdateIndexNotExists();
    }
    const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    // The depth is measured on the raw text, so an index nested too deeply is turned away before a
    // tree is built from it.
    if (!Korvane::Bax::Utils::JsonNestingWithin(text)) {
        throw std::runtime_error("update index nested deeper than " +
                                 std::to_string(Korvane::Bax::Utils::kMaxJsonNesting) + " levels");
    }
    // Must not be const: operator[] with a missing key is undefined on a const value, while here
    // it inserts null, which get then rejects. Malformed JSON throws from parse itself.
    Json root = Json::parse(text);
    // Inserting member access: a root that is not an object, or a missing or
    // non-string "version", ends the parse with the library's type error.
    version = root["version"].get<std::string>();
    // Optional and used only for the log, yet a release_date that is not a string still ends the
    // parse, with headerOnly too.
    if (root.contains("release_date")) {
        const std::string releaseDate = root["release_date"].get<std::string>();
        KLOG(debug, "UpdaterBrain") << "version: " << version << ", release_date: " << releaseDate;
    }
    // The whole text has been parsed by now, so headerOnly saves the walk over the products, not
    // the reading. A missing "products" goes unnoticed in this mode.
    if (headerOnly) {
        return;
    }
    if (!root.contains("products")) {
        throw std::runtime_error("products does not exist invalid update index");
    }
    ForEachElement(root["products"], [&](const Json& product) { ParseProduct(product, products, components); });
}

}  // namespace Korvane::Updater
