// The update brain's settings reload and cache management: expiry by age,
// clean-up by size, dropping the whole cache and moving cached files into a
// new cache folder.
//
// What may be deleted is decided by DeletionRules; every deletion of a
// package goes through DeletePackageInProgress under packages.Lock(), which
// leaves alone a package whose job is running.
#include "modules/UpdaterBrain/impl/UpdaterBrainImpl.h"

#include <set>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/Configurator/Configurator.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/UpdaterBrain/impl/DeletionRules.h"
#include "modules/UpdaterBrain/impl/UpdateIndexParser.h"
#include "scheduler/Scheduler.h"
#include "utils/FSHelpers.h"
#include "utils/PartialFiles.h"
#include "utils/Utils.h"

namespace Korvane::Updater {
namespace {

constexpr char kChannel[] = "UpdaterBrain";

// Moves `source` to `destination` by renaming it. A destination that exists
// (of any type) counts as done and nothing is moved.
bool MoveFile(const std::string& source, const std::string& destination) {
    try {
        if (boost::filesystem::exists(boost::filesystem::symlink_status(destination))) return true;
        boost::filesystem::rename(source, destination);
        return true;
    } catch (const std::exception& e) {
        KLOG(debug, kChannel) << "Error while moving file:" << e.what();
        return false;
    }
}

// "a/b/", "a/b/." and "a//b" name the same folder as "a/b".
boost::filesystem::path FolderForm(const boost::filesystem::path& path) {
    boost::filesystem::path normal = path.lexically_normal();
    if (normal.filename() == "." && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

void UpdaterBrainImpl::ReloadSettings() {
    // The new scheduler gets its jobs before requestMutex is taken: adding a
    // job waits for the scheduler's lock, which the scheduler thread holds
    // while a job runs, and the expiry job waits for requestMutex. Its jobs
    // are first due one period from now; an expiry job due before the reload
    // is done simply waits for it.
    auto fresh = std::make_unique<Tarvik::Scheduler>();
    auto expiry = std::make_shared<Tarvik::EveryTask>(expiryPeriod_, [this] {
        MutexLock lock(requestMutex);
        DeleteExpiredCache();
    });
    const auto refreshPeriod = std::chrono::minutes(configurator->GetServerRetryInterval());
    auto refresh = std::make_shared<Tarvik::EveryTask>(
        std::chrono::duration_cast<std::chrono::microseconds>(refreshPeriod), [this] { UpdateIndexes(); });
    fresh->add_task(expiry->get_new_time(), expiry);
    fresh->add_task(refresh->get_new_time(), refresh);

    // Declared before the lock, so destroyed after it is released: the
    // replaced scheduler (or, when a step below throws, the unused new one)
    // waits for a job under way, and its expiry job takes requestMutex.
    std::unique_ptr<Tarvik::Scheduler> replaced;
    MutexLock requestLock(requestMutex);

    btEngine->ReloadSettings();
    cacheSizeLimit = configurator->GetCacheSize();
    {
        // The catalogue is empty from the wipe on; package checks see that
        // as pending once the indexes are marked.
        CatalogueRewrite rewrite(*this);
        storageRepository->CleanupAll();
        loadedIndexes_.clear();
        MutexLock lock(indexesMutex);
        ++indexGeneration_;
        for (auto& [url, entry] : indexes) {
            entry.unlisted = true;
            entry.version.clear();
            entry.retryDelay = {};
            entry.retryAt.reset();
        }
    }
    {
        PackageTable::Hold hold(packages);
        PacketsMove();
    }
    DeleteExpiredCache();
    CacheCleanup();
    UpdateIndexes();

    replaced = std::move(scheduler);
    scheduler = std::move(fresh);
}

void UpdaterBrainImpl::SweepCacheAtStart() {
    // Departs from the documented start, which trusts the stored rows and
    // leaves the folders alone: a killed download left its bytes behind for
    // good, and a row whose file is gone kept counting in the cache usage.
    // What may go is decided by DeletionRules: the partial folder's
    // contents, the rows without their file with the torrent files they
    // name, and resume files of no kept row; nothing for its name alone.
    namespace fs = boost::filesystem;
    try {
        const std::string cache = configurator->GetCacheSettings().path;
        std::string working = configurator->GetWorkingSettings().path;
        if (working.empty()) working = ".";
        EmptyPartialFolder(Bax::PartialFolderOf(FolderForm(fs::absolute(cache)).string()));

        std::set<std::string> keptHashes;  // the torrents of the kept rows
        for (const Package& row : storageRepository->QueryPackages(false)) {
            boost::system::error_code error;
            const bool regular = fs::is_regular_file(fs::symlink_status(row.filename, error));
            const std::uint64_t size = regular ? fs::file_size(row.filename, error) : 0;
            if (DeletionRules::RowKeptAtStart(regular && !error, size, row.size)) {
                if (std::string hash = DeletionRules::MagnetHash(row.magnet); !hash.empty()) {
                    keptHashes.insert(std::move(hash));
                }
                continue;
            }
            KLOG(warning, kChannel) << "stored package '" << row.packageId << "' has no file of " << row.size
                                    << " bytes at '" << row.filename << "': its row is dropped";
            storageRepository->DeletePackage(row.packageId);
            // The row names its torrent file: the updater made it.
            if (DeletionRules::TorrentFileRemovedWithRow(row.dst_file)) RemoveRegularFile(row.dst_file);
        }
        RemoveStaleResumeFiles(fs::absolute(working), keptHashes);
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "the cache was not swept at start: " << e.what();
    }
}

void UpdaterBrainImpl::EmptyPartialFolder(const boost::filesystem::path& folder) {
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) return;
    // Only a folder the updater made is emptied: never one reached through
    // a link, nor another user's.
    std::string why;
    if (!Bax::EnsurePrivateFolder(folder.string(), why)) {
        KLOG(warning, kChannel) << "the partial downloads are not removed: " << why;
        return;
    }
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!DeletionRules::RemovedAtStart(DeletionRules::Place::PartialFolder, name)) continue;
        boost::system::error_code failed;
        fs::remove_all(it->path(), failed);  // a link is removed, never followed
        if (failed) {
            KLOG(warning, kChannel) << "cannot remove '" << it->path().string() << "': " << failed.message();
        } else {
            KLOG(info, kChannel) << "removed partial download '" << it->path().string() << "' at start";
        }
    }
}

void UpdaterBrainImpl::RemoveStaleResumeFiles(const boost::filesystem::path& folder,
                                              const std::set<std::string>& keptHashes) {
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!DeletionRules::ResumeRemovedAtStart(it->path().filename().string(), keptHashes)) continue;
        RemoveRegularFile(it->path().string());
    }
}

