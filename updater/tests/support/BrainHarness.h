// The update brain booted through the real module framework over a real
// index.db (the real package repository) in a temporary folder, with the
// FakeConfigurator and the fakes of ModuleFakes.h around it, and a window
// into the brain's private state.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/ModuleManager.h"
#include "framework/ModuleRegistry.h"
#include "framework/RegisterModule.h"
#include "model/Component.h"
#include "model/Product.h"
#include "modules/CurlAdapter/impl/CurlAdapter.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/UpdaterBrain/impl/UpdaterBrainImpl.h"
#include "support/FakeConfigurator.h"
#include "support/ModuleFakes.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace Korvane::Updater {

// Declared a friend by UpdaterBrainImpl: reaches its private state. Every
// call takes the lock that guards what it touches.
class UpdaterBrainTestAccess {
public:
    using State = UpdaterBrainImpl::PackageState;

    static void SetTick(UpdaterBrainImpl& brain, std::chrono::milliseconds tick) { brain.tick_ = tick; }
    static void SetRetryPause(UpdaterBrainImpl& brain, std::chrono::milliseconds pause) { brain.retryPause_ = pause; }
    static void SetHashBackoff(UpdaterBrainImpl& brain, std::chrono::steady_clock::duration first) {
        brain.hashBackoffFirst_ = first;
    }
    // The back-off of a package after a failed hash check; zero when it has none.
    static std::chrono::steady_clock::duration HashBackoff(UpdaterBrainImpl& brain, const std::string& packageId) {
        MutexLock lock(brain.hashBackoffMutex_);
        auto it = brain.hashBackoffs_.find(packageId);
        return it == brain.hashBackoffs_.end() ? std::chrono::steady_clock::duration::zero() : it->second.delay;
    }
    // Ends the package's back-off now, as if its time had passed; its delay
    // stays, so the next mismatch doubles it. False when it has none.
    static bool EndHashBackoff(UpdaterBrainImpl& brain, const std::string& packageId) {
        MutexLock lock(brain.hashBackoffMutex_);
        auto it = brain.hashBackoffs_.find(packageId);
        if (it == brain.hashBackoffs_.end()) return false;
        it->second.until = std::chrono::steady_clock::now();
        return true;
    }
    static int DownloadsRunning(UpdaterBrainImpl& brain) { return brain.downloadsRunning_.load(); }
    static int SharingJobsRunning(UpdaterBrainImpl& brain) { return brain.sharingJobsRunning_.load(); }
    static void SetIndexRetryFirst(UpdaterBrainImpl& brain, std::chrono::milliseconds delay) {
        brain.indexRetryFirst_ = delay;
    }
    static std::chrono::steady_clock::duration NextRetryDelay(std::chrono::steady_clock::duration previous,
                                                              std::chrono::steady_clock::duration first,
                                                              std::chrono::steady_clock::duration cap) {
        return UpdaterBrainImpl::NextRetryDelay(previous, first, cap);
    }
    static void SetExpiryPeriod(UpdaterBrainImpl& brain, std::chrono::microseconds period) {
        brain.expiryPeriod_ = period;
    }
    // `hold` runs inside every later rebuild between its delete and its inserts.
    static void HoldRebuild(UpdaterBrainImpl& brain, std::function<void()> hold) {
        MutexLock lock(brain.requestMutex);
        brain.rebuildHold_ = std::move(hold);
    }
    static std::unique_lock<Mutex> LockRequests(UpdaterBrainImpl& brain) {
        return std::unique_lock<Mutex>(brain.requestMutex);
    }

