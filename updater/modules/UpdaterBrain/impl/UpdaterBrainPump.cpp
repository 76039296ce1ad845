// The package state machine: the poll of a package's job, the package
// check, the pump and the three package jobs (download, activation,
// deactivation).
#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "logger/Log.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/Configurator/Configurator.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/TorrentFactory/TorrentCreationFactory.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "modules/UpdaterBrain/impl/DeletionRules.h"
#include "modules/UpdaterBrain/impl/ObjectLoader.h"
#include "modules/UpdaterBrain/impl/PackageDeliveryStrategy.h"
#include "modules/UpdaterBrain/impl/UpdaterBrainImpl.h"
#include "sql/SQLException.h"
#include "utils/FSHelpers.h"
#include "utils/NetworkUtils.h"
#include "utils/Types.h"

#include <boost/filesystem/operations.hpp>

namespace Korvane::Updater {
namespace {

constexpr char kChannel[] = "UpdaterBrain";
// At most this many calls of DownloadPackage per download job.
constexpr int kMaxDownloadCalls = 5;
// Sharing starts only while fewer than kStartSharingBelow more recently
// accessed packages are shared, and stays only while fewer than
// kKeepSharingBelow are.
constexpr int kStartSharingBelow = 11;
constexpr int kKeepSharingBelow = 12;
// Departs from the documented pump, which starts every download it finds
// due: 2,000 packages asked for at once meant as many download threads and
// connections. At most this many package downloads run at once, whatever
// their source (update server or peers); the others wait in NeedDownload.
constexpr int kMaxDownloadsAtOnce = 8;
// For the same reason at most this many activations and deactivations run
// at once (many cached packages asked for at once are all queued for
// sharing in one pass); the others wait in NeedActivate or NeedDeactivate,
// where a request for them is still served.
constexpr int kMaxSharingJobsAtOnce = 8;

using State = UpdaterBrainImpl::PackageState;

bool IsRetryable(ErrorCode code) {
    return code == ErrorCode::DnsFailure || code == ErrorCode::ConnectionFailed || code == ErrorCode::DownloadTimeout;
}

bool IsSuccess(ErrorCode code) { return code == ErrorCode::NoError || code == ErrorCode::AlreadyDownloaded; }

// The state that waits for the next check of a package whose step, taken
// from `polled`, met a busy database.
State CheckStateOf(State polled) {
    switch (polled) {
        case State::NotStarted:
        case State::CheckPackage:
        case State::NeedDownload: return State::CheckPackage;
        case State::Downloaded:
        case State::CheckDownloaded:
        case State::DownloadedFailedActivate:
        case State::NeedActivate: return State::CheckDownloaded;
        case State::Active:
        case State::CheckActive:
        case State::NeedDeactivate: return State::CheckActive;
        default: return polled;
    }
}

bool FileExists(const std::string& path) {
    boost::system::error_code error;
    return !path.empty() && boost::filesystem::exists(path, error);
}

}  // namespace

// ----- Poll and check ----------------------------------------------------------

bool UpdaterBrainImpl::IsDatabaseBusy(const std::exception& failure) {
    constexpr int kBusy = 5;
    constexpr int kLocked = 6;
    const auto* sql = dynamic_cast<const Bax::SQLException*>(&failure);
    return sql != nullptr && (sql->code() == kBusy || sql->code() == kLocked);
}

PackageState PackageProgress::State() {
    // Inside this function "State" names the function itself.
    using S = PackageState;
    if (state != S::Downloading && state != S::Activating && state != S::Deactivating) return state;
    bool succeeded = true;
    if (task.valid()) {
        if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return state;
        // Consumed whatever the outcome. Departs from the documented poll,
        // which leaves the state and raises the job's exception: the next
        // poll then found no task and read that as success. A job that
        // threw failed, unless index.db was only busy or locked (its row
        // write, InsertPackage or UpdatePackage, meets another connection's
        // lock): then the package is checked again on the next pass.
        std::future<bool> finished = std::move(task);
        try {
            succeeded = finished.get();
        } catch (const std::exception& e) {
            if (UpdaterBrainImpl::IsDatabaseBusy(e)) {
                KLOG(warning, kChannel) << "job of '" << package.packageId << "' met a busy database (" << e.what()
                                        << "); checking the package again";
                state = state == S::Downloading ? S::CheckPackage : S::CheckDownloaded;
                return state;
            }
            KLOG(error, kChannel) << "job of '" << package.packageId << "' failed: " << e.what();
            succeeded = false;
            if (error == ErrorCode::NoError) error = ErrorCode::UnexpectedError;
        } catch (...) {
            KLOG(error, kChannel) << "job of '" << package.packageId << "' failed";
            succeeded = false;
            if (error == ErrorCode::NoError) error = ErrorCode::UnexpectedError;
        }
    }
    if (state == S::Downloading) {
        state = succeeded ? S::Downloaded : S::Failure;
    } else if (state == S::Activating) {
        state = succeeded ? S::Active : S::DownloadedFailedActivate;
    } else {
        state = succeeded ? S::Downloaded : S::DownloadedFailedActivate;
    }
    return state;
}

UpdaterBrainImpl::PackageState UpdaterBrainImpl::CheckPackage(Package& package, PackageState during, PackageState ok,
                                                              PackageState fail) {
    const std::uint64_t settled = catalogueRewritesEnded_;
    HttpResult stale;
    if (IsUpdateIndexStale(stale)) return during;
    std::string url;
    std::string hash;
    if (!objectLoader->FindUrlHash(package.packageId, url, hash)) {
        // Only a settled catalogue fails a package for a missing row. Read
        // after the miss, so a rewrite that began during the lookup is seen.
        if (catalogueRewritesBegun_ != settled || IsUpdateIndexStale(stale)) return during;
        SetPackageErrorCodeLocked(package.packageId, ErrorCode::PackageNotInIndex);
        return State::Failure;
    }
    package.url = url;
    package.hash = hash;
    const Package row = objectLoader->FindPackage(package.packageId);
    if (row.packageId.empty()) return fail;
    if (!verifiedHashes_.Matches(row.filename, hash)) {
        StopSharingFailedPackage(row);
        return fail;
    }
    package.filename = row.filename;
    package.dst_file = row.dst_file;
    package.size = row.size;
    package.magnet = row.magnet;
    if (during == State::CheckActive && !btEngine->IsDistributionActive(package.dst_file)) return State::NeedActivate;
    return ok;
}

void UpdaterBrainImpl::StopSharingFailedPackage(const Package& row) {
    // Departs from the documented check, which only downloads the package
    // again: its torrent stayed in the session with resume data that
    // claims every piece, so after the repair the new file was seeded
    // unchecked from the old torrent (and its old mapping), and peers
    // banned this updater for corrupt pieces. The torrent leaves the session
    // and its resume data goes now, before the file is replaced; the
    // activation after the repair makes the torrent again and libtorrent
    // checks the new file before seeding it.
    const DeletionRules::FailedCheck removes = DeletionRules::OnFailedCheck(row.dst_file);
    if (!removes.stopSeeding) return;
    if (!btEngine->IsDistributionActive(row.dst_file) && !FileExists(row.dst_file)) return;
    KLOG(warning, kChannel) << "cached package '" << row.packageId << "' failed its check: its torrent '"
                            << row.dst_file << "' stops until the package is replaced";
    btEngine->DeleteDistribution(row.dst_file);
}

// ----- The pump ------------------------------------------------------------------

bool UpdaterBrainImpl::SleepUnlessShutdown(std::chrono::milliseconds duration) {
    MutexLock lock(shutdownMutex_);
    return !lock.WaitFor(shutdownWake_, duration, [this] { return shutdown.load(); });
}

void UpdaterBrainImpl::PumpStates() {
    try {
        pumpTask = std::async(std::launch::async, [this] { PumpJob(); });
    } catch (const std::system_error& e) {
        // Runs when Finalize waits for it; the shutdown flag is set by then,
        // so it ends at once.
        KLOG(error, kChannel) << "package pump not started: " << e.what();
        pumpTask = std::async(std::launch::deferred, [this] { PumpJob(); });
    }
}

void UpdaterBrainImpl::PumpJob() {
    constexpr int kTicksPerPass = 5;
    if (shutdown) return;
    for (;;) {
        for (int tick = 0; tick < kTicksPerPass; ++tick) {
            if (!SleepUnlessShutdown(tick_)) return;
            // The pump's tick also paces the retries of failed index refreshes.
            try {
                RetryFailedIndexes();
            } catch (const std::exception& e) {
                KLOG(error, kChannel) << "index refresh retry failed: " << e.what();
            }
        }
        {
            PackageTable::Hold hold(packages);
            // A failed pass is the end of that pass, never of the pump.
            try {
                PumpPass();
            } catch (const std::exception& e) {
                KLOG(error, kChannel) << "package pump pass failed: " << e.what();
            } catch (...) {
                KLOG(error, kChannel) << "package pump pass failed";
            }
        }
        if (shutdown) return;
        // Departs from the documented clean-ups (at a reload and after a
        // download only): a cache kept over its limit by packages in use
        // is cleaned up again once they are no longer in use.
        if (evictionDeferred_) {
            try {
                CacheCleanup();
            } catch (const std::exception& e) {
                KLOG(error, kChannel) << "cache clean-up failed: " << e.what();
            }
        }
    }
}

void UpdaterBrainImpl::PumpPass() {
    int activeCount = 0;
    std::vector<PackageLastAccess> eraseList;
    std::vector<Package> deleteList;
    // From the most recently accessed package to the least recently accessed.
    for (const PackageTable::Visit& visit : packages.MostRecentFirst()) {
        if (shutdown) break;
        const PackageLastAccess& record = visit.record;
        PackageEntry* const entry = visit.entry;
        if (entry == nullptr) {
            eraseList.push_back(record);
            continue;
        }
        // The poll never throws; the step starts from this state.
        const PackageState polled = entry->second.State();
        try {
            StepPackage(*entry, activeCount);
        } catch (const std::exception& e) {
            if (!DeletionRules::DeletedAfterFailedStep(IsDatabaseBusy(e))) {
                // Departs from the documented pump, which deletes a package
                // whose step threw: another connection holding index.db for
                // a while says nothing about the package, so it waits in its
                // check state for the next pass.
                KLOG(warning, kChannel) << "database busy while pumping " << record.packageId << " : " << e.what();
                entry->second.state = CheckStateOf(polled);
                continue;
            }
            KLOG(error, kChannel) << "Exception during pumping " << record.packageId << " : " << e.what();
            deleteList.push_back(entry->second.package);
            eraseList.push_back(record);
        }
    }
    for (const PackageLastAccess& record : eraseList) packages.DropRecord(record);
    for (const Package& package : deleteList) {
        try {
            DeletePackageInProgress(package);
        } catch (const std::exception& e) {
            KLOG(error, kChannel) << "cannot delete package '" << package.packageId
                                  << "' after its failed step: " << e.what();
        }
    }
}

void UpdaterBrainImpl::StepPackage(PackageEntry& entry, int& activeCount) {
    Package& package = entry.second.package;
    PackageProgress& progress = entry.second;
    const PackageState old = progress.State();
    switch (old) {
        case State::NotStarted:
        case State::CheckPackage:
            progress.state = CheckPackage(package, State::CheckPackage, State::Downloaded, State::NeedDownload);
            break;
        case State::NeedDownload:
            // Departs from the documented step (always a download): a
            // package whose download failed its hash check lately fails
            // again at once instead of being fetched in full once more.
            if (InHashBackoff(package.packageId)) {
                KLOG(debug, kChannel) << "'" << package.packageId
                                      << "' failed its hash check lately, not downloaded again yet";
                progress.error = ErrorCode::HashMismatch;
                progress.state = State::Failure;
                break;
            }
            // Waits its turn (its requests are answered 503 meanwhile).
            if (downloadsRunning_.load() >= kMaxDownloadsAtOnce) break;
            DownloadPackageAsync(package);
            break;
        case State::Downloaded:
        case State::CheckDownloaded:
            progress.state = CheckPackage(package, State::CheckDownloaded,
                                          activeCount < kStartSharingBelow ? State::NeedActivate : State::Downloaded,
                                          State::NeedDownload);
            break;
        case State::DownloadedFailedActivate:
            progress.state =
                CheckPackage(package, State::CheckDownloaded, State::DownloadedFailedActivate, State::NeedDownload);
            break;
        case State::NeedActivate:
            if (sharingJobsRunning_.load() >= kMaxSharingJobsAtOnce) break;
            CreateDistributionAsync(package);
            break;
        case State::NeedDeactivate:
            if (sharingJobsRunning_.load() >= kMaxSharingJobsAtOnce) break;
            StopDistributionAsync(package);
            break;
        case State::Active:
        case State::CheckActive:
            progress.state = CheckPackage(package, State::CheckActive,
                                          activeCount < kKeepSharingBelow ? State::Active : State::NeedDeactivate,
                                          State::NeedDownload);
            break;
        default:  // Downloading, Activating, Deactivating, Failure: the poll did the work
            break;
    }
    const PackageState now = progress.State();
    if (now != old) {
        KLOG(debug, kChannel) << " ******** " << package.packageId << " " << StateToString(old) << " -> "
                              << StateToString(now);
    }
    if (progress.State() == State::Active) ++activeCount;
}

// ----- Job launchers -------------------------------------------------------------

void UpdaterBrainImpl::StartJob(Package& package, bool (UpdaterBrainImpl::*job)(Package&), PackageState running) {
    PackageEntry* const entry = packages.Find(package.packageId);
    if (entry == nullptr) throw std::out_of_range("map::at:  key not found");
    Package& key = entry->second.package;
    // A job holds one slot of its kind until it ends.
    std::atomic<int>* const slots = running == State::Downloading ? &downloadsRunning_ : &sharingJobsRunning_;
    if (slots != nullptr) ++*slots;
    struct SlotRelease {
        std::atomic<int>* slots;
        ~SlotRelease() {
            if (slots != nullptr) --*slots;
        }
    };
    try {
        entry->second.task = std::async(std::launch::async, [this, job, &key, slots] {
            const SlotRelease release{slots};
            return (this->*job)(key);
        });
    } catch (...) {
        if (slots != nullptr) --*slots;
        throw;
    }
    entry->second.state = running;
}

void UpdaterBrainImpl::DownloadPackageAsync(Package& package) {
    StartJob(package, &UpdaterBrainImpl::DownloadPackageJob, State::Downloading);
}

void UpdaterBrainImpl::CreateDistributionAsync(Package& package) {
    StartJob(package, &UpdaterBrainImpl::CreateDistributionJob, State::Activating);
}

void UpdaterBrainImpl::StopDistributionAsync(Package& package) {
    StartJob(package, &UpdaterBrainImpl::StopDistributionJob, State::Deactivating);
}

// ----- Back-off after a failed hash check -----------------------------------------

void UpdaterBrainImpl::NoteHashMismatch(const std::string& packageId) {
    // The refresh interval bounds the back-off: a new index may well bring
    // the right hash, and it forgets the back-off anyway.
    const auto cap = std::max<std::chrono::steady_clock::duration>(
        hashBackoffFirst_, std::chrono::minutes(configurator->GetServerRetryInterval()));
    MutexLock lock(hashBackoffMutex_);
    auto [it, fresh] = hashBackoffs_.try_emplace(packageId);
    it->second.delay = fresh ? std::min(hashBackoffFirst_, cap) : std::min(it->second.delay * 2, cap);
    it->second.until = std::chrono::steady_clock::now() + it->second.delay;
    KLOG(warning, kChannel) << "'" << packageId << "' failed its hash check; not downloaded again for "
                            << std::chrono::duration_cast<std::chrono::seconds>(it->second.delay).count() << " s";
}

bool UpdaterBrainImpl::InHashBackoff(const std::string& packageId) {
    MutexLock lock(hashBackoffMutex_);
    auto it = hashBackoffs_.find(packageId);
    return it != hashBackoffs_.end() && std::chrono::steady_clock::now() < it->second.until;
}

void UpdaterBrainImpl::ForgetHashBackoffs() {
    MutexLock lock(hashBackoffMutex_);
    hashBackoffs_.clear();
}

// ----- Job bodies ----------------------------------------------------------------

bool UpdaterBrainImpl::DownloadPackageJob(Package& package) {
    const Types::UpdaterMode mode = configurator->GetEffectiveUpdaterMode();
    std::unique_ptr<PackageDeliveryStrategy> strategy;
    const char* modeText = nullptr;
    if (mode == Types::UpdaterMode::Updater) {
        std::vector<std::string> agents;
        for (const HostAddress& agent : configurator->GetUpdaterAgents()) {
            agents.push_back(Korvane::Bax::Utils::Network::JoinHostPort(agent.host, agent.port));
        }
        // The whole peer download is bounded by the download timeout, and
        // its waits end at once on shutdown.
        strategy = std::make_unique<PackageDeliveryUpdaterStrategy>(
            btEngine.get(), agents, apiGateway.get(), std::make_shared<SteadyDeliveryWaits>(&shutdown),
            std::chrono::seconds(configurator->GetDownloadTimeout()));
        modeText = Types::MOD_U;
    } else if (mode == Types::UpdaterMode::UpdaterAgent) {
        strategy = std::make_unique<PackageDeliveryUpdaterAgentStrategy>(serverProxy.get());
        modeText = Types::MOD_UA;
    } else {
        return false;
    }
    KLOG(debug, kChannel) << "start package download in " << modeText << " mode";

    const std::string packageId = package.packageId;
    ErrorCode code = ErrorCode::NoError;
    for (int attempt = 0;; ++attempt) {
        code = strategy->DownloadPackage(package.packageId, package.hash, package.url, package.filename, package.size);
        if (shutdown) break;
        if (attempt + 1 >= kMaxDownloadCalls) {
            KLOG(debug, kChannel) << "maximum amount of retries reached for request '" << packageId << "'";
            break;
        }
        if (!IsRetryable(code)) break;
        KLOG(debug, kChannel) << "retrying request '" << packageId << "' after 1 sec...";
        if (!SleepUnlessShutdown(retryPause_)) break;
    }
    strategy.reset();

    if (!IsSuccess(code)) {
        if (code == ErrorCode::HashMismatch) NoteHashMismatch(packageId);
        SetPackageErrorCode(packageId, code);
        return false;
    }
    KLOG(debug, kChannel) << "new cached component '" << packageId << ", path: " << package.filename
                          << ", magnet: " << package.magnet << "' location: '" << package.filename << "'";
    storageRepository->InsertPackage(&package);
    CacheCleanup();
    return true;
}

bool UpdaterBrainImpl::CreateDistributionJob(Package& package) {
    std::string magnet = package.magnet;
    std::string dstFile = package.dst_file;
    const std::string packageId = package.packageId;

    if (!verifiedHashes_.Matches(package.filename, package.hash)) {
        KLOG(debug, kChannel) << "Magnet can't be formed for invalid file:" << package.filename;
        package.magnet.clear();
        package.dst_file.clear();
        SetPackageErrorCode(packageId, ErrorCode::MagnetCreationFailed);
        return false;
    }
    if (magnet.empty() || dstFile.empty() || !FileExists(dstFile)) {
        KLOG(debug, kChannel) << "magnet link not formed for '" << packageId << ", requesting...";
        if (!torrentFactory->CreateMagnet(package.filename, magnet, dstFile)) {
            KLOG(error, kChannel) << "distribution creation has failed for '" << packageId << "'";
            return false;
        }
        package.magnet = magnet;
        package.dst_file = dstFile;
    }
    KLOG(debug, kChannel) << "'" << packageId << "' magnet: '" << package.magnet << "', dst_file: '" << package.dst_file
                          << "', activating...";
    try {
        if (btEngine->DistributeFile(LeafPath(package.filename), package.dst_file)) {
            storageRepository->UpdatePackage(&package);
            return true;
        }
        KLOG(error, kChannel) << "distribution activation has failed for '" << package << "'";
    } catch (const std::exception& e) {
        // The row write met another connection's lock: the poll checks the
        // package again rather than failing an activation that the engine
        // has made.
        if (IsDatabaseBusy(e)) throw;
        KLOG(error, kChannel) << "distribution activation has failed for '" << package << "' " << e.what();
    }
    SetPackageErrorCode(packageId, ErrorCode::TorrentActivationFailed);
    return false;
}

bool UpdaterBrainImpl::StopDistributionJob(Package& package) {
    const std::string dstFile = package.dst_file;
    const bool stopped = btEngine->DeleteDistribution(dstFile);
    if (!stopped) SetPackageErrorCode(package.packageId, ErrorCode::TorrentActivationFailed);
    return stopped;
}

}  // namespace Korvane::Updater
