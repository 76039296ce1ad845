// Fakes of the modules the update brain talks through: ServerProxy,
// UpdaterAPIGateway, BTEngine, TorrentCreationFactory and CurlAdapter. Each
// is a module made by its Create() for the module registry and keeps the
// instance made last in Instance(); every operation may be called from the
// brain's job threads while the test sets answers or reads what was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/Module.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/TorrentFactory/TorrentCreationFactory.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "utils/FSHelpers.h"
#include "utils/Utils.h"

namespace Korvane::Updater::Testing {

// The factory of a fake module for the registry; the module made last is Instance().
template <class T>
struct LastInstance {
    static T*& Instance() {
        static T* instance = nullptr;
        return instance;
    }
    static Bax::Module* Create() {
        auto* made = new T();
        Instance() = made;
        return made;
    }
};

// A door a fake can be made to wait at until the test opens it.
class Gate {
public:
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Called by the fake: waits (bounded) while the gate is closed.
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
        --waiting_;
    }
    // Waits (bounded) until a caller stands at the closed gate.
    bool WaitForCaller() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;  // protected by mutex_
    int waiting_ = 0;   // protected by mutex_
};

// Package downloads answer from a script of results (NoError once it is
// empty); a success writes "<folder>/<guid><ext>" holding Content(guid).
// Index downloads answer from a table of index texts by URL: the text is
// written to the target with Downloaded, unless the version sent equals the
// answer's `notModifiedFor` (then NotModified); an unknown URL gives
// ServiceUnavailable. Every index download passes `indexGate` first.
class FakeServerProxy : public ServerProxy, public Bax::Module, public LastInstance<FakeServerProxy> {
public:
    struct Call {
        std::string guid, hash, url;
    };
    struct IndexAnswer {
        UpdateIndexStatus status = UpdateIndexStatus::Downloaded;
        std::string text;
        std::string notModifiedFor;  // a version sent: NotModified instead
    };
    static std::string Content(const std::string& guid) { return "package " + guid; }

    Gate indexGate;

    // Where downloaded packages are written; set before the brain runs.
    void SetFolder(const std::string& folder) {
        std::lock_guard<std::mutex> l(m_);
        folder_ = folder;
    }
    void ScriptPackages(std::deque<ErrorCode> results) {
        std::lock_guard<std::mutex> l(m_);
        script_ = std::move(results);
    }
    // Runs inside every package download, after it is recorded.
    void OnCall(std::function<void()> hook) {
        std::lock_guard<std::mutex> l(m_);
        hook_ = std::move(hook);
    }
    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }
    int PackageCalls() const {
        std::lock_guard<std::mutex> l(m_);
        return static_cast<int>(calls_.size());
    }

    void SetIndex(const std::string& url, IndexAnswer answer) {
        std::lock_guard<std::mutex> l(m_);
        indexes_[url] = std::move(answer);
    }
    // "url version" of every index request, in order.
    std::vector<std::string> IndexCalls() const {
        std::lock_guard<std::mutex> l(m_);
        return indexCalls_;
    }

    ErrorCode DownloadNewPackage(const std::string& guid, const std::string& sha256, const std::string& url,
                                 std::string& path, std::uint64_t& size) override {
        ErrorCode code = ErrorCode::NoError;
        std::function<void()> hook;
        std::string folder;
        {
            std::lock_guard<std::mutex> l(m_);
            calls_.push_back({guid, sha256, url});
            if (!script_.empty()) {
                code = script_.front();
                script_.pop_front();
            }
            hook = hook_;
            folder = folder_;
        }
        if (hook) hook();
        if (code != ErrorCode::NoError && code != ErrorCode::AlreadyDownloaded) return code;
        path = Bax::Utils::CombinePath(folder, guid + ExtFromUrl(url));
        const std::string content = Content(guid);
        if (SaveFile(path, std::vector<char>(content.begin(), content.end())) != 0) return ErrorCode::UnexpectedError;
        size = content.size();
        return code;
    }

    UpdateIndexStatus DownloadNewUpdateIndex(const std::string& url, const std::string& version,
                                             const std::string& target) override {
        IndexAnswer answer;
        {
            std::lock_guard<std::mutex> l(m_);
            indexCalls_.push_back(url + " " + version);
            auto it = indexes_.find(url);
            if (it == indexes_.end()) return UpdateIndexStatus::ServiceUnavailable;
            answer = it->second;
        }
        indexGate.Pass();
        if (!version.empty() && version == answer.notModifiedFor) return UpdateIndexStatus::NotModified;
        if (answer.status == UpdateIndexStatus::Downloaded) std::ofstream(target, std::ios::binary) << answer.text;
        return answer.status;
    }

private:
    mutable std::mutex m_;
    std::string folder_;                          // protected by m_
    std::deque<ErrorCode> script_;                // protected by m_
    std::vector<Call> calls_;                     // protected by m_
    std::function<void()> hook_;                  // protected by m_
    std::map<std::string, IndexAnswer> indexes_;  // protected by m_
    std::vector<std::string> indexCalls_;         // protected by m_
};

// Every agent is unreachable; the agents asked for their lists are recorded.
class FakeGateway : public UpdaterAPIGateway, public Bax::Module, public LastInstance<FakeGateway> {
public:
    std::vector<std::string> ListRequests() const {
        std::lock_guard<std::mutex> l(m_);
        return lists_;
    }

