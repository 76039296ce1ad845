// The ways a package reaches the local package cache.
//
// The brain's download job makes one strategy object per download, calls
// DownloadPackage (up to five times when the result is worth repeating) and
// deletes the object. A strategy object is used by one thread only; several
// strategies run at once on different threads.
//
//   UpdaterAgent mode: PackageDeliveryUpdaterAgentStrategy, the update server
//   or CDN through ServerProxy (which checks the SHA-256 itself).
//   Updater mode: PackageDeliveryUpdaterStrategy, the configured updater
//   agents through UpdaterAPIGateway and BitTorrent through BTEngine; the
//   file that arrives is checked against the SHA-256 before it is reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/ErrorCode.h"
#include "model/HttpResult.h"

namespace Korvane::Updater {

class BTEngine;
class ServerProxy;
class UpdaterAPIGateway;

class PackageDeliveryStrategy {
public:
    virtual ~PackageDeliveryStrategy() = default;

    // Brings the package `guid` (its hex SHA-256 `hash`, its download `url`)
    // into the cache. On NoError (and AlreadyDownloaded from the agent
    // strategy) `path` is the absolute path of the cached file and `size` its
    // size in bytes; on any other result both are left as they were.
    virtual ErrorCode DownloadPackage(const std::string& guid, const std::string& hash, const std::string& url,
                                      std::string& path, std::uint64_t& size) = 0;
};

// UpdaterAgent mode: the package comes from the update server or the CDN.
class PackageDeliveryUpdaterAgentStrategy : public PackageDeliveryStrategy {
public:
    // `proxy` is not owned and must outlive the strategy.
    explicit PackageDeliveryUpdaterAgentStrategy(ServerProxy* proxy) : proxy(proxy) {}

    // The result of ServerProxy::DownloadNewPackage, unchanged.
    ErrorCode DownloadPackage(const std::string& guid, const std::string& hash, const std::string& url,
                              std::string& path, std::uint64_t& size) override;

private:
    ServerProxy* proxy;
};

// The clock and the pauses of a peer download. The pauses of a peer download
// (5 s between requests answered 503, 1 s between progress checks) end at
// once when the service stops; tests hand in a clock of their own.
// Used by one strategy at a time.
class DeliveryWaits {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~DeliveryWaits() = default;
    virtual Clock::time_point Now() = 0;
    // Pauses for `duration`. False, without pausing the rest, when the stop
    // has been requested before or during the pause.
    virtual bool Pause(Clock::duration duration) = 0;
    // True once the stop has been requested.
    virtual bool StopRequested() = 0;
};

// The steady clock; pauses end within 50 ms of `stop` becoming true. `stop`
// (the brain's shutdown flag; may be null) must outlive the object.
class SteadyDeliveryWaits : public DeliveryWaits {
public:
    explicit SteadyDeliveryWaits(const std::atomic<bool>* stop) : stop(stop) {}

    Clock::time_point Now() override { return Clock::now(); }
    bool Pause(Clock::duration duration) override;
    bool StopRequested() override { return stop != nullptr && stop->load(); }

private:
    const std::atomic<bool>* stop;
};

// Updater mode: the package comes over BitTorrent from one of the configured
// updater agents, chosen by what they hold.
class PackageDeliveryUpdaterStrategy : public PackageDeliveryStrategy {
public:
    // `engine` and `gateway` are not owned and must outlive the strategy.
    // `agents` are "host:port" texts in configuration order. `waits` gives
    // the clock and the pauses (null: the steady clock, never stopped).
    // `timeLimit` bounds the whole download, repeated calls included,
    // counted from construction (zero: no bound); a transfer request already
    // under way runs to its own time limit.
    PackageDeliveryUpdaterStrategy(BTEngine* engine, const std::vector<std::string>& agents, UpdaterAPIGateway* gateway,
                                   std::shared_ptr<DeliveryWaits> waits = nullptr,
                                   std::chrono::seconds timeLimit = std::chrono::seconds::zero());

