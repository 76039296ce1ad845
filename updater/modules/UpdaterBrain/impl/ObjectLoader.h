// The update brain's read-only lookup over the catalogue in index.db: which
// product or component build answers a client's request, which patch brings
// the client's installed component up to it, and where a catalogued package
// is downloaded from.
//
// Holds no lock and no mutable state: safe to call from several threads at
// once (the repository serialises its own statements). Every operation
// returns records by value; "not found" is the empty record (empty
// identifying fields), never an error. Exceptions of the repository reach the
// caller.
//
// Version patterns from the index are ECMAScript regular expressions matched
// case-insensitively against the whole version text. A pattern that does not
// compile, fails while matching or is longer than kMaxPatternLength only
// removes its own row from the candidates (logged at error level).
#pragma once

#include <cstddef>
#include <string>

#include "model/Component.h"
#include "model/Package.h"
#include "model/Patch.h"
#include "model/Product.h"
#include "model/Version.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"

namespace Korvane::Updater {

class StorageRepository;

enum class PatternMatch { Match, NoMatch, Invalid };

// Matches `text` as a whole against the version pattern `pattern`
// (ECMAScript, ignoring case); on Invalid, `error` says why (a pattern that
// does not compile, is longer than ObjectLoader::kMaxPatternLength or fails
// while matching).
PatternMatch MatchVersionPattern(const std::string& pattern, const std::string& text, std::string& error);

class ObjectLoader {
public:
    // Longest version pattern handed to the regular-expression engine; its
    // complexity limit grows with the square of the pattern's length.
    static constexpr std::size_t kMaxPatternLength = 1024;
    // Longest client version text matched against a pattern.
    static constexpr std::size_t kMaxVersionTextLength = 256;

    // `repository` is not owned and must outlive the loader.
    explicit ObjectLoader(StorageRepository* repository) : repository_(repository) {}

    // The newest catalogued build of the requested product, platform and
    // language; with version_on_match exactly the requested version instead.
    Product FindProduct(const UpdaterBrain::ProductRequest& request) const;

    // The newest catalogued version of the component whose product-versions
    // pattern accepts the client's product version text; with the component's
    // own version_on_match exactly the requested component version instead.
    Component FindComponent(const UpdaterBrain::ComponentRequest& request) const;

    // A patch of the component `componentPackageId` whose base-version
    // pattern accepts the text form of `installedVersion`.
    Patch FindPatch(const Version& installedVersion, const std::string& componentPackageId) const;

    // Url and hash of the product, component or patch with that packageId,
    // looked up in that order. False, with both outputs untouched, when none.
    bool FindUrlHash(const std::string& packageId, std::string& url, std::string& hash) const;

    // The cached-package row of the component's packageId, or the empty Package.
    Package FindPackage(const Component& component) const;
    // The cached-package row of `packageId`, or the empty Package.
    Package FindPackage(const std::string& packageId) const;

private:
    StorageRepository* repository_;
};

}  // namespace Korvane::Updater