    HttpResult RequestPackage(const std::string&, const std::string&, std::string&) override {
        return {500, ErrorCode::ConnectionFailed};
    }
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
// DeleteDistribution, which also deletes the torrent file and answers
// whether it did. DistributeFile waits at `distributeGate` while it is closed. `onReload` runs inside ReloadSettings
// (the brain holds its request lock then).
class FakeEngine : public BTEngine, public Bax::Module, public LastInstance<FakeEngine> {
public:
    enum class Distribute { Accept, Refuse, Throw };

    std::function<void()> onReload;  // set before the brain runs
    std::atomic<int> reloads{0};
    Gate distributeGate;  // every DistributeFile passes it first
    Gate deleteGate;      // every DeleteDistribution passes it first

    void SetDistribute(Distribute how) { distribute_ = how; }
    // false: DeleteDistribution fails and leaves the torrent file.
    void SetDeleteResult(bool result) { deleteResult_ = result; }
    // IsDistributionActive throws for torrent paths that contain `text`.
    void ThrowOnActiveQuery(const std::string& text) {
        std::lock_guard<std::mutex> l(m_);
        throwFor_ = text;
    }
    void Forget(const std::string& path) {
        std::lock_guard<std::mutex> l(m_);
        active_.erase(path);
    }
    std::set<std::string> Active() const {
        std::lock_guard<std::mutex> l(m_);
        return active_;
    }
    std::vector<std::string> Deleted() const {
        std::lock_guard<std::mutex> l(m_);
        return deleted_;
    }

    std::int32_t GetState() override { return 1; }
    void StartSession() override {}
    bool IsDistributionActive(const std::string& torrentPath) override {
        std::lock_guard<std::mutex> l(m_);
        if (!throwFor_.empty() && torrentPath.find(throwFor_) != std::string::npos) {
            throw std::runtime_error("engine query failed");
        }
        return active_.count(torrentPath) != 0;
    }
    // HasConnectedPeers is true for these torrent paths.
    void SetSeedingToPeers(std::set<std::string> paths) {
        std::lock_guard<std::mutex> l(m_);
        seedingToPeers_ = std::move(paths);
    }
    bool HasConnectedPeers(const std::string& torrentPath) override {
        std::lock_guard<std::mutex> l(m_);
        return seedingToPeers_.count(torrentPath) != 0;
    }
    bool DistributeFile(const std::string&, const std::string& torrentPath) override {
        distributeGate.Pass();
        if (distribute_ == Distribute::Throw) throw std::runtime_error("torrent file unreadable");
        if (distribute_ == Distribute::Refuse) return false;
        std::lock_guard<std::mutex> l(m_);
        active_.insert(torrentPath);
        return true;
    }
    bool DownloadByMagnet(const std::string&, const std::string&, BTDownloadInfo&) override { return false; }
    bool DiscardDownload(const std::string&) override { return false; }
    bool KeepDownload(const std::string&, std::string&) override { return true; }
    bool DeleteDistribution(const std::string& torrentPath) override {
        deleteGate.Pass();
        {
            std::lock_guard<std::mutex> l(m_);
            deleted_.push_back(torrentPath);
            active_.erase(torrentPath);
        }
        if (!deleteResult_) return false;
        return std::remove(torrentPath.c_str()) == 0;
    }
    void ReloadSettings() override {
        ++reloads;
        if (onReload) onReload();
    }

private:
    mutable std::mutex m_;
    std::set<std::string> active_;          // protected by m_
    std::set<std::string> seedingToPeers_;  // protected by m_
    std::vector<std::string> deleted_;      // protected by m_
    std::string throwFor_;                  // protected by m_
    std::atomic<Distribute> distribute_{Distribute::Accept};
    std::atomic<bool> deleteResult_{true};
};

// Writes "<path>.dst" and answers a magnet link named after the file; or
// fails every call once SetSucceed(false).
class FakeTorrentFactory : public TorrentCreationFactory, public Bax::Module, public LastInstance<FakeTorrentFactory> {
public:
    void SetSucceed(bool succeed) { succeed_ = succeed; }
    int Calls() const { return calls_; }

    bool CreateMagnet(const std::string& path, std::string& magnet, std::string& dst) override {
        ++calls_;
        if (!succeed_) return false;
        dst = path + ".dst";
        const std::string torrent = "torrent of " + path;
        if (SaveFile(dst, std::vector<char>(torrent.begin(), torrent.end())) != 0) return false;
        magnet = "magnet:?xt=urn:btih:" + LeafPath(path);
        return true;
    }

private:
    std::atomic<bool> succeed_{true};
    std::atomic<int> calls_{0};
};

// Answers every size query with SetSize's value (4242 unless set) and
// records the URLs; makes no transfers.
class FakeCurl : public CurlAdapterInterface, public Bax::Module, public LastInstance<FakeCurl> {
public:
    void SetSize(std::int64_t size) { size_ = size; }
    std::vector<std::string> Urls() const {
        std::lock_guard<std::mutex> l(m_);
        return urls_;
    }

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
    std::atomic<std::int64_t> size_{4242};
};

}  // namespace Korvane::Updater::Testing
