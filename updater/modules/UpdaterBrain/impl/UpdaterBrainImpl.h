// The update brain module: the one implementation of UpdaterBrain.
//
// It answers update, check and magnet requests from the catalogue in
// index.db, keeps a table of the packages it caches or shares (PackageTable.h)
// and moves each one through its life cycle (PackageState) from a pump thread,
// fetches and shares packages on job threads of their own, refreshes the
// update indexes and keeps the package cache within its limits.
//
// Threads that come in: the REST servers' handler threads (the interface
// operations), the pump thread, one thread per package job (download,
// activation, deactivation), one thread per asynchronous index refresh, the
// scheduler thread (cache expiry, index refresh) and the module thread
// (hooks, destruction). Every interface operation may be called from any
// thread between Start and Finalize.
//
// Lock order across the updater's modules (never take an earlier lock while
// holding a later one):
//   the local API's settings route lock (settingsMutex_)
//   ->  the brain's requestMutex  ->  the package table's (packages.Lock())
//   ->  indexesMutex
//   ->  the engine's and the repository's own locks
//   ->  the Configurator's lock (the engine and the repository read settings
//       while holding theirs)
// The brain's leaf locks (shutdownMutex_, the verified-hash cache,
// hashBackoffMutex_, cleanupMutex_) hold no other. The pump takes
// packages.Lock() without requestMutex. indexesMutex is never held across a download, a sleep or a
// wait for a task. The size query of a
// newly registered package (UpdateProduct, UpdateComponent) runs after both
// requestMutex and packages.Lock() are released. Whoever waits for a
// job or a refresh task (destroys its future) or for the scheduler's thread
// holds none of the brain's locks, because the jobs take packages.Lock(), the
// index processing takes requestMutex and the expiry job takes requestMutex.
//
// clang checks these rules (GUARDED_BY, REQUIRES; see utils/thread_annotations.h).
// None of the locks is recursive: a function that the lock's holder calls
// REQUIRES the lock, and where callers with and without it exist, the
// locking entry and the body are two functions.
//
// The module is created by Korvane::Bax::CreateUpdaterBrain and owned and
// destroyed by the module framework through Module.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "model/ErrorCode.h"
#include "model/HttpResult.h"
#include "model/Package.h"
#include "model/UpdateResponse.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "modules/UpdaterBrain/impl/PackageTable.h"
#include "utils/Mutex.h"

namespace Tarvik {
class Scheduler;
}

namespace Korvane::Updater {

class BTEngine;
class Configurator;
class CurlAdapterInterface;
class ObjectLoader;
class ServerProxy;
class StorageRepository;
class TorrentCreationFactory;
class UpdateIndexParser;
class UpdaterAPIGateway;
struct Component;

class UpdaterBrainImpl : public UpdaterBrain, public Bax::Module {
public:
    // The package table's types (PackageTable.h), named here too for the brain's code and its callers.
    using PackageState = Updater::PackageState;
    using BootClock = Updater::BootClock;
    using PackageProgress = Updater::PackageProgress;
    using PackageLastAccess = Updater::PackageLastAccess;

    // The refresh state of one update-index URL: the value of the index table.
    struct UpdateIndexProgress {
        // Result of the last refresh started for the URL; empty when none is pending.
        std::future<bool> task;
        // NotStarted, Downloading, Downloaded or Failure.
        PackageState state = PackageState::NotStarted;
        // Version of the index recorded for the URL; empty when none.
        std::string version;
        // Set by the settings reload (which empties version); cleared when a
        // refresh handles the URL. The staleness test skips such entries.
        bool unlisted = false;
        // The last refresh received an index that could not be parsed (the
        // server answered): the staleness test then reports a bad index
        // rather than unreachable servers.
        bool unloadable = false;
        // The back-off after failed refreshes (RetryFailedIndexes): the
        // latest delay (zero after a success, a settings reload or before
        // any failure) and, while a failure waits, when it is tried again.
        std::chrono::steady_clock::duration retryDelay{};
        std::optional<std::chrono::steady_clock::time_point> retryAt;

        // Downloading becomes Downloaded (true, or no pending task) or Failure
        // (false) once the task has finished; other states are returned
        // unchanged. An exception of the task is raised again here.
        // REQUIRES: indexesMutex held.
        PackageState State();
    };

