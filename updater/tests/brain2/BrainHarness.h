// The update brain booted through the real module framework over a real
// index.db (the real package repository) in a temporary folder, with fakes
// of the other modules around it, and a window into its private state.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/Module.h"
#include "framework/ModuleManager.h"
#include "framework/ModuleRegistry.h"
#include "framework/RegisterModule.h"
#include "logger/LoggerSettings.h"
#include "model/Component.h"
#include "model/Product.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/Configurator/Configurator.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "modules/CurlAdapter/CurlContext.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/TorrentFactory/TorrentCreationFactory.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "modules/UpdaterBrain/UpdaterBrainImpl.h"
#include "utils/FSHelpers.h"
#include "utils/Utils.h"

namespace Korvane::Updater {

// Declared a friend by UpdaterBrainImpl: reaches its private state.
class UpdaterBrainTestAccess {
public:
    using State = UpdaterBrainImpl::PackageState;

    // Boot calls this before the modules are started, so the short tick applies from the brain's
    // first wait.
    static void SetTick(UpdaterBrainImpl& brain, std::chrono::milliseconds tick) { brain.tick_ = tick; }
    static void SetExpiryPeriod(UpdaterBrainImpl& brain, std::chrono::microseconds period) {
        brain.expiryPeriod_ = period;
    }
    // The caller holds the brain's request lock for as long as it keeps the returned object;
    // dropping the result releases it at once. The mutex is not recursive, so DeleteExpiredCache
    // below must not be called on the same thread meanwhile.
    static std::unique_lock<std::mutex> LockRequests(UpdaterBrainImpl& brain) {
        return std::unique_lock<std::mutex>(brain.requestMutex);
    }

    // ----- index table
    static void SetIndexVersion(UpdaterBrainImpl& brain, const std::string& url, const std::string& version) {
        // Creates the entry if the URL is new, and marks it as if a download of this version had
        // already finished.
        std::lock_guard<std::mutex> lock(brain.indexesMutex);
        auto& entry = brain.indexes[url];
        entry.state = State::Downloaded;
        entry.version = version;
    }
    static std::string IndexVersion(UpdaterBrainImpl& brain, const std::string& url) {
        std::lock_guard<std::mutex> lock(brain.indexesMutex);
        auto it = brain.indexes.find(url);
        return it == brain.indexes.end() ? "<none>" : it->second.version;
    }
    static bool IsStale(UpdaterBrainImpl& brain, HttpResult& result) { return brain.IsUpdateIndexStale(result); }
    static void UpdateIndexes(UpdaterBrainImpl& brain) { brain.UpdateIndexes(); }
    // Waits (bounded) until no index entry is Downloading any more.
    static bool WaitForRefreshes(UpdaterBrainImpl& brain) {
        // Polls every 5 ms against a steady clock, so a change of the system time cannot stretch
        // or cut the wait. An empty table counts as finished at once; false means that a refresh
        // was still running after 60 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            bool running = false;
            {
                // The lock covers one look at the table and is released before the sleep, so that
                // refreshes needing the table can go on between polls.
                std::lock_guard<std::mutex> lock(brain.indexesMutex);
                for (auto& [url, entry] : brain.indexes) {
                    // This asks the entry's State() method, which may throw, and not the plain
                    // state field that SetIndexVersion writes. An entry that throws counts as no
                    // longer running, and the loop goes on to the next one. Once one running entry
                    // is found, the || skips the call for the rest.
                    try {
                        running = running || entry.State() == State::Downloading;
                    } catch (...) {
                    }
                }
            }
            if (!running) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // ----- cache
    static void SetCacheLimit(UpdaterBrainImpl& brain, std::uint64_t bytes) { brain.cacheSizeLimit = bytes; }
    static void CacheCleanup(UpdaterBrainImpl& brain) { brain.CacheCleanup(); }
    // Takes requestMutex around the private call, whereas CacheCleanup above is called without it.
    // Keep that difference when adding calls here.
    static void DeleteExpiredCache(UpdaterBrainImpl& brain) {
        std::lock_guard<std::mutex> lock(brain.requestMutex);
        brain.DeleteExpiredCache();
    }

    // ----- package table
    static void Register(UpdaterBrainImpl& brain, const std::string& packageId) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        auto& entry = brain.RegisterPackage(packageId);
        brain.RecordAccess(packageId, entry.second.lastAccess);
    }
    // Gives the entry a job that runs until the promise is set.
    static void SetRunningJob(UpdaterBrainImpl& brain, const std::string& packageId, std::future<bool> job) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        brain.packages.at(Key(packageId)).task = std::move(job);
    }
    // Returns a sorted copy taken under the lock, which a test can compare with an expected set
    // while the brain keeps running.
    static std::set<std::string> PackageIds(UpdaterBrainImpl& brain) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        std::set<std::string> ids;
        for (const auto& [key, progress] : brain.packages) ids.insert(key.packageId);
        return ids;
    }
    // Returns a copy of the key as stored in the table, with its other fields, not the bare key
    // used for the search. The package must be registered, because the search result is used
    // without a check for the end.
    static Package KeyOf(UpdaterBrainImpl& brain, const std::string& packageId) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        return brain.packages.find(Key(packageId))->first;
    }
    // Throws std::out_of_range when the package is not in the table, so a test that expects an
    // error code cannot pass on an absent entry.
    static ErrorCode ErrorOf(UpdaterBrainImpl& brain, const std::string& packageId) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        return brain.packages.at(Key(packageId)).error;
    }
    // Runs the download job body on the calling thread for a registered package.
    static bool DownloadJob(UpdaterBrainImpl& brain, Package& package) { return brain.DownloadPackageJob(package); }

