#include "modules/UpdaterBrain/impl/PackageDeliveryStrategy.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "logger/Log.h"
#include "model/Package.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "utils/FSHelpers.h"
#include "utils/Utils.h"

namespace Korvane::Updater {
namespace {

constexpr char kChannel[] = "PackageDeliveryStrategy";

constexpr auto kBusyPause = std::chrono::seconds(5);       // between requests answered 503
constexpr auto kProgressPause = std::chrono::seconds(1);   // between progress checks
constexpr auto kStallTime = std::chrono::seconds(31);      // no progress: ask the agent again
constexpr auto kResultSlice = std::chrono::milliseconds(200);
constexpr auto kStopSlice = std::chrono::milliseconds(50);
constexpr double kProgressTolerance = 0.00001;             // relative

// One magnet transfer handed to the engine. The engine keeps a reference to
// `info` from a successful DownloadByMagnet until it delivers the result and
// has no way to withdraw it, so the record lives in the process-wide table
// below, shared with the attempt that waits for it, until the result is
// there. An attempt that gives up leaves its record in the table; a later
// attempt for the same file takes it over, since the engine keeps the first
// record registered under a name and would never serve a second one.
struct MagnetTransfer {
    MagnetTransfer() : result(info.result.get_future().share()) {}

    BTDownloadInfo info;
    std::shared_future<BTResult> result;  // read only under the table lock; waiters copy it
};

bool IsReady(const std::shared_future<BTResult>& future) {
    return future.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
}

class MagnetTransfers {
public:
    // The record to hand to the engine for `name`: the one still registered
    // by an earlier attempt, or a new one (`fresh` set) entered in the table.
    static std::shared_ptr<MagnetTransfer> Take(const std::string& name, bool& fresh) {
        std::lock_guard<std::mutex> lock(mutex());
        auto& table = transfers();
        // Records whose result was delivered are no longer the engine's.
        for (auto it = table.begin(); it != table.end();) {
            it = IsReady(it->second->result) ? table.erase(it) : std::next(it);
        }
        auto& slot = table[name];
        fresh = !slot;
        if (fresh) slot = std::make_shared<MagnetTransfer>();
        return slot;
    }

    // Forgets `transfer` once the engine is done with it (or never took it).
    static void Drop(const std::string& name, const std::shared_ptr<MagnetTransfer>& transfer) {
        std::lock_guard<std::mutex> lock(mutex());
        auto it = transfers().find(name);
        if (it != transfers().end() && it->second == transfer) transfers().erase(it);
    }

