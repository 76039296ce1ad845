#include "modules/UpdaterBrain/impl/PackageDeliveryStrategy.h"

#include <algorithm>
#include <cctype>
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

constexpr auto kBusyPause = std::chrono::seconds(5);      // between requests answered 503
constexpr auto kProgressPause = std::chrono::seconds(1);  // between progress checks
constexpr auto kStallTime = std::chrono::seconds(31);     // no progress: ask the agent again
constexpr auto kBusyLimit = std::chrono::seconds(60);     // 503s while another holder is untried
constexpr auto kResultSlice = std::chrono::milliseconds(200);
constexpr auto kStopSlice = std::chrono::milliseconds(50);
constexpr double kProgressTolerance = 0.00001;  // relative

// One magnet transfer handed to the engine. The engine keeps a reference to
// `info` from a successful DownloadByMagnet until it delivers the result and
// has no way to withdraw it, so the record lives in the process-wide table
// below, shared with the attempt that waits for it, until the result is
// there. An attempt that gives up leaves its record in the table; a later
// attempt for the same torrent takes it over, since the engine keeps the
// first record registered for a torrent and would never serve a second one.
// The table is keyed like the engine's registrations: by the file name and
// the magnet's info-hash, as two builds of a package share the file name.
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

// The key of a transfer in MagnetTransfers: `name` and the info-hash text
// of `magnet` (in lower case; the whole magnet when it names none).
std::string TransferKey(const std::string& name, const std::string& magnet) {
    std::string lower(magnet);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr char kHashTag[] = "urn:btih:";
    const std::size_t tag = lower.find(kHashTag);
    if (tag == std::string::npos) return name + "\n" + magnet;
    const std::size_t start = tag + sizeof(kHashTag) - 1;
    return name + "\n" + lower.substr(start, lower.find('&', start) - start);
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

PackageDeliveryUpdaterStrategy::PackageDeliveryUpdaterStrategy(BTEngine* engine, const std::vector<std::string>& agents,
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

    // The file is checked against `hash` agent by agent, inside the search.
    return PickAgentAndDownload(guid, hash, ExtFromUrl(url), path, size);
}

// The state of one PickAgentAndDownload call.
struct PackageDeliveryUpdaterStrategy::Search {
    const std::string& guid;
    std::vector<std::string> available;  // agents that answered, in the order asked
    std::vector<std::size_t> holders;    // positions of the agents that list `guid`, in the order found
    std::size_t asked = 0;               // agents asked for their lists so far
    std::size_t tried = 0;               // holders tried so far
};

ErrorCode PackageDeliveryUpdaterStrategy::PickAgentAndDownload(const std::string& guid, const std::string& hash,
                                                               const std::string& ext, std::string& path,
                                                               std::uint64_t& size) {
    KLOG(debug, kChannel) << "Start to search '" << guid << "'";

    // Departs from the documented behaviour, where the search stops at the
    // first agent that lists the package and that agent's failure ends the
    // download: one bad, stale or busy agent would then block an update
    // that another agent could supply. When a holder fails, the search goes
    // on with the agents after it, and every holder is tried before the
    // agents that do not list the package (asking those makes them fetch it
    // from the update server). When all fail the result is as documented:
    // ConnectionFailed when no agent answered, otherwise the code of the
    // last failed attempt.
    Search search{guid, {}, {}, 0, 0};
    localFileError = false;
    ErrorCode result = ErrorCode::UnexpectedError;
    const auto count = static_cast<std::int64_t>(agents.size());
    bool ended = false;

    // The holders, each as soon as it is found.
    const std::function<bool()> untriedHolder = [this, &search]() {
        return search.tried < search.holders.size() || FindNextHolder(search);
    };
    while (!ended && untriedHolder()) {
        const std::string& agent = agents[search.holders[search.tried++]];
        ended = TryAgent(agent, guid, hash, ext, path, size, untriedHolder, result);
    }
    if (!ended && search.available.empty()) {
        KLOG(error, kChannel) << "could not connect to all available updater agents";
        return ErrorCode::ConnectionFailed;
    }

    // Then the agents that answered without the package, from the first
    // holder on, wrapping around.
    if (!ended) {
        const std::int64_t start = search.holders.empty() ? static_cast<std::int64_t>(++lastUaIndex)
                                                          : static_cast<std::int64_t>(search.holders.front());
        for (std::int64_t j = start; !ended && j < start + count; ++j) {
            const auto i = static_cast<std::size_t>(((j % count) + count) % count);
            const bool holder = std::find(search.holders.begin(), search.holders.end(), i) != search.holders.end();
            if (holder || !Contains(search.available, agents[i])) continue;
            ended = TryAgent(agents[i], guid, hash, ext, path, size, {}, result);
        }
    }
    if (result != ErrorCode::NoError && !localFileError) {
        KLOG(error, kChannel) << "'" << guid << "' cannot be downloaded on this network, " << count
                              << " agents tried with no luck.";
    }
    return result;
}

bool PackageDeliveryUpdaterStrategy::FindNextHolder(Search& search) {
    while (search.asked < agents.size()) {
        const std::size_t i = search.asked++;
        const std::string& agent = agents[i];
        std::vector<std::string> held;
        const HttpResult answer = gateway->RequestListOfAvailiblePackages(agent, held);
        if (answer.status != 201) {
            KLOG(error, kChannel) << agent << " status: " << answer.status;
            continue;
        }
        KLOG(debug, kChannel) << "found available updater agent: " << agent;
        search.available.push_back(agent);
        if (Contains(held, search.guid)) {
            KLOG(debug, kChannel) << "found '" << search.guid << "' on " << agent;
            search.holders.push_back(i);
            return true;
        }
    }
    return false;
}

bool PackageDeliveryUpdaterStrategy::TryAgent(const std::string& agent, const std::string& guid,
                                              const std::string& hash, const std::string& ext, std::string& path,
                                              std::uint64_t& size, const std::function<bool()>& untriedHolder,
                                              ErrorCode& result) {
    KLOG(debug, kChannel) << "try to leech from updater agent '" << agent << "'";
    localFileError = false;
    result = DownloadPackageWrapper(agent, guid, hash, ext, path, size, untriedHolder);
    // The local disk failed: the next agent would fail the same way.
    if (localFileError) return true;
    if (result == ErrorCode::NoError) {
        KLOG(debug, kChannel) << "successfully downloaded '" << guid << "' from updater agent '" << agent << "'";
        return true;
    }
    KLOG(debug, kChannel) << "failed to download '" << guid << "' from updater agent '" << agent
                          << "', continue with the next one.";
    // Neither a stop nor an exhausted time limit is the agent's fault: the
    // next agent would be cut short just the same.
    return WaitEnd() != ErrorCode::NoError;
}

HttpResult PackageDeliveryUpdaterStrategy::RequestMagnet(const std::string& agent, const std::string& guid,
                                                         std::string& magnet, bool& interrupted,
                                                         const std::function<bool()>& untriedHolder) {
    interrupted = false;
    // Departs from the documented behaviour, where an agent is asked again
    // for as long as it answers 503: an agent that stays busy would hold the
    // download for the whole time limit. While another agent that lists the
    // package is untried, 60 seconds of 503 answers end this attempt; an
    // agent also answers 503 while it fetches or shares the package, so
    // moving on sooner would make another agent download it as well.
    // Without such an agent this one keeps the remaining time.
    const auto busySince = waits->Now();
    bool capped = static_cast<bool>(untriedHolder);
    HttpResult answer = gateway->RequestPackage(agent, guid, magnet);
    while (answer.status == 503) {
        ErrorCode end = WaitEnd();
        if (end == ErrorCode::NoError && capped && waits->Now() - busySince >= kBusyLimit) {
            capped = untriedHolder();
            if (capped) {
                KLOG(info, kChannel)
                    << agent << " answered 503 for "
                    << std::chrono::duration_cast<std::chrono::seconds>(waits->Now() - busySince).count()
                    << " sec for '" << guid << "', trying the next agent that lists it";
                interrupted = true;
                return {503, ErrorCode::DownloadTimeout};
            }
        }
        if (end == ErrorCode::NoError) {
            auto pause = std::chrono::duration_cast<DeliveryWaits::Clock::duration>(kBusyPause);
            if (bounded) pause = std::min(pause, deadline - waits->Now());
            if (capped) pause = std::min(pause, busySince + kBusyLimit - waits->Now());
            if (!waits->Pause(pause))
                end = ErrorCode::UnexpectedError;
            else
                end = WaitEnd();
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
                                                                 std::string& path, std::uint64_t& size,
                                                                 const std::function<bool()>& untriedHolder) {
    std::string magnet;
    bool interrupted = false;
    const HttpResult answer = RequestMagnet(agent, guid, magnet, interrupted, untriedHolder);
    if (interrupted) return answer.error_code;
    if (answer.status != 201) return FailureCode(answer);

    KLOG(debug, kChannel) << agent << " returned magnet '" << magnet << "' for '" << guid << "'";
    if (magnet.empty()) return ErrorCode::TorrentActivationFailed;

    const std::string name = guid + ext;
    const std::string key = TransferKey(name, magnet);
    bool fresh = false;
    const std::shared_ptr<MagnetTransfer> transfer = MagnetTransfers::Take(key, fresh);
    bool accepted = false;
    try {
        accepted = engine->DownloadByMagnet(name, magnet, transfer->info);
    } catch (...) {
        if (fresh) MagnetTransfers::Drop(key, transfer);
        throw;
    }
    if (!accepted) {
        if (fresh) MagnetTransfers::Drop(key, transfer);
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
            KLOG(debug, kChannel) << "no progress during last " << still.count() << " sec for '" << guid << "', poking "
                                  << agent;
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
        MagnetTransfers::Drop(key, transfer);
        KLOG(error, kChannel) << "'" << guid << "' cannot be stored on this machine, no other agent is tried";
        localFileError = true;
        return ErrorCode::UnexpectedError;
    } catch (const std::runtime_error& e) {
        // Departs from the documented behaviour, where no exception is
        // caught: the engine ends a transfer it cannot finish (a magnet for
        // another file, a banned peer, a rebuilt session) with a
        // runtime_error, and that is this agent's failure; the next agent
        // may serve the package.
        MagnetTransfers::Drop(key, transfer);
        KLOG(error, kChannel) << "the transfer of '" << guid << "' from updater agent '" << agent
                              << "' failed: " << e.what();
        return ErrorCode::TorrentActivationFailed;
    }
    MagnetTransfers::Drop(key, transfer);
    const ErrorCode checked = CheckDownloadedFile(agent, guid, hash, magnet, done.path);
    if (checked != ErrorCode::NoError) return checked;
    // Checked: the file leaves the folder of partial downloads for the cache.
    if (!engine->KeepDownload(magnet, done.path)) {
        localFileError = true;
        return ErrorCode::UnexpectedError;
    }
    path = done.path;
    size = done.size;
    return ErrorCode::NoError;
}

ErrorCode PackageDeliveryUpdaterStrategy::CheckDownloadedFile(const std::string& agent, const std::string& guid,
                                                              const std::string& hash, const std::string& magnet,
                                                              const std::string& path) {
    // The peers are not trusted: the file must be the one the index names.
    // Departs from the documented behaviour (no check on this road) and is
    // made per agent, so that an agent holding another build under the same
    // package id costs one attempt, not the download.
    char taken[65] = {0};
    if (Bax::calc_sha256(path.c_str(), taken) == 0 && Bax::SameSha256(taken, hash)) return ErrorCode::NoError;
    KLOG(error, kChannel) << "'" << guid << "' hash mismatch: taken='" << taken << "', expected='" << hash
                          << "' from updater agent '" << agent << "'";
    // The torrent goes first, with its resume file, then its file: left in
    // the session, it would offer the wrong build again, and its resume data
    // would claim the file for the next transfer of this name.
    if (!engine->DiscardDownload(magnet)) {
        boost::system::error_code ignored;
        boost::filesystem::remove(path, ignored);
    }
    return ErrorCode::HashMismatch;
}

}  // namespace Korvane::Updater