private:
    // Only packageId is filled in. The lookups above therefore depend on the table comparing keys
    // by that field; if the ordering took in more fields, they would miss stored entries.
    static Package Key(const std::string& packageId) {
        Package key;
        key.packageId = packageId;
        return key;
    }
};

namespace Testing {

// Keeps one pointer for each fake type, set by that type's Create, so tests can reach an object
// that the module framework made. It does not own the object and is not cleared when the object
// goes: use it only between Boot and TearDown. A later Create replaces it.
template <class T>
struct LastInstance {
    static T*& Instance() {
        static T* instance = nullptr;
        return instance;
    }
};

// A door a fake can be made to wait at until the test opens it.
class Gate {
public:
    void Close() {
        // Affects callers that arrive from now on; one that has already passed is not called back.
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open() {
        {
            // The flag changes under the lock, so a caller in Pass cannot miss the wake-up between
            // testing it and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Called by the fake: waits (bounded) while the gate is closed.
    void Pass() {
        // The count goes up before the wait, and the notify wakes a test in WaitForCaller. With
        // the gate open, wait_for returns without releasing the lock, so the brief count is not
        // seen from outside. The result of the wait is ignored: after 30 seconds the fake goes on
        // even if the gate is still closed, so a forgotten Open cannot hang a test for good.
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
        --waiting_;
    }
    // Waits (bounded) until a caller stands at the closed gate.
    bool WaitForCaller() {
        // Returns false if nobody arrived within 30 seconds. Close the gate before starting the
        // work, or the caller may go straight through unseen.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Open from the start, so tests that do not use the gate are not delayed by it.
    bool open_ = true;  // protected by mutex_
    int waiting_ = 0;   // protected by mutex_
};

// Settings held in memory. The URLs and cache folder are guarded by a mutex and the numbers and
// the mode are atomic, so a test can change them while the brain's threads read. The other getters
// return fixed values, and their setters do nothing.
class BrainConfigurator : public Configurator, public Bax::Module, public LastInstance<BrainConfigurator> {
public:
    // Static because SetUp chooses the folder before Boot creates the module. FakeServerProxy
    // writes its package files here too.
    static std::string& Folder() {
        static std::string folder;
        return folder;
    }
    // The raw pointer is handed to the framework, and Instance() keeps a second one for the
    // fixture's Config().
    static Bax::Module* Create() {
        auto* made = new BrainConfigurator();
        Instance() = made;
        return made;
    }

    void SetCacheFolder(const std::string& folder) { std::lock_guard<std::mutex> l(m_); cache_ = folder; }
    void SetUrls(std::vector<std::string> urls) { std::lock_guard<std::mutex> l(m_); urls_ = std::move(urls); }
    // Counts the calls to GetCacheTTL, which lets a test see whether the brain has read the
    // setting again.
    int TtlReads() const { return ttlReads_; }

    void SetConfigPriority(Types::ConfigPriority) override {}
    Types::ConfigPriority GetConfigPriority() const override { return Types::ConfigPriority::Global; }
    void SetStandAloneMode() override {}
    void UserSettingsApplied() override {}
    bool IsDumpLoaded() const override { return true; }
    void SetUpdaterMode(Types::UpdaterMode mode) override { mode_ = mode; }
    // The directive and the effective mode are the same value here, so a test cannot make them
    // differ.
    Types::UpdaterMode GetDirectiveUpdaterMode() const override { return mode_; }
    Types::UpdaterMode GetEffectiveUpdaterMode() const override { return mode_; }
    void SetUpdaterAgents(const std::vector<std::string>&) override {}
    std::vector<HostAddress> GetUpdaterAgents() const override { return {}; }
    void SetUpdateIndexes(const std::vector<std::string>& urls) override { SetUrls(urls); }
    std::vector<std::string> GetUpdateIndexes() const override { std::lock_guard<std::mutex> l(m_); return urls_; }
    void SetConnectionTimeout(int) override {}
    int GetConnectionTimeout() const override { return 120; }
    void SetDownloadTimeout(int) override {}
    int GetDownloadTimeout() const override { return 3600; }
    void SetIndexDownloadTimeout(int) override {}
    int GetIndexDownloadTimeout() const override { return 600; }
    void SetCachePath(const Types::PathSettigs& s) override { SetCacheFolder(s.path); }
    void SetConfigPath(const Types::PathSettigs&) override {}
    void SetWorkingPath(const Types::PathSettigs&) override {}
    // Until a cache folder is set, or after it is set to an empty string, the cache is the
    // fixture's own folder, where index.db lies as well.
    Types::PathSettigs GetCacheSettings() override {
        std::lock_guard<std::mutex> l(m_);
        return {cache_.empty() ? Folder() : cache_, 0};
    }
    Types::PathSettigs GetConfigSettings() override { return {Folder(), 0}; }
    Types::PathSettigs GetWorkingSettings() override { return {Folder(), 0}; }
    void SetCacheSize(unsigned long long bytes) override { cacheSize_ = bytes; }
    unsigned long long GetCacheSize() const override { return cacheSize_; }
    void SetAuthToken(const std::string&) override {}
    std::string GetAuthToken() const override { return {}; }
    void SetCacheTTL(unsigned int days) override { ttl_ = days; }
    unsigned int GetCacheTTL() const override {
        ++ttlReads_;
        return ttl_;
    }
    std::string GetDhtBootstrap() const override { return {}; }
    void SetDhtBootstrap(const std::string&) override {}
    HostAddress GetDhtListen() const override { return {"0.0.0.0", 6888}; }
    void SetDhtListen(const std::string&) override {}
    void InitalizePaths() override {}
    HostAddress GetUpdaterListen() const override { return {"127.0.0.1", 18019}; }
    void SetUpdaterListen(const std::string&) override {}
    HostAddress GetUpdaterAgentListen() const override { return {"0.0.0.0", 18018}; }
    void SetUpdaterAgentListen(const std::string&) override {}
    HostAddress GetBrimelAddress() const override { return {"127.0.0.1", 9999}; }
    void SetBrimelAddress(const std::string&) override {}
    LoggerSettings GetLoggerSettings() const override { return {}; }
    unsigned int GetServerRetryInterval() const override { return 15; }
    void InitImpl(logger*) override {}
    void LoadConfigsImpl(logger*) override {}

private:
    // Mutable because the const getters have to lock it too.
    mutable std::mutex m_;
    std::vector<std::string> urls_;  // protected by m_
    std::string cache_;              // protected by m_
    std::atomic<Types::UpdaterMode> mode_{Types::UpdaterMode::UpdaterAgent};
    // 200 x 1024 x 1024 bytes, that is 200 MiB.
    std::atomic<unsigned long long> cacheSize_{209715200ULL};
    std::atomic<unsigned int> ttl_{30};
    mutable std::atomic<int> ttlReads_{0};
};

// Index downloads answer from a table of index texts by URL: the text is
// written to the target with Downloaded, unless the version sent equals the
// text's "answerNotModifiedTo" (then NotModified). Package downloads answer
// from a script of results (NoError when empty); a success writes the file.
class FakeServerProxy : public ServerProxy, public Bax::Module, public LastInstance<FakeServerProxy> {
public:
    // The text is used only with the status Downloaded; any other status is returned as it is,
    // with no file written.
    struct IndexAnswer {
        UpdateIndexStatus status = UpdateIndexStatus::Downloaded;
        std::string text;
        std::string notModifiedFor;  // a version sent: NotModified instead
    };
    static Bax::Module* Create() {
        auto* made = new FakeServerProxy();
        Instance() = made;
        return made;
    }

    // Close it to hold an index request in flight, for example to look at the brain while an entry
    // is Downloading.
    Gate indexGate;

    // Replaces the earlier answer for the URL. A request already waiting at the gate keeps the
    // answer it copied before.
    void SetIndex(const std::string& url, IndexAnswer answer) {
        std::lock_guard<std::mutex> l(m_);
        indexes_[url] = std::move(answer);
    }
    // "url version" of every index request, in order.
    std::vector<std::string> IndexCalls() const { std::lock_guard<std::mutex> l(m_); return indexCalls_; }
    // Each package request takes one result from the front. With {ConnectionFailed, NoError} the
    // first attempt fails, the second succeeds, and all later ones succeed because the script is
    // then empty. A new script drops what was left of the old one.
    void ScriptPackages(std::deque<ErrorCode> results) { std::lock_guard<std::mutex> l(m_); script_ = std::move(results); }
    int PackageCalls() const { std::lock_guard<std::mutex> l(m_); return packageCalls_; }

    ErrorCode DownloadNewPackage(const std::string& guid, const std::string&, const std::string& url,
                                 std::string& path, std::uint64_t& size) override {
        ErrorCode code = ErrorCode::NoError;
        {
            std::lock_guard<std::mutex> l(m_);
            // Counts every request, including those that the script makes fail, so attempts can be
            // counted as well as successes.
            ++packageCalls_;
            if (!script_.empty()) {
                code = script_.front();
                script_.pop_front();
            }
        }
        // On a failure, path and size are left as the caller passed them. AlreadyDownloaded is
        // treated like a success, so the file exists and both are filled in.
        if (code != ErrorCode::NoError && code != ErrorCode::AlreadyDownloaded) return code;
        path = Bax::Utils::CombinePath(BrainConfigurator::Folder(), guid + ExtFromUrl(url));
        // The unnamed stream closes at the end of the statement, so the size read next covers the
        // whole text: 8 characters of "package " plus the length of the guid.
        std::ofstream(path, std::ios::binary) << "package " << guid;
        size = std::filesystem::file_size(path);
        return code;
    }

    UpdateIndexStatus DownloadNewUpdateIndex(const std::string& url, const std::string& version,
                                             const std::string& target) override {
        IndexAnswer answer;
        {
            std::lock_guard<std::mutex> l(m_);
            // Recorded before the lookup and the gate, so the list also shows requests for unknown
            // URLs and requests that are still waiting.
            indexCalls_.push_back(url + " " + version);
            auto it = indexes_.find(url);
            // A URL without an answer fails at once and does not stop at the gate, so call
            // SetIndex before counting on WaitForCaller.
            if (it == indexes_.end()) return UpdateIndexStatus::ServiceUnavailable;
            // Copied so that the lock can be released before the gate. Waiting with it held would
            // block SetIndex and IndexCalls for the test that has to open the gate.
            answer = it->second;
        }
        indexGate.Pass();
        // The check for an empty version is needed because notModifiedFor is empty by default;
        // without it, a request that sends no version would get NotModified and no file.
        if (!version.empty() && version == answer.notModifiedFor) return UpdateIndexStatus::NotModified;
        if (answer.status == UpdateIndexStatus::Downloaded) std::ofstream(target, std::ios::binary) << answer.text;
        return answer.status;
    }

private:
    mutable std::mutex m_;
    std::map<std::string, IndexAnswer> indexes_;  // protected by m_
    std::vector<std::string> indexCalls_;         // protected by m_
    std::deque<ErrorCode> script_;                // protected by m_
    int packageCalls_ = 0;                        // protected by m_
};

// Both requests fail as if no other updater could be reached, and leave the output arguments
// untouched. Package downloads that succeed in these tests therefore come from FakeServerProxy.
class FakeGateway : public UpdaterAPIGateway, public Bax::Module, public LastInstance<FakeGateway> {
public:
    static Bax::Module* Create() {
        auto* made = new FakeGateway();
        Instance() = made;
        return made;
    }
    HttpResult RequestPackage(const std::string&, const std::string&, std::string&) override {
        return {500, ErrorCode::ConnectionFailed};
    }
    HttpResult RequestListOfAvailiblePackages(const std::string&, std::vector<std::string>&) override {
        return {500, ErrorCode::ConnectionFailed};
    }
};

// Seeds nothing; DeleteDistribution deletes the torrent file. `onReload`
// runs inside ReloadSettings (the brain holds its request lock then).
class FakeEngine : public BTEngine, public Bax::Module, public LastInstance<FakeEngine> {
public:
    static Bax::Module* Create() {
        auto* made = new FakeEngine();
        Instance() = made;
        return made;
    }
    std::function<void()> onReload;  // set before the brain runs
    // Raised before onReload runs, so the hook already sees the current reload counted. Atomic
    // because the test may read it from another thread.
    std::atomic<int> reloads{0};

    std::int32_t GetState() override { return 1; }
    void StartSession() override {}
    bool IsDistributionActive(const std::string&) override { return false; }
    bool DistributeFile(const std::string&, const std::string&) override { return false; }
    bool DownloadByMagnet(const std::string&, const std::string&, BTDownloadInfo&) override { return false; }
    // std::remove gives 0 on success, so an empty path or a file that is already gone yields
    // false.
    bool DeleteDistribution(const std::string& torrentPath) override {
        return std::remove(torrentPath.c_str()) == 0;
    }
    void ReloadSettings() override {
        ++reloads;
        if (onReload) onReload();
    }
};

// Never makes a torrent or a magnet link, so packages the brain handles get none from here.
// StorePackage can supply both for tests that need them.
class FakeTorrentFactory : public TorrentCreationFactory, public Bax::Module {
public:
    static Bax::Module* Create() { return new FakeTorrentFactory(); }
    bool CreateMagnet(const std::string&, std::string&, std::string&) override { return false; }
};

class FakeCurl : public CurlAdapterInterface, public Bax::Module {
public:
    static Bax::Module* Create() { return new FakeCurl(); }
    std::unique_ptr<CurlContext> CreateCurlContext(const std::string&) override {
        // Any attempt at a real transfer stops with an exception, so no test reaches the network
        // through this adapter.
        throw std::runtime_error("no transfers in brain tests");
    }
    // The same size for every URL, which a test can recognise in the result.
    std::int64_t GetRemoteFileSize(const std::string&) override { return 4242; }
};

// An update index text: products and component versions of one product
// "P1" (mac, x64), in the shape the index parser reads.
struct IndexText {
    std::string version;
    std::vector<std::string> productVersions;
    std::vector<std::string> componentVersions;  // of the component "Agent"

    // Joins the lists into one JSON text; an empty list gives an empty array. The versions are
    // inserted without escaping, so they must not contain quotes or backslashes.
    std::string Text() const {
        std::string builds;
        for (const auto& v : productVersions) {
            // The comma goes before each entry except the first, which is found by the string
            // still being empty.
            builds += std::string(builds.empty() ? "" : ",") + R"({"version":")" + v +
                      R"(","hash":"00","url":"http://127.0.0.1/p.zip"})";
        }
        std::string components;
        for (const auto& v : componentVersions) {
            components += std::string(components.empty() ? "" : ",") + R"({"version":")" + v +
                          R"(","hash":"00","url":"http://127.0.0.1/c.zip","product_version":".*"})";
        }
        return R"({"version":")" + version + R"(","products":[{"id":"P1","name":"Product","os":[{"os_type":"mac",)" +
               R"("arch":[{"arch_type":"x64","versions":[)" + builds +
               R"(],"components":[{"id":"Agent","name":"Agent","versions":[)" + components + "]}]}]}]}]}";
    }
    // Takes the id from the real Product class, so tests need not repeat the id format. The
    // product id and platform have to match those written by Text above, or the ids would belong
    // to another product.
    static std::string ProductId(const std::string& version) {
        return Product("P1", Platform("mac", "x64"), Version::Parse(version), "Product", "00", "u", "").packageId;
    }
    // The same for the component "Agent" of P1; the owning product is passed because it is part of
    // the component's id.
    static std::string ComponentId(const std::string& version) {
        return Component("Agent", "P1", Platform("mac", "x64"), Version::Parse(version), "Agent", "00", ".*", "u")
            .packageId;
    }
};