    // ----- index table
    // An index entry with a recorded version: the catalogue is usable.
    static void SetIndex(UpdaterBrainImpl& brain, const std::string& url, State state, const std::string& version,
                         bool unlisted = false) {
        MutexLock lock(brain.indexesMutex);
        auto& entry = brain.indexes[url];
        entry.state = state;
        entry.version = version;
        entry.unlisted = unlisted;
    }
    static void SetIndexVersion(UpdaterBrainImpl& brain, const std::string& url, const std::string& version) {
        MutexLock lock(brain.indexesMutex);
        auto& entry = brain.indexes[url];
        entry.state = State::Downloaded;
        entry.version = version;
    }
    static std::string IndexVersion(UpdaterBrainImpl& brain, const std::string& url) {
        MutexLock lock(brain.indexesMutex);
        auto it = brain.indexes.find(url);
        return it == brain.indexes.end() ? "<none>" : it->second.version;
    }
    static void SetIndexTask(UpdaterBrainImpl& brain, const std::string& url, std::future<bool> task) {
        MutexLock lock(brain.indexesMutex);
        auto& entry = brain.indexes[url];
        entry.state = State::Downloading;
        entry.task = std::move(task);
    }
    static void ClearIndexes(UpdaterBrainImpl& brain) {
        MutexLock lock(brain.indexesMutex);
        brain.indexes.clear();
    }
    static bool IsStale(UpdaterBrainImpl& brain, HttpResult& result) { return brain.IsUpdateIndexStale(result); }
    static void UpdateIndexes(UpdaterBrainImpl& brain) { brain.UpdateIndexes(); }
    // Waits (bounded) until no index entry is Downloading any more.
    static bool WaitForRefreshes(UpdaterBrainImpl& brain) {
        return Korvane::Test::WaitFor(
            [&brain] {
                MutexLock lock(brain.indexesMutex);
                bool running = false;
                for (auto& [url, entry] : brain.indexes) {
                    try {
                        running = running || entry.State() == State::Downloading;
                    } catch (...) {
                    }
                }
                return !running;
            },
            std::chrono::seconds(60));
    }

    // ----- cache
    static void SetCacheLimit(UpdaterBrainImpl& brain, std::uint64_t bytes) { brain.cacheSizeLimit = bytes; }
    static void CacheCleanup(UpdaterBrainImpl& brain) { brain.CacheCleanup(); }
    static void DeleteExpiredCache(UpdaterBrainImpl& brain) {
        MutexLock lock(brain.requestMutex);
        brain.DeleteExpiredCache();
    }

    // ----- package table
    // The brain's package table; the helpers of BrainTestAccess below work on
    // it through its own interface.
    static PackageTable& Table(UpdaterBrainImpl& brain) { return brain.packages; }
    // One pass of the pump.
    static void Pass(UpdaterBrainImpl& brain) {
        PackageTable::Hold hold(brain.packages);
        brain.PumpPass();
    }
    static void Delete(UpdaterBrainImpl& brain, const Package& package) {
        PackageTable::Hold hold(brain.packages);
        brain.DeletePackageInProgress(package);
    }
    // Runs the download job body on the calling thread for a registered package.
    static bool DownloadJob(UpdaterBrainImpl& brain, Package& package) { return brain.DownloadPackageJob(package); }
};

