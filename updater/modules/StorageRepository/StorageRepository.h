// The package repository: the catalogue built from the update indexes
// (products with their platforms, components, patches, index URLs) and the
// record of the cached packages, kept in the SQLite file "index.db" of the
// working folder.
//
// Thread-safe: every operation except StartRepositoryRebuilding and
// StopRepositoryRebuilding runs under one repository lock. Those two, and
// CleanupAll, manage the catalogue transaction and must be called by one
// thread at a time (the brain calls them under its request lock).
//
// SQLite failures are thrown as Korvane::Bax::SQLException with SQLite's
// result code (19 for a second insert of a stored key); every statement is
// left reset with no bindings, whether the operation worked or not. Texts
// reach SQL only as bound parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/Component.h"
#include "model/Package.h"
#include "model/Patch.h"
#include "model/Product.h"

namespace Korvane::Updater {

class StorageRepository {
public:
    virtual ~StorageRepository() = default;

    // Opens the catalogue transaction (nothing when one is open).
    virtual void StartRepositoryRebuilding() = 0;
    // Commits it (nothing when none is open). The transaction belongs to the
    // connection: every write made meanwhile, by any thread, goes with it.
    // When the COMMIT fails, the transaction is over all the same (rolled
    // back, by SQLite or here) and the failure is thrown.
    virtual void StopRepositoryRebuilding() = 0;
    // Row id (low 16 bits) of the URL in the indices table; the same URL
    // always gets the same id.
    virtual std::uint16_t InsertIndex(const std::string& url) = 0;
    // Also creates the platform row of the first build of a platform.
    virtual void InsertProduct(const Product* product, std::uint16_t indexId) = 0;
    // Inserts neither a platform row nor the component's patches.
    virtual void InsertComponent(const Component* component, std::uint16_t indexId) = 0;
    virtual void InsertPatch(const Patch* patch, std::uint16_t indexId) = 0;
    // Stores the package with only the file names of filename and dst_file;
    // replaces a row with the same packageId or file name, so its access and
    // creation times start again.
    virtual void InsertPackage(const Package* package) = 0;
    // Sets the stored dst_file (its file name) and magnet.
    virtual void UpdatePackage(const Package* package) = 0;
    virtual void DeletePackage(const std::string& packageId) = 0;
    virtual void UpdateAccessTime(const std::string& packageId) = 0;
    // Sum of the sizes of the stored packages; 0 when there are none. Cheap:
    // the sum is kept in memory and read without the repository lock.
    virtual std::uint64_t GetCacheSize() = 0;
    // Deletes the catalogue of every index and every platform row (packages
    // stay), inside a transaction that also commits one opened before.
    virtual void CleanupAll() = 0;
    // Deletes the products, components and patches of one index.
    virtual void CleanupIndex(std::uint16_t indexId) = 0;
    // Deletes the platform rows that no product or component row names
    // (their products left every index), so the table does not grow with
    // every retired product.
    virtual void DeleteUnusedPlatforms() = 0;
    // The stored record, or the empty one when the packageId is not stored.
    virtual Product QueryProduct(const std::string& packageId) = 0;
    virtual Component QueryComponent(const std::string& packageId) = 0;
    // The newest build for the pattern's productId, platform and lang (at
    // most one).
    virtual std::vector<Product> QueryProducts(const Product& pattern) = 0;
    // Every version of the component for the pattern's product platform,
    // newest first.
    virtual std::vector<Component> QueryComponents(const Product& pattern, const std::string& componentId) = 0;
    // Package reads return filename and dst_file joined with the cache
    // folder current at the time of the call (an empty dst_file stays empty).
    // They throw once the repository has been finished.
    virtual std::vector<Package> QueryPackages(bool byAccessTime) = 0;
    virtual Package QueryPackage(const std::string& packageId) = 0;
    virtual Patch QueryPatch(const std::string& packageId) = 0;
    virtual std::vector<Patch> QueryPatches(const std::string& componentPackageId) = 0;
    // Every package that has been stored for at least that many days of
    // real time: its age counts the time the repository was open on the
    // boot clock, and the time between runs only as far as the wall clock
    // moved beyond the highest time it showed before, so that a wrong wall
    // clock never makes a package old (see StorageRepositorySQLImpl.h).
    // Storing a package again starts its age anew.
    virtual std::vector<Package> QueryExpiredComponents(std::uint32_t days) = 0;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// A new, uninitialised repository module; the module framework owns it.
Module* CreateStorageRepository();

}  // namespace Korvane::Bax