    using PackageEntry = PackageTable::Entry;

    UpdaterBrainImpl();
    // Destroys the scheduler first (joining its thread), then waits for the
    // pump and for every job still running, then the rest.
    ~UpdaterBrainImpl() override;

    UpdaterBrainImpl(const UpdaterBrainImpl&) = delete;
    UpdaterBrainImpl& operator=(const UpdaterBrainImpl&) = delete;

    // --- UpdaterBrain ------------------------------------------------------
    // The request operations answer 503 (ask again) when index.db is busy
    // or locked by another connection.
    UpdateResponse UpdateProduct(const ProductRequest& request, UpdateResult* result) override
        EXCLUDES(requestMutex, packages.Lock());
    UpdateResponse UpdateComponent(const ComponentRequest& request, UpdateResult* result) override
        EXCLUDES(requestMutex, packages.Lock());
    UpdateResponse CheckForAvailableUpdateComponent(const ComponentRequest& request, UpdateResult* result) override
        EXCLUDES(requestMutex);
    HttpResult GetMagnet(const std::string& packageId, std::string& magnet) override
        EXCLUDES(requestMutex, packages.Lock());
    void RequestAvailablePackages(std::vector<std::string>& ids) override;
    std::string GetUpdaterVersion() const override;
    void GetStatus(UpdaterStatus* status) override;
    // Implemented in UpdaterBrainCache.cpp.
    void DropCache() override EXCLUDES(requestMutex, packages.Lock());
    // Implemented in UpdaterBrainCache.cpp.
    void ReloadSettings() override EXCLUDES(requestMutex, packages.Lock(), indexesMutex);
    // Implemented in UpdaterBrainIndexRefresh.cpp.
    bool UpdateIndexesSync(bool force) override EXCLUDES(indexesMutex);
    // Implemented in UpdaterBrainIndexRefresh.cpp.
    bool UpdateIndexSync(const std::string& url, bool force) override EXCLUDES(indexesMutex);

    // --- Module ------------------------------------------------------------
    bool Initialize(const Bax::ModuleDispatcher& dispatcher) override;
    // Takes the seven interfaces, makes the object loader, sweeps the cache
    // (SweepCacheAtStart), enters up to ten stored packages and starts the
    // pump. Throws ModuleException when an interface cannot be had.
    void Start(const Bax::ModuleDispatcher& dispatcher) override;
    // Sets the shutdown flag and wakes every wait between attempts.
    void Finish() override;
    // Waits for the pump, empties both tables (waiting for their tasks
    // without holding their locks) and releases the interfaces.
    void Finalize(const Bax::ModuleDispatcher& dispatcher) override;

    // "NotStarted" ... "Failure"; "Unknown" for any other value.
    static std::string StateToString(PackageState state);
    // True for SQLite's "busy" and "locked" failures (codes 5 and 6):
    // another connection holds index.db for the moment, a passing condition.
    static bool IsDatabaseBusy(const std::exception& failure);

private:
    friend class UpdaterBrainTestAccess;  // tests only

    // ===== Requests, package table and jobs (UpdaterBrainImpl.cpp, UpdaterBrainPump.cpp)

    // The bodies of the request operations of the same names, which add the
    // answer to a busy database.
    UpdateResponse UpdateProductBody(const ProductRequest& request, UpdateResult* result)
        EXCLUDES(requestMutex, packages.Lock());
    UpdateResponse UpdateComponentBody(const ComponentRequest& request, UpdateResult* result)
        EXCLUDES(requestMutex, packages.Lock());
    UpdateResponse CheckComponentBody(const ComponentRequest& request, UpdateResult* result) EXCLUDES(requestMutex);
    HttpResult GetMagnetBody(const std::string& packageId, std::string& magnet) EXCLUDES(requestMutex, packages.Lock());