void UpdaterBrainImpl::RemoveRegularFile(const std::string& path) {
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    // Only a plain file: a folder or link of that name was never the updater's.
    if (fs::symlink_status(path, error).type() != fs::regular_file) return;
    if (fs::remove(path, error)) {
        KLOG(info, kChannel) << "removed '" << path << "' at start";
    } else {
        KLOG(warning, kChannel) << "cannot remove '" << path << "': " << error.message();
    }
}

void UpdaterBrainImpl::DropCache() {
    if (shutdown) return;
    ScopeTracer tracer(Severity::debug, "DropCache", kChannel);
    MutexLock requestLock(requestMutex);
    const std::vector<Package> stored = storageRepository->QueryPackages(false);
    KLOG(debug, kChannel) << stored.size() << " cached components";
    PackageTable::Hold hold(packages);
    for (const Package& package : DeletionRules::Dropped(stored)) DeletePackageInProgress(package);
}

void UpdaterBrainImpl::DeleteExpiredCache() {
    if (shutdown) return;
    ScopeTracer tracer(Severity::debug, "DeleteExpiredCache", kChannel);
    const unsigned int days = configurator->GetCacheTTL();
    // The rows stored for `days` days of real time (the repository's age
    // ledger, which a wrong wall clock does not move).
    const std::vector<Package> stored = storageRepository->QueryExpiredComponents(days);
    PackageTable::Hold hold(packages);
    // Departs from the documented expiry by the stored age alone (see
    // DeletionRules::KeptAtExpiry): the count logged is of the packages left
    // to delete, each one kept is logged by name.
    std::vector<DeletionRules::Candidate> candidates;
    for (const Package& package : stored) candidates.push_back({package, packages.FactsOf(package.packageId, {})});
    std::vector<std::string> kept;
    const std::vector<Package> expired = DeletionRules::Expired(candidates, std::chrono::hours(24) * days, kept);
    for (const std::string& packageId : kept) {
        KLOG(debug, kChannel) << "Package '" << packageId << "' used within the cache's time to live, kept";
    }
    KLOG(debug, kChannel) << expired.size() << " expired packages";
    for (const Package& package : expired) DeletePackageInProgress(package);
}

