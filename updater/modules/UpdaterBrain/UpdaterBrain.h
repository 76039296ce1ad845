// The update brain's interface: answers the update requests of local clients
// and peer updaters, refreshes the update indexes and manages the package
// cache. Every operation may be called from any thread; none waits for a
// download (a package not cached yet is answered with 503 and fetched in the
// background).
//
// The brain is owned and destroyed by the module framework through Module;
// this interface has no virtual destructor and is never deleted through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/HttpResult.h"
#include "model/UpdateResponse.h"

namespace Korvane::Updater {

class UpdaterBrain {
public:
    // A client's question about a product. guid, os and arch are kept as the
    // client sent them (normalised later by the lookup).
    struct ProductRequest {
        ProductRequest(const std::string& guid, const std::string& version, const std::string& os,
                       const std::string& arch, const std::string& lang, bool version_on_match)
            : guid(guid), version(version), os(os), arch(arch), lang(lang), version_on_match(version_on_match) {}

        std::string guid;
        std::string version;  // installed version text
        std::string os;
        std::string arch;
        std::string lang;  // empty when the client sent none
        // When set, the lookup takes exactly the build named by version and
        // the "latest already installed" test is skipped.
        bool version_on_match;
    };

    // A client's question about a component of a product.
    struct ComponentRequest {
        ComponentRequest(const ProductRequest& product, const std::string& componentId,
                         const std::string& componentVersion, bool version_on_match)
            : product(product),
              componentId(componentId),
              componentVersion(componentVersion),
              version_on_match(version_on_match) {}

        ProductRequest product;
        std::string componentId;
        std::string componentVersion;  // installed component version text
        // The component's own flag: exact lookup of componentVersion, no
        // "latest already installed" test.
        bool version_on_match;
    };

    // Caller-owned out-record of the update operations, filled on 201.
    struct UpdateResult {
        std::int32_t type = 0;  // 0 full package, 1 patch
        std::string path;       // full path of the cached package file
        std::string version;    // text form of the version the package brings
    };

    struct UpdaterStatus {
        std::uint64_t cache_usage = 0;  // bytes of the cached packages
        std::uint64_t cache_size = 0;   // configured cache limit in bytes
    };

    // Newest full product package for the request: 200 when the installed
    // version is the latest, 201 with *result filled when the package is
    // ready, 503 with the remote size while it is fetched, 404 when unknown,
    // 403 when misconfigured, 500 after a failure.
    virtual UpdateResponse UpdateProduct(const ProductRequest& request, UpdateResult* result) = 0;
    // As UpdateProduct for a component; a patch for the installed version
    // is preferred to the full component.
    virtual UpdateResponse UpdateComponent(const ComponentRequest& request, UpdateResult* result) = 0;
    // Whether a newer component exists, without registering or fetching it.
    virtual UpdateResponse CheckForAvailableUpdateComponent(const ComponentRequest& request, UpdateResult* result) = 0;
    // Magnet link of a shared package (agent mode only); 201 with magnet set
    // when the package is shared, 503 while it is being prepared.
    virtual HttpResult GetMagnet(const std::string& packageId, std::string& magnet) = 0;
    // Appends the packageId of every stored package; does not clear ids.
    virtual void RequestAvailablePackages(std::vector<std::string>& ids) = 0;
    // The service's version text, "0.0.1.537".
    virtual std::string GetUpdaterVersion() const = 0;
    // Fills the bytes in the cache and the configured cache limit.
    virtual void GetStatus(UpdaterStatus* status) = 0;
    // Deletes every cached package whose task is not running.
    virtual void DropCache() = 0;
    // Reads the settings again, rebuilds the catalogue from fresh indexes
    // and restarts the periodic jobs.
    virtual void ReloadSettings() = 0;
    // Refreshes every configured index on the calling thread; true when
    // every one refreshed (an index the server reports unchanged counts),
    // false when any failed or the refresh ended by shutdown.
    virtual bool UpdateIndexesSync(bool force) = 0;
    // Refreshes one configured index on the calling thread; false when the
    // URL is not configured, on shutdown or when the refresh failed.
    virtual bool UpdateIndexSync(const std::string& url, bool force) = 0;

protected:
    UpdaterBrain() = default;
    ~UpdaterBrain() = default;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// The module factory: a new UpdaterBrainImpl, owned by the module registry.
Module* CreateUpdaterBrain();

}  // namespace Korvane::Bax