    // The component answer shared by UpdateComponent and the check.
    UpdateResponse CheckComponentRequest(const ComponentRequest& request, UpdateResult* result, Component& component)
        REQUIRES(requestMutex);
    // Answer for a request of a registered package: polls and stamps the
    // entry, 201 (with result->path) for a cached file that still has its
    // hash, 500 after a failure, 503 otherwise.
    HttpResult ProcessUpdateResult(PackageEntry& entry, UpdateResult* result) REQUIRES(requestMutex, packages.Lock());
    // Where the package stands: `during` while the catalogue is not usable,
    // Failure (error 9 stored) when the index does not list it, `fail` when
    // no valid cached file is recorded, else `ok` (NeedActivate instead for
    // during = CheckActive when the engine no longer seeds it). Copies url,
    // hash, filename, dst_file, size and magnet into the package.
    PackageState CheckPackage(Package& package, PackageState during, PackageState ok, PackageState fail)
        REQUIRES(packages.Lock());
    // After the cached file of the stored package `row` failed its check:
    // takes its torrent out of the session and deletes its resume data and
    // torrent file (DeletionRules::OnFailedCheck); the file stays until a
    // download replaces it.
    void StopSharingFailedPackage(const Package& row) REQUIRES(packages.Lock());
    // Stores `code` in the package's entry when it has one: the locking
    // entry, and the body for holders of packages.Lock() (the pump's steps).
    void SetPackageErrorCode(const std::string& packageId, ErrorCode code) EXCLUDES(packages.Lock());
    void SetPackageErrorCodeLocked(const std::string& packageId, ErrorCode code) REQUIRES(packages.Lock());
    // Removes the package's stored row, then its entry, torrent and cached
    // file; does nothing but log while the package's job runs
    // (DeletionRules::DeletedNow). When the
    // row's delete throws, nothing else is removed and the exception goes
    // on: index.db never describes a file that is not there.
    void DeletePackageInProgress(const Package& package) REQUIRES(packages.Lock());
    // Enters the ten least recently accessed stored packages (at most).
    void LoadStoredPackages() EXCLUDES(packages.Lock());

    // Starts the pump on a thread of its own (deferred to Finalize when no
    // thread can be started).
    void PumpStates();
    void PumpJob() EXCLUDES(packages.Lock(), cleanupMutex_);
    // One pass over the access order.
    void PumpPass() REQUIRES(packages.Lock());
    // One step of one package; `activeCount` counts the more recently
    // accessed packages that were Active after their step.
    void StepPackage(PackageEntry& entry, int& activeCount) REQUIRES(packages.Lock());

    // Start the job on a new thread with the entry's working record, store its
    // future and set Downloading, Activating or Deactivating. Throw
    // std::out_of_range for a package without an entry and std::system_error
    // when no thread can be started.
    void DownloadPackageAsync(Package& package) REQUIRES(packages.Lock());
    void CreateDistributionAsync(Package& package) REQUIRES(packages.Lock());
    void StopDistributionAsync(Package& package) REQUIRES(packages.Lock());
    // The one launcher behind the three: `job` on a new thread, then `running`.
    void StartJob(Package& package, bool (UpdaterBrainImpl::*job)(Package&), PackageState running)
        REQUIRES(packages.Lock());
    // Job bodies; `package` is the entry's working record, which only the
    // running job writes (filename and size, or magnet and dst_file).
    bool DownloadPackageJob(Package& package);
    bool CreateDistributionJob(Package& package);
    bool StopDistributionJob(Package& package);

    // ----- Packages whose download failed its hash check
    // After a download that ends with HashMismatch the package is not
    // downloaded again for a while: 1 minute (hashBackoffFirst_), doubling
    // after each further mismatch up to the index refresh interval. A new
    // index forgets every back-off. Kept outside the package table, whose
    // entry a request answered 500 erases.
    void NoteHashMismatch(const std::string& packageId) EXCLUDES(hashBackoffMutex_);
    bool InHashBackoff(const std::string& packageId) EXCLUDES(hashBackoffMutex_);
    void ForgetHashBackoffs() EXCLUDES(hashBackoffMutex_);

    // Waits `duration` unless the shutdown flag is or becomes set; false
    // when it is set. Holds no brain lock.
    bool SleepUnlessShutdown(std::chrono::milliseconds duration);
    // Sets the shutdown flag and wakes every wait on it.
    void RequestShutdown();
    // Stops the scheduler, then the pump, then waits for every job and
    // refresh task. Takes none of the brain's locks across a wait.
    void StopBackgroundWork() EXCLUDES(requestMutex, packages.Lock(), indexesMutex);
    // SleepUnlessShutdown(tick_): the brain's one second.
    bool SleepOneTick() { return SleepUnlessShutdown(tick_); }

