// Modules around the brain for its tests: a Configurator whose settings the
// test sets, and fakes of the transport modules (the seams the brain talks
// through). Each fake keeps its last created instance in Instance() and may
// be called from the brain's job threads.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/Module.h"
#include "logger/LoggerSettings.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/Configurator/Configurator.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "modules/CurlAdapter/CurlContext.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/TorrentFactory/TorrentCreationFactory.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "utils/FSHelpers.h"
#include "utils/Utils.h"

namespace Korvane::Updater::Testing {

// Lets tests run the brain with no network, BitTorrent session or curl transfer. Test code reaches
// each fake through LastInstance, sets its answers, and afterwards reads back what the fake
// recorded. Configuration and download meet in BrainConfigurator::Folder(): it is the default
// cache path, and FakeServerProxy writes its packages there, so it has to be set before a
// download. FakeTorrentFactory writes torrent files and FakeEngine removes them when their
// distribution is deleted. Recorded calls and settings sit behind a mutex or in atomics.
template <class T>
struct LastInstance {
    // The static lives inside a template member, so every T gets a slot of its own. The slot is
    // null until Create() runs and is not reset when the object dies, so use it only while the
    // module lives. The pointer itself has no lock: create modules before other threads read it.
    static T*& Instance() {
        static T* instance = nullptr;
        return instance;
    }
};

// Mode, agents, index URLs, cache path, cache size and TTL can be changed; the other setters drop
// their argument and the matching getters give constants. After SetConnectionTimeout(5), for
// instance, GetConnectionTimeout() still returns 120.
class BrainConfigurator : public Configurator, public Bax::Module, public LastInstance<BrainConfigurator> {
public:
    // Static, so the value is shared by all configurators and carries over from one test to the
    // next unless it is set again. The reference is handed out without a lock; assign it before
    // job threads start.
    static std::string& Folder() {
        static std::string folder;
        return folder;
    }
    // Instance() only observes the object and gives no ownership; nothing here deletes it. A
    // second Create() redirects Instance() to the newer object.
    static Bax::Module* Create() {
        auto* made = new BrainConfigurator();
        Instance() = made;
        return made;
    }

    void SetMode(Types::UpdaterMode mode) { std::lock_guard<std::mutex> l(m_); mode_ = mode; }
    void SetAgents(std::vector<HostAddress> agents) { std::lock_guard<std::mutex> l(m_); agents_ = std::move(agents); }
    void SetCacheFolder(const std::string& folder) { std::lock_guard<std::mutex> l(m_); cache_ = folder; }

    void SetConfigPriority(Types::ConfigPriority) override {}
    Types::ConfigPriority GetConfigPriority() const override { return Types::ConfigPriority::Global; }
    void SetStandAloneMode() override {}
    void UserSettingsApplied() override {}
    bool IsDumpLoaded() const override { return true; }
    void SetUpdaterMode(Types::UpdaterMode mode) override { SetMode(mode); }
    // Directive and effective mode are one value here, so a test cannot make them differ.
    Types::UpdaterMode GetDirectiveUpdaterMode() const override { return GetEffectiveUpdaterMode(); }
    Types::UpdaterMode GetEffectiveUpdaterMode() const override { std::lock_guard<std::mutex> l(m_); return mode_; }
    // The list is dropped: agents come from SetAgents alone, which takes parsed HostAddress
    // values.
    void SetUpdaterAgents(const std::vector<std::string>&) override {}
    // Returns a copy made under the lock, so the caller can iterate over it while a test replaces
    // the list.
    std::vector<HostAddress> GetUpdaterAgents() const override { std::lock_guard<std::mutex> l(m_); return agents_; }
    void SetUpdateIndexes(const std::vector<std::string>& urls) override { std::lock_guard<std::mutex> l(m_); urls_ = urls; }
    std::vector<std::string> GetUpdateIndexes() const override { std::lock_guard<std::mutex> l(m_); return urls_; }
    void SetConnectionTimeout(int) override {}
    int GetConnectionTimeout() const override { return 120; }
    void SetDownloadTimeout(int) override {}
    int GetDownloadTimeout() const override { return 3600; }
    void SetIndexDownloadTimeout(int) override {}
    int GetIndexDownloadTimeout() const override { return 600; }
    // Keeps the path alone; GetCacheSettings reports 0 for the other member whatever was passed
    // in.
    void SetCachePath(const Types::PathSettigs& s) override { SetCacheFolder(s.path); }
    void SetConfigPath(const Types::PathSettigs&) override {}
    void SetWorkingPath(const Types::PathSettigs&) override {}
    // Falls back to Folder() while no cache folder is set. With Folder() at "/t/a" the answer is
    // "/t/a"; after SetCacheFolder("/t/b") it is "/t/b", while the config and working paths stay
    // "/t/a".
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
    unsigned int GetCacheTTL() const override { return ttl_; }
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
    // Mutable because the const getters lock it too. It is not recursive, so a method holding it
    // must not call another one that locks.
    mutable std::mutex m_;
    Types::UpdaterMode mode_ = Types::UpdaterMode::UpdaterAgent;  // protected by m_
    std::vector<HostAddress> agents_;                               // protected by m_
    std::vector<std::string> urls_;                                 // protected by m_
    std::string cache_;                                             // protected by m_
    // 200 MiB: 200 * 1024 * 1024 = 209715200. Atomic, so it is read and written without m_.
    std::atomic<unsigned long long> cacheSize_{209715200ULL};
    std::atomic<unsigned int> ttl_{30};
};

// Answers DownloadNewPackage from a script of results (NoError when the
// script is empty). A success writes the file "<cache>/<guid><ext>" with the
// content that Content(guid) gives.
class FakeServerProxy : public ServerProxy, public Bax::Module, public LastInstance<FakeServerProxy> {
public:
    struct Call {
        std::string guid, hash, url;
    };
    static Bax::Module* Create() {
        auto* made = new FakeServerProxy();
        Instance() = made;
        return made;
    }
    // Depends on the guid alone, so a test can work out a package's hash and size before any
    // download: guid "a" gives "package a", 9 bytes.
    static std::string Content(const std::string& guid) { return "package " + guid; }