    static std::shared_future<BTResult> Result(const std::shared_ptr<MagnetTransfer>& transfer) {
        std::lock_guard<std::mutex> lock(mutex());
        return transfer->result;
    }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    // protected by mutex()
    static std::map<std::string, std::shared_ptr<MagnetTransfer>>& transfers() {
        static std::map<std::string, std::shared_ptr<MagnetTransfer>> instance;
        return instance;
    }
};

// A failed answer never reads as success, even when it carries no code.
ErrorCode FailureCode(const HttpResult& answer) {
    return answer.error_code == ErrorCode::NoError ? ErrorCode::UnexpectedError : answer.error_code;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::atomic<std::int32_t> PackageDeliveryUpdaterStrategy::lastUaIndex{0};

ErrorCode PackageDeliveryUpdaterAgentStrategy::DownloadPackage(const std::string& guid, const std::string& hash,
                                                               const std::string& url, std::string& path,
                                                               std::uint64_t& size) {
    KLOG(debug, kChannel) << guid << " requested";
    return proxy->DownloadNewPackage(guid, hash, url, path, size);
}

bool SteadyDeliveryWaits::Pause(Clock::duration duration) {
    const auto end = Clock::now() + duration;
    for (;;) {
        if (StopRequested()) return false;
        const auto now = Clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kStopSlice));
    }
}

PackageDeliveryUpdaterStrategy::PackageDeliveryUpdaterStrategy(BTEngine* engine,
                                                               const std::vector<std::string>& agents,
                                                               UpdaterAPIGateway* gateway,
                                                               std::shared_ptr<DeliveryWaits> waits,
                                                               std::chrono::seconds timeLimit)
    : engine(engine),
      agents(agents),
      gateway(gateway),
      waits(waits ? std::move(waits) : std::make_shared<SteadyDeliveryWaits>(nullptr)),
      bounded(timeLimit > std::chrono::seconds::zero()),
      deadline(this->waits->Now() + timeLimit) {}

ErrorCode PackageDeliveryUpdaterStrategy::WaitEnd() {
    if (waits->StopRequested()) return ErrorCode::UnexpectedError;
    if (bounded && waits->Now() >= deadline) return ErrorCode::DownloadTimeout;
    return ErrorCode::NoError;
}

ErrorCode PackageDeliveryUpdaterStrategy::DownloadPackage(const std::string& guid, const std::string& hash,
                                                          const std::string& url, std::string& path,
                                                          std::uint64_t& size) {
    if (!IsCacheFileName(guid)) {
        KLOG(error, kChannel) << "'" << guid << "' cannot name a file in the cache";
        return ErrorCode::UnexpectedError;
    }
    // A repeated call after the time limit asks nobody.
    if (const ErrorCode end = WaitEnd(); end != ErrorCode::NoError) return end;

    std::string fetchedPath;
    std::uint64_t fetchedSize = 0;
    const ErrorCode result = PickAgentAndDownload(guid, hash, ExtFromUrl(url), fetchedPath, fetchedSize);
    if (result != ErrorCode::NoError) return result;

    // The peers are not trusted: the file must be the one the index names.
    char taken[65] = {0};
    if (Bax::calc_sha256(fetchedPath.c_str(), taken) != 0 || !Bax::SameSha256(taken, hash)) {
        KLOG(error, kChannel) << "'" << guid << "' hash mismatch: taken='" << taken << "', expected='" << hash
                              << "'";
        boost::system::error_code ignored;
        boost::filesystem::remove(fetchedPath, ignored);
        return ErrorCode::HashMismatch;
    }
    path = fetchedPath;
    size = fetchedSize;
    return ErrorCode::NoError;
}

ErrorCode PackageDeliveryUpdaterStrategy::PickAgentAndDownload(const std::string& guid, const std::string& hash,
                                                               const std::string& ext, std::string& path,
                                                               std::uint64_t& size) {
    KLOG(debug, kChannel) << "Start to search '" << guid << "'";

    std::vector<std::string> available;
    std::int64_t found = -1;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const std::string& agent = agents[i];
        std::vector<std::string> held;
        const HttpResult answer = gateway->RequestListOfAvailiblePackages(agent, held);
        if (answer.status != 201) {
            KLOG(error, kChannel) << agent << " status: " << answer.status;
            continue;
        }
        KLOG(debug, kChannel) << "found available updater agent: " << agent;
        available.push_back(agent);
        if (Contains(held, guid)) {
            KLOG(debug, kChannel) << "found '" << guid << "' on " << agent;
            found = static_cast<std::int64_t>(i);
            break;
        }
    }

    if (agents.empty() || available.empty()) {
        KLOG(error, kChannel) << "could not connect to all available updater agents";
        return ErrorCode::ConnectionFailed;
    }

    const std::int64_t start = found != -1 ? found : static_cast<std::int64_t>(++lastUaIndex);
    const auto count = static_cast<std::int64_t>(agents.size());
    ErrorCode result = ErrorCode::UnexpectedError;
    for (std::int64_t j = start; j < start + count; ++j) {
        const std::string& agent = agents[static_cast<std::size_t>(((j % count) + count) % count)];
        if (!Contains(available, agent)) continue;

        KLOG(debug, kChannel) << "try to leech from updater agent '" << agent << "'";
        localFileError = false;
        result = DownloadPackageWrapper(agent, guid, hash, ext, path, size);
        // The local disk failed: the next agent would fail the same way.
        if (localFileError) return result;
        if (result == ErrorCode::NoError) {
            KLOG(debug, kChannel) << "successfully downloaded '" << guid << "' from updater agent '" << agent
                                  << "'";
            return ErrorCode::NoError;
        }
        KLOG(debug, kChannel) << "failed to download '" << guid << "' from updater agent '" << agent
                              << "', continue with the next one.";
        // Neither a stop nor an exhausted time limit is the agent's fault:
        // the next agent would be cut short just the same.
        if (WaitEnd() != ErrorCode::NoError) break;
    }
    KLOG(error, kChannel) << "'" << guid << "' cannot be downloaded on this network, " << count
                          << " agents tried with no luck.";
    return result;
}