    // SHA-256 of a file, remembered by path together with the file's device,
    // inode, size and change times, so an unchanged file is not hashed again.
    // The answers are those of hashing the file each time. Thread-safe.
    class VerifiedHashes {
    public:
        // 0 with the lower-case hex digest, or -1 when the file cannot be read.
        int Sha256(const std::string& path, std::string& digest);
        // True when the file exists and its SHA-256 equals `expected` (hex,
        // any case); false for an empty path.
        bool Matches(const std::string& path, const std::string& expected);
        void Forget(const std::string& path);

    private:
        struct Stamp {
            std::uint64_t device = 0, inode = 0, size = 0;
            std::int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
            bool operator==(const Stamp&) const = default;
        };
        struct Known {
            Stamp stamp;
            std::string digest;
        };
        static bool StampOf(const std::string& path, Stamp& stamp);

        Mutex mutex_;  // leaf lock
        std::map<std::string, Known> known_ GUARDED_BY(mutex_);
    };

    // ===== Index refresh (UpdaterBrainIndexRefresh.cpp) ======================

    // Starts one asynchronous refresh per configured URL whose entry has no
    // pending task. Takes indexesMutex.
    void UpdateIndexes() EXCLUDES(indexesMutex);
    // Downloads the URL's index into a scratch file and processes it; true
    // when both succeeded. Runs without indexesMutex held by its caller.
    bool UpdateIndex(const std::string& url) EXCLUDES(requestMutex, indexesMutex);
    // Handles one download status; for a new index parses it and, when its
    // version is higher, rebuilds that index's catalogue rows in one
    // transaction under requestMutex. `newVersion` receives the version to record.
    // `generation` is indexGeneration_ when the download started: a settings
    // reload since then has wiped the catalogue this refresh was made for,
    // so nothing is written and the result is false. `unloadable` is set
    // when the server's index could not be parsed.
    bool ProcessNewUpdateIndex(const std::string& url, const std::string& path, UpdateIndexStatus status,
                               const std::string& currentVersion, std::string& newVersion, std::uint64_t generation,
                               bool& unloadable) EXCLUDES(requestMutex, indexesMutex);
    void RebuildIndex(UpdateIndexParser& parser, std::uint16_t indexId) REQUIRES(requestMutex);
    // After the rebuild of `url` from `current`: every row that `previous`
    // (the index's last loaded version) listed and `current` does not, but
    // that another loaded index lists, is put back from that index (the
    // first in URL order) when the catalogue lacks it.
    void KeepRowsListedElsewhere(const std::string& url, const UpdateIndexParser& previous,
                                 const UpdateIndexParser& current) REQUIRES(requestMutex);
    // How a synchronous refresh of one entry ended.
    enum class SyncRefreshEnd { Shutdown, TookRunning, Failed, Succeeded };
    // The synchronous refresh of one prepared entry: waits for a running
    // refresh, then (unless it took that one's outcome) runs UpdateIndex on
    // the calling thread. indexesMutex is held on entry and on return, and
    // released while waiting and downloading.
    SyncRefreshEnd SyncRefresh(const std::string& url, bool force, const char* logPrefix, const char* logMiddle)
        REQUIRES(indexesMutex);
    // Tries a failed refresh again without waiting for the refresh
    // interval: a URL whose refresh failed is refreshed again after
    // indexRetryFirst_, then after twice the previous delay, up to the
    // interval; a success ends the back-off, a settings reload resets it.
    // Called by the pump thread every tick; does nothing after shutdown.
    void RetryFailedIndexes() EXCLUDES(indexesMutex);
    // Starts the asynchronous refresh of one prepared entry (state
    // Downloading); logs and leaves the entry as it was when no thread can
    // be started.
    void StartIndexRefresh(const std::string& url, UpdateIndexProgress& entry) REQUIRES(indexesMutex);
    // The back-off delay after `previous`: `first` at the first failure,
    // then doubled, never above `cap` (nor below `first`).
    static std::chrono::steady_clock::duration NextRetryDelay(std::chrono::steady_clock::duration previous,
                                                              std::chrono::steady_clock::duration first,
                                                              std::chrono::steady_clock::duration cap);
    // Finds or adds the URL's entry and clears its unlisted mark.
    UpdateIndexProgress& PrepareIndexEntry(const std::string& url) REQUIRES(indexesMutex);
    // UpdateIndexProgress::State that logs a failed refresh's exception and
    // reports Failure instead of passing it on.
    PackageState PollIndexState(const std::string& url, UpdateIndexProgress& entry) REQUIRES(indexesMutex);