// What the brain tests reach: the friend's window into the brain, and the
// package table's entries through the table's own interface (each call holds
// the table's lock).
class BrainTestAccess : public UpdaterBrainTestAccess {
public:
    // Registers the package, or accesses it anew when it has an entry.
    static void Register(UpdaterBrainImpl& brain, const std::string& packageId) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        if (table.Find(packageId) != nullptr) return TouchLocked(table, packageId);
        auto& entry = table.Register(packageId);
        table.RecordAccess(packageId, entry.second.lastAccess);
    }
    // A new access of a registered package (a request would do the same).
    static void Touch(UpdaterBrainImpl& brain, const std::string& packageId) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        TouchLocked(table, packageId);
    }
    // Registers the package in `state` with `job` as its task, in one step.
    static void RegisterWithJob(UpdaterBrainImpl& brain, const std::string& packageId, State state,
                                std::future<bool> job) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        auto& entry = table.Register(packageId);
        entry.second.state = state;
        entry.second.task = std::move(job);
        table.RecordAccess(packageId, entry.second.lastAccess);
    }
    // Gives the entry a job that runs until the promise is set.
    static void SetRunningJob(UpdaterBrainImpl& brain, const std::string& packageId, std::future<bool> job) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        At(table, packageId).task = std::move(job);
    }
    static std::optional<State> StateOf(UpdaterBrainImpl& brain, const std::string& packageId) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        const PackageTable::Entry* entry = table.Find(packageId);
        if (entry == nullptr) return std::nullopt;
        return entry->second.state;
    }
    static void SetState(UpdaterBrainImpl& brain, const std::string& packageId, State state,
                         ErrorCode error = ErrorCode::NoError) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        auto& progress = At(table, packageId);
        progress.state = state;
        progress.error = error;
    }
    // Polls the entry's job as the pump and the requests do.
    static State Poll(UpdaterBrainImpl& brain, const std::string& packageId) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        return At(table, packageId).State();
    }
    static ErrorCode ErrorOf(UpdaterBrainImpl& brain, const std::string& packageId) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        return At(table, packageId).error;
    }
    static Package KeyOf(UpdaterBrainImpl& brain, const std::string& packageId) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        return table.Find(packageId)->second.package;
    }
    static std::set<std::string> PackageIds(UpdaterBrainImpl& brain) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        std::set<std::string> ids;
        for (const auto& [key, progress] : table.All()) ids.insert(key.packageId);
        return ids;
    }
    static std::size_t PackageCount(UpdaterBrainImpl& brain) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        return table.Size();
    }
    static std::vector<std::string> AccessOrder(UpdaterBrainImpl& brain) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        std::vector<std::string> ids;
        for (const auto& record : table.Records()) ids.push_back(record.packageId);
        return ids;
    }
    static std::map<std::string, State> States(UpdaterBrainImpl& brain) {
        PackageTable& table = Table(brain);
        PackageTable::Hold hold(table);
        std::map<std::string, State> states;
        for (auto& [key, progress] : table.All()) states[key.packageId] = progress.state;
        return states;
    }
    // Waits (bounded) until no job of the table runs any more.
    static bool WaitForJobs(UpdaterBrainImpl& brain) {
        return Korvane::Test::WaitFor(
            [&brain] {
                PackageTable& table = Table(brain);
                PackageTable::Hold hold(table);
                for (auto& [key, progress] : table.All()) {
                    if (progress.JobRunning()) return false;
                }
                return true;
            },
            std::chrono::seconds(60));
    }
    // Passes until a pass changes no state and no job runs (bounded).
    static void PassUntilSettled(UpdaterBrainImpl& brain) {
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(WaitForJobs(brain));
            const auto before = States(brain);
            Pass(brain);
            ASSERT_TRUE(WaitForJobs(brain));
            if (States(brain) == before) return;
        }
        FAIL() << "the package states did not settle";
    }

private:
    // The entry's progress; throws std::out_of_range when it has none.
    static PackageProgress& At(PackageTable& table, const std::string& packageId) REQUIRES(table.Lock()) {
        PackageTable::Entry* entry = table.Find(packageId);
        if (entry == nullptr) throw std::out_of_range("no entry for " + packageId);
        return entry->second;
    }
    // Touch for a caller that holds the table's lock (the lock is not recursive).
    static void TouchLocked(PackageTable& table, const std::string& packageId) REQUIRES(table.Lock()) {
        auto& progress = At(table, packageId);
        table.Touch(progress);
        table.RecordAccess(packageId, progress.lastAccess);
    }
};

namespace Testing {

// Owns the temporary folder (working, config and cache folder of the
// FakeConfigurator, where FakeServerProxy writes its packages) and the
// modules. A suite's Boot calls RegisterModules, adjusts what it needs, then
// InitializeAndStart.
class BrainHarness : public ::testing::Test {
protected:
    using State = UpdaterBrainImpl::PackageState;
    using Access = BrainTestAccess;
    static constexpr char kIndexUrl[] = "http://127.0.0.1/index.json";

    // A new folder on every SetUp: a table test may run TearDown and SetUp
    // again between its cases.
    void SetUp() override {
        temp_ = std::make_unique<Korvane::Test::TempFolder>("brain-test-");
        folder_ = temp_->Path();
    }
    void TearDown() override {
        if (manager_) manager_->Destroy();
        manager_.reset();
        temp_.reset();
    }

    // Registers the Configurator, the fakes, the real repository and the
    // brain, whose tick becomes `tick`. The real CurlAdapter instead of
    // FakeCurl when the test called UseRealCurlAdapter first.
    void RegisterModules(std::chrono::milliseconds tick) {
        using Bax::RegisterModule;
        RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&FakeConfigurator::Create>();
        Config().SetFolder(folder_);
        RegisterTransport();
        RegisterModule<>("BTEngine", {typeid(BTEngine)}).CreateFromFunc<&FakeEngine::Create>();
        RegisterModule<>("StorageRepository", {typeid(StorageRepository)})
            .CreateFromFunc<&Bax::CreateStorageRepository>();
        RegisterModule<>("UpdaterAPIGateway", {typeid(UpdaterAPIGateway)}).CreateFromFunc<&FakeGateway::Create>();
        RegisterModule<>("TorrentCreateFactory", {typeid(TorrentCreationFactory)})
            .CreateFromFunc<&FakeTorrentFactory::Create>();
        brain_ = dynamic_cast<UpdaterBrainImpl*>(
            RegisterModule<>("UpdaterBrain", {typeid(UpdaterBrain)}).CreateFromFunc<&Bax::CreateUpdaterBrain>());
        ASSERT_NE(brain_, nullptr);
        Access::SetTick(*brain_, tick);
    }