    // PickAgentAndDownload with the extension of `url`. DownloadTimeout
    // once the time limit has passed; UnexpectedError when the stop was
    // requested or `guid` cannot name a cache file.
    ErrorCode DownloadPackage(const std::string& guid, const std::string& hash, const std::string& url,
                              std::string& path, std::uint64_t& size) override;

    // Asks the agents for their package lists in configuration order and
    // tries each agent that holds `guid` as soon as it is found; while they
    // fail, the search goes on. Then the other agents that answered, from
    // the first holder on (or, when none holds it, from the next position
    // of a process-wide rotation). NoError with `path` and `size` set,
    // ConnectionFailed when no agent answered, otherwise the result of the
    // last agent tried. A transfer whose file cannot be written here ends
    // the search at once with UnexpectedError.
    ErrorCode PickAgentAndDownload(const std::string& guid, const std::string& hash, const std::string& ext,
                                   std::string& path, std::uint64_t& size);

    // One attempt with one agent: its magnet link for `guid`, then the
    // BitTorrent transfer of the file named `guid` + `ext`, re-asking the
    // agent whenever the progress stands still for 31 seconds, then the
    // SHA-256 of the file against `hash` (a file that does not match is
    // thrown away with its torrent: HashMismatch). A transfer the engine
    // ends with BTLocalFileError gives UnexpectedError (and sets
    // `localFileError`); one it ends with another std::runtime_error (a
    // refused magnet, a banned peer, a rebuilt session) gives
    // TorrentActivationFailed. While the agent answers 503 and
    // `untriedHolder` (when given) says another agent that lists the
    // package is still untried, the agent is waited for at most 60 seconds
    // (then DownloadTimeout).
    ErrorCode DownloadPackageWrapper(const std::string& agent, const std::string& guid, const std::string& hash,
                                     const std::string& ext, std::string& path, std::uint64_t& size,
                                     const std::function<bool()>& untriedHolder = {});

    // Rotates the first agent tried when no agent holds the package; shared
    // by every download of the process, never reset.
    static std::atomic<std::int32_t> lastUaIndex;

private:
    struct Search;
    // Asks the next agents in the list for their package lists until one
    // lists the package (true) or every agent has been asked (false).
    bool FindNextHolder(Search& search);
    // One attempt with `agent`, its result in `result`; true when the search
    // ends with it (success, the stop or the time limit).
    bool TryAgent(const std::string& agent, const std::string& guid, const std::string& hash, const std::string& ext,
                  std::string& path, std::uint64_t& size, const std::function<bool()>& untriedHolder,
                  ErrorCode& result);
    // RequestPackage, asked again every 5 seconds while the agent answers
    // 503. `interrupted` is set (and {0, UnexpectedError} or
    // {0, DownloadTimeout} returned) when the stop, the time limit or (with
    // `untriedHolder` given and true) 60 seconds of 503 answers ended the
    // asking.
    HttpResult RequestMagnet(const std::string& agent, const std::string& guid, std::string& magnet, bool& interrupted,
                             const std::function<bool()>& untriedHolder = {});
    // The SHA-256 of the downloaded file against `hash`; a file that does
    // not match goes with its torrent and resume file. NoError or
    // HashMismatch.
    ErrorCode CheckDownloadedFile(const std::string& agent, const std::string& guid, const std::string& hash,
                                  const std::string& magnet, const std::string& path);
    // The ErrorCode that ends a wait: DownloadTimeout after the time limit,
    // UnexpectedError after a stop request, NoError when the wait may go on.
    ErrorCode WaitEnd();

    BTEngine* engine;
    std::vector<std::string> agents;
    UpdaterAPIGateway* gateway;
    std::shared_ptr<DeliveryWaits> waits;
    bool bounded;
    DeliveryWaits::Clock::time_point deadline;
    // Set by DownloadPackageWrapper when the engine could not write the file.
    bool localFileError = false;
};

}  // namespace Korvane::Updater