HttpResult PackageDeliveryUpdaterStrategy::RequestMagnet(const std::string& agent, const std::string& guid,
                                                         std::string& magnet, bool& interrupted) {
    interrupted = false;
    HttpResult answer = gateway->RequestPackage(agent, guid, magnet);
    while (answer.status == 503) {
        ErrorCode end = WaitEnd();
        if (end == ErrorCode::NoError) {
            auto pause = std::chrono::duration_cast<DeliveryWaits::Clock::duration>(kBusyPause);
            if (bounded) pause = std::min(pause, deadline - waits->Now());
            if (!waits->Pause(pause)) end = ErrorCode::UnexpectedError;
            else end = WaitEnd();
        }
        if (end != ErrorCode::NoError) {
            interrupted = true;
            return {0, end};
        }
        answer = gateway->RequestPackage(agent, guid, magnet);
    }
    return answer;
}

ErrorCode PackageDeliveryUpdaterStrategy::DownloadPackageWrapper(const std::string& agent, const std::string& guid,
                                                                 const std::string& hash, const std::string& ext,
                                                                 std::string& path, std::uint64_t& size) {
    (void)hash;  // checked by DownloadPackage once the file is here
    std::string magnet;
    bool interrupted = false;
    const HttpResult answer = RequestMagnet(agent, guid, magnet, interrupted);
    if (interrupted) return answer.error_code;
    if (answer.status != 201) return FailureCode(answer);

    KLOG(debug, kChannel) << agent << " returned magnet '" << magnet << "' for '" << guid << "'";
    if (magnet.empty()) return ErrorCode::TorrentActivationFailed;

    const std::string name = guid + ext;
    bool fresh = false;
    const std::shared_ptr<MagnetTransfer> transfer = MagnetTransfers::Take(name, fresh);
    bool accepted = false;
    try {
        accepted = engine->DownloadByMagnet(name, magnet, transfer->info);
    } catch (...) {
        if (fresh) MagnetTransfers::Drop(name, transfer);
        throw;
    }
    if (!accepted) {
        if (fresh) MagnetTransfers::Drop(name, transfer);
        return ErrorCode::TorrentActivationFailed;
    }

    auto lastProgressTime = waits->Now();
    const std::shared_future<BTResult> result = MagnetTransfers::Result(transfer);
    double last = 0.0;
    while (transfer->info.progress.load() < 100.0) {
        if (IsReady(result)) break;

        const double now = transfer->info.progress.load();
        if (std::fabs(last - now) > std::fabs(last) * kProgressTolerance) {
            last = now;
            lastProgressTime = waits->Now();
        } else if (waits->Now() - lastProgressTime >= kStallTime) {
            const auto still = std::chrono::duration_cast<std::chrono::seconds>(waits->Now() - lastProgressTime);
            KLOG(debug, kChannel) << "no progress during last " << still.count() << " sec for '" << guid
                                  << "', poking " << agent;
            std::string again;
            const HttpResult poke = RequestMagnet(agent, guid, again, interrupted);
            if (interrupted) return poke.error_code;
            lastProgressTime = waits->Now();
            if (poke.status != 201) {
                KLOG(error, kChannel) << "re-requesting magent link for guid: '" << guid
                                      << "' failed with error: " << poke.status;
                return FailureCode(poke);
            }
        }
        if (const ErrorCode end = WaitEnd(); end != ErrorCode::NoError) return end;
        if (!waits->Pause(kProgressPause)) return ErrorCode::UnexpectedError;
    }

    while (result.wait_for(kResultSlice) != std::future_status::ready) {
        if (const ErrorCode end = WaitEnd(); end != ErrorCode::NoError) return end;
    }
    BTResult done;
    try {
        done = result.get();  // a broken promise (std::future_error) reaches the download job
    } catch (const BTLocalFileError&) {
        // Departs from the documented behaviour (no exception is caught): the
        // file cannot be written here, so no agent would do better. The
        // engine's line names the file and the error; this one adds nothing
        // that would repeat them.
        MagnetTransfers::Drop(name, transfer);
        KLOG(error, kChannel) << "'" << guid << "' cannot be stored on this machine, no other agent is tried";
        localFileError = true;
        return ErrorCode::UnexpectedError;
    } catch (const std::runtime_error& e) {
        // Departs from the documented behaviour (no exception is caught): the
        // engine ended the transfer (a refused magnet, a banned peer, a
        // rebuilt session); that is this agent's failure, and the next one
        // is tried.
        MagnetTransfers::Drop(name, transfer);
        KLOG(error, kChannel) << "transfer of '" << guid << "' from " << agent << " ended: " << e.what();
        return ErrorCode::TorrentActivationFailed;
    }
    MagnetTransfers::Drop(name, transfer);
    path = done.path;
    size = done.size;
    return ErrorCode::NoError;
}

}  // namespace Korvane::Updater