    // True when the catalogue cannot be used yet; `result` then holds the
    // answer for the client: {403, 15} without any index entry, {404, 16}
    // while a refresh is pending, {500, 3} when all failed and one of them
    // received an index that could not be parsed, else {500, 8}. Takes
    // indexesMutex. Implemented in UpdaterBrainImpl.cpp.
    bool IsUpdateIndexStale(HttpResult& result) EXCLUDES(indexesMutex);

    // ===== Cache management (UpdaterBrainCache.cpp) ==========================

    // Deletes the packages stored for at least CacheTTL days of real time
    // (the repository's age, which a wrong wall clock does not move), except
    // those used since the start within CacheTTL days (PackageTable::Expired).
    // REQUIRES: requestMutex held (or the caller is the settings reload).
    void DeleteExpiredCache() EXCLUDES(packages.Lock());
    // Deletes the least recently accessed packages not in use while the
    // cache holds cacheSizeLimit bytes or more (CleanUpCacheOnce). One runs
    // at a time: called while one runs, it returns at once and the running
    // one runs once more afterwards.
    void CacheCleanup() EXCLUDES(packages.Lock(), cleanupMutex_);
    // One clean-up. When the packages in use keep the cache over its limit
    // it warns once (until the cache is back below it) and sets
    // evictionDeferred_, so the pump asks for clean-ups until they are no
    // longer in use.
    void CleanUpCacheOnce() EXCLUDES(packages.Lock());
    // At start, before the stored packages are entered: empties the folder
    // of partial downloads, drops each stored row whose file is missing or
    // of another size (with the torrent file the row names), then removes
    // the resume files of the working folder whose torrent no kept row has
    // (DeletionRules). Logs failures and goes on.
    void SweepCacheAtStart() EXCLUDES(packages.Lock());
    // Removes everything in `folder` when it is the updater's own (a real
    // folder of this user); nothing when it is missing or not ours.
    static void EmptyPartialFolder(const boost::filesystem::path& folder);
    // Removes the resume files directly in `folder` whose info-hash is not
    // in `keptHashes`.
    static void RemoveStaleResumeFiles(const boost::filesystem::path& folder, const std::set<std::string>& keptHashes);
    // Removes `path` when it is a regular file (never a link or a folder).
    static void RemoveRegularFile(const std::string& path);
    // Moves the cached files of the table into the configured cache folder.
    bool PacketsMove() REQUIRES(packages.Lock());
    void DeletePackages(const std::vector<Package>& list) EXCLUDES(packages.Lock());
    void HandleSettingsPathChange() EXCLUDES(packages.Lock());

    // ===== Fields ===========================================================
    // Declared in the order of destruction's reverse: the scheduler goes
    // first, the pump task last (the destructor waits for both before).

    std::future<void> pumpTask;
    // Bytes; set by every settings reload, read by cache clean-ups on job
    // threads, hence atomic.
    std::atomic<std::uint64_t> cacheSizeLimit{0};
    Bax::InterfacePtr<StorageRepository> storageRepository;
    Bax::InterfacePtr<Configurator> configurator;
    Bax::InterfacePtr<UpdaterAPIGateway> apiGateway;
    Bax::InterfacePtr<ServerProxy> serverProxy;
    Bax::InterfacePtr<TorrentCreationFactory> torrentFactory;
    Bax::InterfacePtr<BTEngine> btEngine;
    Bax::InterfacePtr<CurlAdapterInterface> curlAdapter;
    // Serialises the request operations, the settings reload, DropCache, the
    // expiry job and the processing of a downloaded index.
    Mutex requestMutex ACQUIRED_BEFORE(packages.Lock());
    std::unique_ptr<ObjectLoader> objectLoader;
    // Set by Finish; read without a lock by every thread.
    std::atomic<bool> shutdown{false};
    std::map<std::string, UpdateIndexProgress> indexes GUARDED_BY(indexesMutex);
    // The package table and its lock (packages.Lock() in the lock order,
    // taken with a PackageTable::Hold).
    PackageTable packages;
    Mutex indexesMutex;
    std::unique_ptr<Tarvik::Scheduler> scheduler;  // replaced under requestMutex