// Boots the Configurator, the fakes, the real repository and the brain. The
// brain's tick is short so that waits between attempts and the refresh
// polls pass quickly; its pump runs but has nothing to do unless a test
// registers packages.
class BrainFixture : public ::testing::Test {
protected:
    using State = UpdaterBrainImpl::PackageState;
    using Access = UpdaterBrainTestAccess;
    static constexpr char kUrl[] = "http://127.0.0.1/index.json";

    void SetUp() override {
        // A writable array and not a string constant, because mkdtemp replaces the X characters in
        // place.
        char folder[] = "/tmp/brain2-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        // Has to be set before Boot, since the configurator hands this folder to the modules as
        // their config, working and default cache path.
        BrainConfigurator::Folder() = folder_;
    }

    void TearDown() override {
        // The modules are shut down before their folder is deleted, so that they do not work on
        // files that are disappearing. The check covers tests that end without calling Boot.
        if (manager_) manager_->Destroy();
        manager_.reset();
        std::filesystem::remove_all(folder_);
    }

    // `beforeStart` runs between initialisation and start (the repository is
    // open then, the brain has no interfaces yet).
    void Boot(std::function<void()> beforeStart = {}) {
        using Bax::RegisterModule;
        // Each module is registered under the type of its interface, so a request for that
        // interface finds the fake. Only the repository and the brain come from their real
        // factories.
        RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&BrainConfigurator::Create>();
        RegisterModule<>("CurlAdapter", {typeid(CurlAdapterInterface)}).CreateFromFunc<&FakeCurl::Create>();
        RegisterModule<>("BTEngine", {typeid(BTEngine)}).CreateFromFunc<&FakeEngine::Create>();
        RegisterModule<>("StorageRepository", {typeid(StorageRepository)})
            .CreateFromFunc<&Bax::CreateStorageRepository>();
        RegisterModule<>("ServerProxy", {typeid(ServerProxy)}).CreateFromFunc<&FakeServerProxy::Create>();
        RegisterModule<>("UpdaterAPIGateway", {typeid(UpdaterAPIGateway)}).CreateFromFunc<&FakeGateway::Create>();
        RegisterModule<>("TorrentCreateFactory", {typeid(TorrentCreationFactory)})
            .CreateFromFunc<&FakeTorrentFactory::Create>();
        // CreateFromFunc returns the module it made, which gives access to the brain's concrete
        // class before anything is initialised.
        brain_ = dynamic_cast<UpdaterBrainImpl*>(
            RegisterModule<>("UpdaterBrain", {typeid(UpdaterBrain)}).CreateFromFunc<&Bax::CreateUpdaterBrain>());
        // A failed ASSERT leaves Boot only, not the test that called it.
        ASSERT_NE(brain_, nullptr);
        // Must come before StartAllModules, so that the brain's pump does not begin with its
        // normal, longer tick.
        Access::SetTick(*brain_, std::chrono::milliseconds(20));
        manager_ = std::make_unique<Bax::ModuleManager>();
        manager_->InitializeAllModules();
        Bax::ModulePtr repositoryModule = manager_->GetModule<StorageRepository>();
        // The raw pointer outlives the local ModulePtr only because the manager still holds the
        // module; it must not be used after TearDown.
        repository_ = dynamic_cast<StorageRepository*>(repositoryModule.get());
        // The place to put rows into the repository that the brain should find when it starts.
        if (beforeStart) beforeStart();
        manager_->StartAllModules();
    }