    // Registers the CurlAdapter and the ServerProxy: FakeCurl (or the real
    // CurlAdapter after UseRealCurlAdapter) and FakeServerProxy writing into
    // the test's folder. A suite that talks to a real server overrides it.
    virtual void RegisterTransport() {
        using Bax::RegisterModule;
        if (realCurl_) {
            RegisterModule<>("CurlAdapter", {typeid(CurlAdapterInterface)}).CreateFromFunc<&Bax::CreateCurlAdapter>();
        } else {
            RegisterModule<>("CurlAdapter", {typeid(CurlAdapterInterface)}).CreateFromFunc<&FakeCurl::Create>();
        }
        RegisterModule<>("ServerProxy", {typeid(ServerProxy)}).CreateFromFunc<&FakeServerProxy::Create>();
        Proxy().SetFolder(folder_);
    }

    // Initialises every module, runs `beforeStart` (the repository is open
    // then, the brain has no interfaces yet) and starts them.
    void InitializeAndStart(const std::function<void()>& beforeStart) {
        manager_ = std::make_unique<Bax::ModuleManager>();
        manager_->InitializeAllModules();
        Bax::ModulePtr repositoryModule = manager_->GetModule<StorageRepository>();
        repository_ = dynamic_cast<StorageRepository*>(repositoryModule.get());
        if (beforeStart) beforeStart();
        manager_->StartAllModules();
    }

    // Size queries then go over the network to the package's URL.
    void UseRealCurlAdapter() { realCurl_ = true; }

    UpdaterBrainImpl& Brain() { return *brain_; }
    StorageRepository& Repository() { return *repository_; }
    FakeConfigurator& Config() { return *FakeConfigurator::Instance(); }
    FakeServerProxy& Proxy() { return *FakeServerProxy::Instance(); }
    FakeEngine& Engine() { return *FakeEngine::Instance(); }
    FakeTorrentFactory& Factory() { return *FakeTorrentFactory::Instance(); }
    FakeCurl& Curl() { return *FakeCurl::Instance(); }
    FakeGateway& Gateway() { return *FakeGateway::Instance(); }

    // Writes `content` to `name` in the test's folder; returns its path.
    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = Bax::Utils::CombinePath(folder_, name);
        EXPECT_EQ(SaveFile(path, std::vector<char>(content.begin(), content.end())), 0);
        return path;
    }
    // A file of `size` bytes that takes no room on disk.
    std::string SparseFile(const std::string& folder, const std::string& name, std::uint64_t size) {
        const std::string path = Bax::Utils::CombinePath(folder, name);
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::resize_file(path, size);
        return path;
    }
    // A stored package whose file (and torrent, when `withTorrent`) lies in `folder`.
    Package StorePackage(const std::string& folder, const std::string& packageId, std::uint64_t size,
                         bool withTorrent = false) {
        const std::string file = SparseFile(folder, packageId + ".zip", size);
        std::string torrent;
        if (withTorrent) {
            torrent = file + ".dst";
            std::ofstream(torrent) << "torrent";
        }
        Package package(packageId, file, torrent, withTorrent ? "magnet:?xt=urn:btih:" + packageId : "", 0, size);
        repository_->InsertPackage(&package);
        return package;
    }

    // Runs SQL on index.db beside the repository (used to age rows).
    void Sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder_ + "/index.db").c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    std::unique_ptr<Korvane::Test::TempFolder> temp_;
    std::string folder_;
    std::unique_ptr<Bax::ModuleManager> manager_;
    UpdaterBrainImpl* brain_ = nullptr;
    StorageRepository* repository_ = nullptr;
    bool realCurl_ = false;
};

}  // namespace Testing
}  // namespace Korvane::Updater