    // Wakes the waits between attempts at Finish. Leaf lock.
    Mutex shutdownMutex_;
    std::condition_variable shutdownWake_;
    // The pump's one-second sleeps (five per pass) and the pause between
    // download attempts. Tests change them before Start; never changed later.
    std::chrono::milliseconds tick_{1000};
    std::chrono::milliseconds retryPause_{1000};
    // Package downloads, and activations and deactivations, running now
    // (jobs the pump started that have not ended). The pump starts a job
    // only while fewer than 8 of its kind run; it reads and raises the counts
    // under packages.Lock(), a job lowers its count when it ends.
    std::atomic<int> downloadsRunning_{0};
    std::atomic<int> sharingJobsRunning_{0};
    // Back-offs after a failed hash check, by packageId (see NoteHashMismatch). Leaf lock.
    struct HashBackoff {
        std::chrono::steady_clock::time_point until;
        std::chrono::steady_clock::duration delay{};
    };
    Mutex hashBackoffMutex_;
    std::map<std::string, HashBackoff> hashBackoffs_ GUARDED_BY(hashBackoffMutex_);
    // The first back-off. Tests change it before the first download; never
    // changed later.
    std::chrono::steady_clock::duration hashBackoffFirst_{std::chrono::minutes(1)};
    // The cache clean-up (CacheCleanup): whether one runs, and whether it
    // was asked for again meanwhile. Leaf lock.
    Mutex cleanupMutex_;
    bool cleanupRunning_ GUARDED_BY(cleanupMutex_) = false;
    bool cleanupAgain_ GUARDED_BY(cleanupMutex_) = false;
    // Set by a clean-up that left the cache over its limit because of
    // packages in use; the pump then asks for a clean-up after each pass.
    std::atomic<bool> evictionDeferred_{false};
    // The over-limit warning was logged and the cache has not been below
    // its limit since.
    std::atomic<bool> overLimitWarned_{false};
    // The first delay of the index refresh back-off. Tests change it before
    // Start; never changed later.
    std::chrono::milliseconds indexRetryFirst_{10000};
    VerifiedHashes verifiedHashes_;

    // ----- Fields of the index refresh and cache management (brain-2) -----
    // The parsed index whose rows each URL last put into the catalogue, kept
    // to put them back when a later rebuild fails half way (the repository
    // commits what was written). Emptied with the catalogue by every
    // settings reload.
    std::map<std::string, std::shared_ptr<UpdateIndexParser>> loadedIndexes_ GUARDED_BY(requestMutex);
    // Counts the settings reloads that wiped the catalogue; a refresh that
    // began before the latest one neither rebuilds nor records a version.
    // Changed under requestMutex and indexesMutex; read under either.
    std::uint64_t indexGeneration_ = 0;
    // Period of the cache expiry job (24 hours). Tests shorten it before the
    // first settings reload; never changed later.
    std::chrono::microseconds expiryPeriod_{std::chrono::hours(24)};
    // Rewrites of the catalogue (an index rebuild, the wipe of a settings
    // reload) begun and ended. A rewrite deletes rows before it puts them
    // back, on the connection every reader shares, so while the two differ
    // a row may be missing only for the moment. Begun before the first
    // delete, ended after the commit; read without a lock.
    std::atomic<std::uint64_t> catalogueRewritesBegun_{0};
    std::atomic<std::uint64_t> catalogueRewritesEnded_{0};
    // Marks one rewrite of the catalogue for its lifetime.
    class CatalogueRewrite {
    public:
        explicit CatalogueRewrite(UpdaterBrainImpl& brain) : brain_(brain) { ++brain_.catalogueRewritesBegun_; }
        ~CatalogueRewrite() { ++brain_.catalogueRewritesEnded_; }
        CatalogueRewrite(const CatalogueRewrite&) = delete;
        CatalogueRewrite& operator=(const CatalogueRewrite&) = delete;

    private:
        UpdaterBrainImpl& brain_;
    };
    // Runs inside a rebuild, after the index's old rows are deleted and
    // before the new ones are inserted. Set only by tests; empty otherwise.
    std::function<void()> rebuildHold_ GUARDED_BY(requestMutex);
};

}  // namespace Korvane::Updater