    // Replaces whatever is left of the earlier script. With {ConnectionFailed, NoError} the first
    // call fails, the second writes the file, and later calls succeed because the script has run
    // out.
    void Script(std::deque<ErrorCode> results) { std::lock_guard<std::mutex> l(m_); script_ = std::move(results); }
    // The hook stays in place for every later download, on the thread that makes it; pass an empty
    // function to remove it.
    void OnCall(std::function<void()> hook) { std::lock_guard<std::mutex> l(m_); hook_ = std::move(hook); }
    std::vector<Call> Calls() const { std::lock_guard<std::mutex> l(m_); return calls_; }

    // Records the call and takes its result under the lock, then runs the hook and writes the file
    // outside it. Calls() therefore includes downloads that fail.
    ErrorCode DownloadNewPackage(const std::string& guid, const std::string& sha256, const std::string& url,
                                 std::string& path, std::uint64_t& size) override {
        ErrorCode code = ErrorCode::NoError;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> l(m_);
            calls_.push_back({guid, sha256, url});
            if (!script_.empty()) {
                code = script_.front();
                script_.pop_front();
            }
            // Copied so that it can run after the lock is released. A hook may then block, or call
            // Script() or Calls(), without deadlocking on m_.
            hook = hook_;
        }
        // The result is already taken here, so a script set by the hook applies from the next call
        // on. The file is not written yet, which lets a test act in the middle of a download.
        if (hook) hook();
        // AlreadyDownloaded also goes on to write the file and fill path and size, and is then
        // returned as it is. Other codes leave both outputs untouched.
        if (code != ErrorCode::NoError && code != ErrorCode::AlreadyDownloaded) return code;
        // The target is Folder(), even when SetCacheFolder has chosen another cache folder.
        path = Bax::Utils::CombinePath(BrainConfigurator::Folder(), guid + ExtFromUrl(url));
        const std::string content = Content(guid);
        if (SaveFile(path, std::vector<char>(content.begin(), content.end())) != 0) return ErrorCode::UnexpectedError;
        size = content.size();
        return code;
    }
    // Not recorded, so Calls() holds package downloads only.
    UpdateIndexStatus DownloadNewUpdateIndex(const std::string&, const std::string&, const std::string&) override {
        return UpdateIndexStatus::ServiceUnavailable;
    }

private:
    mutable std::mutex m_;
    std::deque<ErrorCode> script_;   // protected by m_
    std::vector<Call> calls_;        // protected by m_
    std::function<void()> hook_;     // protected by m_
};

// Every agent is unreachable; the agents asked are recorded.
class FakeGateway : public UpdaterAPIGateway, public Bax::Module, public LastInstance<FakeGateway> {
public:
    static Bax::Module* Create() {
        auto* made = new FakeGateway();
        Instance() = made;
        return made;
    }
    std::vector<std::string> ListRequests() const { std::lock_guard<std::mutex> l(m_); return lists_; }

    // Leaves no record: ListRequests() shows list requests only.
    HttpResult RequestPackage(const std::string&, const std::string&, std::string&) override {
        return {500, ErrorCode::ConnectionFailed};
    }
    // Adds one entry per request, so an agent asked twice appears twice, in the order asked. The
    // output list is left as it was.
    HttpResult RequestListOfAvailiblePackages(const std::string& agent, std::vector<std::string>&) override {
        std::lock_guard<std::mutex> l(m_);
        lists_.push_back(agent);
        return {500, ErrorCode::ConnectionFailed};
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lists_;  // protected by m_
};

// Seeds by bookkeeping only: a distributed torrent path is "active" until
// DeleteDistribution, which also deletes the torrent file.
class FakeEngine : public BTEngine, public Bax::Module, public LastInstance<FakeEngine> {
public:
    static Bax::Module* Create() {
        auto* made = new FakeEngine();
        Instance() = made;
        return made;
    }
    // Refuse makes DistributeFile return false and Throw makes it raise; in both cases the path
    // does not become active.
    enum class Distribute { Accept, Refuse, Throw };
    void SetDistribute(Distribute how) { distribute_ = how; }
    // With false, DeleteDistribution still records the path and ends its distribution, but keeps
    // the torrent file and returns false.
    void SetDeleteResult(bool result) { deleteResult_ = result; }
    // IsDistributionActive throws for torrent paths that contain `text`.
    void ThrowOnActiveQuery(const std::string& text) { std::lock_guard<std::mutex> l(m_); throwFor_ = text; }
    // Ends a distribution behind the brain's back: the torrent file stays and Deleted() does not
    // show it.
    void Forget(const std::string& path) { std::lock_guard<std::mutex> l(m_); active_.erase(path); }
    std::set<std::string> Active() const { std::lock_guard<std::mutex> l(m_); return active_; }
    std::vector<std::string> Deleted() const { std::lock_guard<std::mutex> l(m_); return deleted_; }