void UpdaterBrainImpl::CacheCleanup() {
    // Departs from the documented clean-up, which may run on several
    // download threads at once from the same snapshot: each then removed
    // the same packages again, with error lines. One runs at a time; a
    // request while one runs makes it run once more when it is done.
    {
        MutexLock lock(cleanupMutex_);
        if (cleanupRunning_) {
            cleanupAgain_ = true;
            return;
        }
        cleanupRunning_ = true;
    }
    try {
        for (;;) {
            CleanUpCacheOnce();
            // Checked and ended under one lock, so no request is lost.
            MutexLock lock(cleanupMutex_);
            if (!cleanupAgain_) {
                cleanupRunning_ = false;
                return;
            }
            cleanupAgain_ = false;
        }
    } catch (...) {
        MutexLock lock(cleanupMutex_);
        cleanupRunning_ = false;
        cleanupAgain_ = false;
        throw;
    }
}

void UpdaterBrainImpl::CleanUpCacheOnce() {
    ScopeTracer tracer(Severity::debug, "CacheCleanup", kChannel);
    const std::uint64_t usage = storageRepository->GetCacheSize();
    const std::uint64_t limit = cacheSizeLimit;
    if (usage < limit) {
        KLOG(debug, kChannel) << "Current cache_size: " << usage << ", cache_size_limit: " << limit;
        evictionDeferred_ = false;
        overLimitWarned_ = false;
        return;
    }
    const std::vector<Package> stored = storageRepository->QueryPackages(true);
    if (DeletionRules::SoleOverLimit(stored.size())) {
        KLOG(warning, kChannel) << "Single component exceeding cache size limit, adjust the settings.";
        evictionDeferred_ = false;
        return;
    }
    PackageTable::Hold hold(packages);
    // Departs from the documented clean-up, which deleted the least
    // recently accessed packages whatever they were doing: a package a
    // client was just handed, or a peer is fetching, vanished under it and
    // was downloaded again. Packages in use (DeletionRules::InUse) stay,
    // also when that keeps the cache over its limit.
    const auto seeding = [this](const Package& package) { return btEngine->HasConnectedPeers(package.dst_file); };
    std::vector<DeletionRules::Candidate> candidates;
    for (const Package& package : stored) candidates.push_back({package, packages.FactsOf(package.packageId, seeding)});
    const DeletionRules::Eviction eviction = DeletionRules::EvictDownTo(candidates, usage, limit);
    for (const Package& package : eviction.doomed) DeletePackageInProgress(package);
    evictionDeferred_ = eviction.staysOver;
    if (!eviction.staysOver) {
        overLimitWarned_ = false;
        return;
    }
    if (!overLimitWarned_.exchange(true)) {
        KLOG(warning, kChannel) << "the cache stays over its limit of " << limit << " bytes: " << eviction.inUseCount
                                << " packages of " << eviction.inUseBytes
                                << " bytes are in use (being downloaded, shared to a connected peer or asked for "
                                   "within the last "
                                << DeletionRules::kInUseAfterRequest.count()
                                << " minutes); they are removed once no longer in use";
    }
}

bool UpdaterBrainImpl::PacketsMove() {
    // A running job owns its entry's filename and dst_file (it writes them),
    // so such entries are neither read nor moved; they stay where they are.
    PackageTable::Entries& entries = packages.All();
    auto first = std::find_if(entries.begin(), entries.end(),
                              [](const PackageEntry& entry) { return !entry.second.JobRunning(); });
    if (first == entries.end()) return false;

    const boost::filesystem::path cache(configurator->GetCacheSettings().path);
    const boost::filesystem::path current(first->second.package.filename);
    if (FolderForm(current.parent_path()) == FolderForm(cache)) return false;

    for (const PackageEntry& entry : entries) {
        if (entry.second.JobRunning()) continue;
        const Package& package = entry.second.package;
        if (!MoveFile(package.filename, Bax::Utils::CombinePath(cache.string(), LeafPath(package.filename)))) {
            return false;
        }
        if (!MoveFile(package.dst_file, Bax::Utils::CombinePath(cache.string(), LeafPath(package.dst_file)))) {
            return false;
        }
    }
    return true;
}

void UpdaterBrainImpl::DeletePackages(const std::vector<Package>& list) {
    PackageTable::Hold hold(packages);
    for (const Package& package : list) DeletePackageInProgress(package);
}

void UpdaterBrainImpl::HandleSettingsPathChange() {
    PackageTable::Hold hold(packages);
    PacketsMove();
}

}  // namespace Korvane::Updater
