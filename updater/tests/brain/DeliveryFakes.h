// Stand-ins for the transport modules a delivery strategy talks to, and a
// clock whose pauses cost no time. Each fake records what it was asked.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/HttpResult.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "modules/UpdaterBrain/impl/PackageDeliveryStrategy.h"

namespace Korvane::Updater::Testing::Delivery {

// Answers of one agent: its package list and, in turn, its package answers
// (the last one repeats once the queue is down to it).
struct AgentScript {
    HttpResult list{201, ErrorCode::NoError};
    std::vector<std::string> held;
    std::deque<std::pair<HttpResult, std::string>> package{{{201, ErrorCode::NoError}, "magnet:?xt=urn:btih:1"}};
};

class FakeGateway : public UpdaterAPIGateway {
public:
    std::map<std::string, AgentScript> agents;
    std::vector<std::string> listCalls;     // agents asked for their lists, in order
    std::vector<std::string> packageCalls;  // agents asked for the magnet, in order
    std::function<void()> onPackageCall;    // runs before each package answer

    HttpResult RequestPackage(const std::string& agent, const std::string& guid, std::string& magnet) override {
        packageCalls.push_back(agent);
        if (onPackageCall) onPackageCall();
        auto& script = agents[agent];
        auto answer = script.package.front();
        if (script.package.size() > 1) script.package.pop_front();
        magnet = answer.second;
        return answer.first;
    }

    HttpResult RequestListOfAvailiblePackages(const std::string& agent, std::vector<std::string>& guids) override {
        listCalls.push_back(agent);
        auto& script = agents[agent];
        guids.insert(guids.end(), script.held.begin(), script.held.end());
        return script.list;
    }
};

// Keeps the first record registered under a name, as the engine does, and
// lets the test move the progress and deliver the result.
class FakeEngine : public BTEngine {
public:
    bool accept = true;
    double startProgress = 0.0;  // stored in a record when it is registered
    std::vector<std::string> magnetCalls;
    std::vector<BTDownloadInfo*> offered;  // every record passed in, in order

    std::int32_t GetState() override { return 1; }
    void StartSession() override {}
    bool IsDistributionActive(const std::string&) override { return false; }
    bool HasConnectedPeers(const std::string&) override { return false; }
    bool DistributeFile(const std::string&, const std::string&) override { return false; }
    bool DeleteDistribution(const std::string&) override { return false; }
    void ReloadSettings() override {}

    bool DownloadByMagnet(const std::string& name, const std::string& magnet, BTDownloadInfo& info) override {
        std::lock_guard<std::mutex> lock(mutex);
        magnetCalls.push_back(name + " " + magnet);
        offered.push_back(&info);
        if (!accept) return false;
        if (registered.emplace(name, &info).second) info.progress = startProgress;
        return true;
    }

    // Records the magnet; there is no torrent to take out.
    bool DiscardDownload(const std::string& magnet) override {
        std::lock_guard<std::mutex> lock(mutex);
        discarded.push_back(magnet);
        return false;
    }
    std::vector<std::string> discarded;  // magnets passed to DiscardDownload

    // Records the magnet; the file stays where it was delivered.
    bool KeepDownload(const std::string& magnet, std::string&) override {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(magnet);
        return true;
    }
    std::vector<std::string> kept;  // magnets passed to KeepDownload

    void SetProgress(const std::string& name, double progress) {
        std::lock_guard<std::mutex> lock(mutex);
        registered.at(name)->progress = progress;
    }

    void Deliver(const std::string& name, const std::string& path, std::uint64_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = registered.find(name);
        it->second->result.set_value(BTResult{path, size});
        registered.erase(it);
    }

    // Ends the registered transfer with `error`, as the engine ends one it
    // cannot finish.
    void Fail(const std::string& name, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = registered.find(name);
        it->second->result.set_exception(std::move(error));
        registered.erase(it);
    }

    // Drops the transfer without a result: its waiter sees a broken promise.
    void Abandon(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = registered.find(name);
        { std::promise<BTResult> gone = std::move(it->second->result); }
        registered.erase(it);
    }

    BTDownloadInfo* Registered(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = registered.find(name);
        return it == registered.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex;
    std::map<std::string, BTDownloadInfo*> registered;  // protected by mutex
};

class FakeServerProxy : public ServerProxy {
public:
    ErrorCode answer = ErrorCode::NoError;
    std::string answerPath;
    std::uint64_t answerSize = 0;
    std::vector<std::string> calls;  // "guid hash url"

    ErrorCode DownloadNewPackage(const std::string& guid, const std::string& sha256, const std::string& url,
                                 std::string& path, std::uint64_t& size) override {
        calls.push_back(guid + " " + sha256 + " " + url);
        if (answer == ErrorCode::NoError || answer == ErrorCode::AlreadyDownloaded) {
            path = answerPath;
            size = answerSize;
        }
        return answer;
    }
    UpdateIndexStatus DownloadNewUpdateIndex(const std::string&, const std::string&, const std::string&) override {
        return UpdateIndexStatus::Error;
    }
};

// A clock that jumps forward by each pause; `onPause` sees the seconds
// passed since the clock was made.
class FakeWaits : public DeliveryWaits {
public:
    bool stop = false;
    std::vector<Clock::duration> pauses;
    std::function<void(long long)> onPause;

    Clock::time_point Now() override { return now; }
    bool Pause(Clock::duration duration) override {
        pauses.push_back(duration);
        now += duration;
        if (onPause) onPause(std::chrono::duration_cast<std::chrono::seconds>(now - origin).count());
        return !stop;
    }
    bool StopRequested() override { return stop; }

private:
    const Clock::time_point origin = Clock::time_point() + std::chrono::hours(1000);
    Clock::time_point now = origin;
};

}  // namespace Korvane::Updater::Testing::Delivery