    std::int32_t GetState() override { return 1; }
    void StartSession() override {}
    bool IsDistributionActive(const std::string& torrentPath) override {
        std::lock_guard<std::mutex> l(m_);
        // The empty check is needed because find("") matches at position 0 of any string, so
        // without it every query would throw by default.
        if (!throwFor_.empty() && torrentPath.find(throwFor_) != std::string::npos) {
            throw std::runtime_error("engine query failed");
        }
        return active_.count(torrentPath) != 0;
    }
    bool DistributeFile(const std::string&, const std::string& torrentPath) override {
        if (distribute_ == Distribute::Throw) throw std::runtime_error("torrent file unreadable");
        if (distribute_ == Distribute::Refuse) return false;
        std::lock_guard<std::mutex> l(m_);
        // A set, so distributing the same path twice leaves one entry and a single delete ends it.
        active_.insert(torrentPath);
        return true;
    }
    bool DownloadByMagnet(const std::string&, const std::string&, BTDownloadInfo&) override { return false; }
    bool DeleteDistribution(const std::string& torrentPath) override {
        std::lock_guard<std::mutex> l(m_);
        // Recorded before the outcome is decided, so Deleted() also lists failed deletes and paths
        // that were never active.
        deleted_.push_back(torrentPath);
        active_.erase(torrentPath);
        if (!deleteResult_) return false;
        // The result is ignored: a torrent file that is already gone still counts as deleted.
        std::remove(torrentPath.c_str());
        return true;
    }
    void ReloadSettings() override {}

private:
    mutable std::mutex m_;
    std::set<std::string> active_;       // protected by m_
    std::vector<std::string> deleted_;   // protected by m_
    std::string throwFor_;               // protected by m_
    std::atomic<Distribute> distribute_{Distribute::Accept};
    std::atomic<bool> deleteResult_{true};
};

// Writes "<path>.dst" and answers a magnet link named after the file.
class FakeTorrentFactory : public TorrentCreationFactory, public Bax::Module,
                           public LastInstance<FakeTorrentFactory> {
public:
    static Bax::Module* Create() {
        auto* made = new FakeTorrentFactory();
        Instance() = made;
        return made;
    }
    void SetSucceed(bool succeed) { succeed_ = succeed; }
    // Counts attempts, including those that fail.
    int Calls() const { return calls_; }

    // For "/t/a.zip" it writes "/t/a.zip.dst". dst is assigned before the save and magnet after
    // it, so a failed save leaves dst set and magnet unchanged; with SetSucceed(false) neither is
    // touched.
    bool CreateMagnet(const std::string& path, std::string& magnet, std::string& dst) override {
        ++calls_;
        if (!succeed_) return false;
        dst = path + ".dst";
        const std::string torrent = "torrent of " + path;
        if (SaveFile(dst, std::vector<char>(torrent.begin(), torrent.end())) != 0) return false;
        // The file's name takes the place of the info hash, so a test can predict the link, but it
        // identifies no real torrent.
        magnet = "magnet:?xt=urn:btih:" + LeafPath(path);
        return true;
    }

private:
    std::atomic<bool> succeed_{true};
    std::atomic<int> calls_{0};
};

// Answers size queries with one settable number for all URLs and records who was asked; starting a
// transfer is an error.
class FakeCurl : public CurlAdapterInterface, public Bax::Module, public LastInstance<FakeCurl> {
public:
    static Bax::Module* Create() {
        auto* made = new FakeCurl();
        Instance() = made;
        return made;
    }
    void SetSize(std::int64_t size) { size_ = size; }
    std::vector<std::string> Urls() const { std::lock_guard<std::mutex> l(m_); return urls_; }

    // Throws instead of returning null, so code that attempts a transfer fails at this call.
    std::unique_ptr<CurlContext> CreateCurlContext(const std::string&) override {
        throw std::runtime_error("no transfers in brain tests");
    }
    std::int64_t GetRemoteFileSize(const std::string& url) override {
        std::lock_guard<std::mutex> l(m_);
        urls_.push_back(url);
        return size_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> urls_;  // protected by m_
    // Atomic, so SetSize can change the answer without m_, which guards the URL list alone.
    std::atomic<std::int64_t> size_{4242};
};

}  // namespace Korvane::Updater::Testing