    // These accessors are valid only after Boot and until TearDown, because they dereference
    // pointers that are null or stale outside that time.
    UpdaterBrainImpl& Brain() { return *brain_; }
    StorageRepository& Repository() { return *repository_; }
    BrainConfigurator& Config() { return *BrainConfigurator::Instance(); }
    FakeServerProxy& Proxy() { return *FakeServerProxy::Instance(); }
    FakeEngine& Engine() { return *FakeEngine::Instance(); }

    // A file of `size` bytes that takes no room on disk.
    std::string SparseFile(const std::string& folder, const std::string& name, std::uint64_t size) {
        const std::string path = Bax::Utils::CombinePath(folder, name);
        // The file has to exist before resize_file can extend it, hence the empty file created
        // first.
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::resize_file(path, size);
        return path;
    }
    // A stored package whose file (and torrent, when `withTorrent`) lies in `folder`.
    Package StorePackage(const std::string& folder, const std::string& packageId, std::uint64_t size,
                         bool withTorrent = false) {
        // The names derive from the id: package "a" gives a.zip, and a.zip.dst for its torrent.
        // The recorded size is that of the package file alone.
        const std::string file = SparseFile(folder, packageId + ".zip", size);
        std::string torrent;
        if (withTorrent) {
            torrent = file + ".dst";
            std::ofstream(torrent) << "torrent";
        }
        // Without a torrent, both the torrent path and the magnet link are empty, so the two are
        // either present together or absent together.
        Package package(packageId, file, torrent, withTorrent ? "magnet:?xt=urn:btih:" + packageId : "", 0, size);
        // Goes into the repository only; the brain's own package table is not touched here. Use
        // Access::Register for that.
        repository_->InsertPackage(&package);
        return package;
    }

    // Runs SQL on index.db beside the repository (used to age rows).
    void Sql(const std::string& statement) {
        sqlite3* db = nullptr;
        // Opens a second connection to the file the repository uses. Call it after Boot has
        // initialised the modules, because sqlite3_open would otherwise create an empty database
        // without the tables.
        ASSERT_EQ(sqlite3_open((folder_ + "/index.db").c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
        // The message may be null even on a path that reports it, and streaming a null char
        // pointer is not allowed. sqlite3_free accepts null, so the next call needs no check.
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    std::string folder_;
    std::unique_ptr<Bax::ModuleManager> manager_;
    // Borrowed, like repository_ below: both objects belong to the module framework and are not
    // deleted by the fixture.
    UpdaterBrainImpl* brain_ = nullptr;
    StorageRepository* repository_ = nullptr;
};

}  // namespace Testing
}  // namespace Korvane::Updater
